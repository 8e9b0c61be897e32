// The frame of the pages: router rules, the layout's start-up work and its
// timers, the pending badge, the uncaught-error reports.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';
import { normalizePath, matchRoute, isActive, routedPath } from '../src/lib/router.js';
import { startLayoutWork, SUMMARY_EVERY_MS, TELEMETRY_AFTER_MS } from '../src/lib/layout-work.js';
import { dehuSummaryStore, refreshDehuSummary, pendingCount } from '../src/lib/dehu-summary.js';
import { scriptErrorMessage, rejectionMessage, installErrorListeners } from '../src/lib/error-reports.js';
import { layoutTexts } from '../src/strings/layout.js';

let calls;
let answers;
beforeEach(() => {
  calls = [];
  answers = {};
  globalThis.__velmoranquist = {
    invoke(name, args) {
      calls.push({ name, args });
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a.message);
      return Promise.resolve(a ?? null);
    },
  };
});
const flush = () => new Promise((r) => setImmediate(r));

test('paths, routes and the active navigation entry', () => {
  for (const [p, n] of [
    ['/', '/'],
    ['', '/'],
    ['/acerca/', '/acerca'],
    ['/acerca', '/acerca'],
    ['/a//', '/a/'],
  ]) {
    assert.equal(normalizePath(p), n, p);
  }
  const routes = [{ path: '/' }, { path: '/acerca' }, { path: '/notificaciones/abiertas' }];
  assert.equal(matchRoute(routes, '/acerca'), routes[1]);
  assert.equal(matchRoute(routes, '/Acerca'), null);
  assert.equal(matchRoute(routes, '/acerca/x'), null);

  const active = (path) => layoutTexts.nav.filter((e) => isActive(e.path, path)).map((e) => e.label);
  assert.deepEqual(active('/'), ['Certificados']);
  assert.deepEqual(active('/notificaciones/abiertas'), ['Notificaciones']);
  assert.deepEqual(active('/acerca'), ['Acerca de']);
  assert.deepEqual(active('/novedades'), []);
  assert.deepEqual(active('/no-existe'), []);
});

test('the navigation entries in their order', () => {
  assert.deepEqual(
    layoutTexts.nav.map((e) => [e.label, e.path]),
    [
      ['Certificados', '/'],
      ['Notificaciones', '/notificaciones'],
      ['Documentos', '/documentos'],
      ['Sincronización', '/sincronizacion'],
      ['Ajustes', '/ajustes'],
      ['Acerca de', '/acerca'],
    ],
  );
  assert.equal(layoutTexts.footer('…'), 'Versión … · novedades');
  assert.equal(layoutTexts.badgeLabel(12), '12 pendientes');
});

test('which clicks the router takes', () => {
  const origin = 'http://127.0.0.1:4000';
  const base = new URL(`${origin}/ajustes`);
  const a = (href, attrs = {}) => ({ href, target: attrs.target ?? '', hasAttribute: (n) => n in attrs });
  const plain = { button: 0 };
  assert.equal(routedPath(plain, a(`${origin}/acerca?x=1#y`), base), '/acerca?x=1#y');
  const refused = [
    [plain, a('https://example.org/plain')],
    [plain, a(`${origin}/acerca`, { target: '_blank' })],
    [plain, a(`${origin}/acerca`, { download: '' })],
    [{ button: 1 }, a(`${origin}/acerca`)],
    [{ button: 0, ctrlKey: true }, a(`${origin}/acerca`)],
    [{ button: 0, defaultPrevented: true }, a(`${origin}/acerca`)],
    [plain, a('mailto:soporte@example.org')],
    [plain, a('')],
    [plain, a('http://127.0.0.1:4001/acerca')],
    [plain, null],
  ];
  for (const [click, anchor] of refused) assert.equal(routedPath(click, anchor, base), null, anchor?.href);
  assert.equal(routedPath(plain, a(`${origin}/x`, { target: '_self' }), base), '/x');

  // The program's own scheme: its origin is opaque, like that of "mailto:".
  const own = new URL('velmoranquist://localhost/acerca');
  assert.equal(routedPath(plain, a('velmoranquist://localhost/novedades'), own), '/novedades');
  assert.equal(routedPath(plain, a('mailto:soporte@marlowquendisvar.es'), own), null);
  assert.equal(routedPath(plain, a('velmoranquist://otro/novedades'), own), null);
});

test('the badge counts only a summary with pending items; a failed refresh keeps the last one', async () => {
  assert.equal(pendingCount({ summary: null }), null);
  assert.equal(pendingCount({ summary: { pending: 0 } }), null);
  assert.equal(pendingCount({ summary: { pending: 12 } }), 12);

  answers.dehu_summary = { checked: 3, with_pending: 2, pending: 12, errors: 0, last_checked_at: 1 };
  await refreshDehuSummary();
  assert.equal(get(dehuSummaryStore).summary.pending, 12);
  answers.dehu_summary = new Error('Command dehu_summary not found');
  await refreshDehuSummary();
  assert.equal(get(dehuSummaryStore).summary.pending, 12);
  await flush();
  // The failure still went to the report queue through invokeCommand.
  assert.deepEqual(calls.slice(-1)[0], {
    name: 'telemetry_report',
    args: { kind: 'command', message: 'dehu_summary: Command dehu_summary not found', context: '', userNote: '' },
  });
});

// A fake layout environment: every call is recorded; replies are promises the test settles.
function fakeApi(overrides = {}) {
  const log = [];
  const api = {};
  for (const name of ['appInfo', 'vaultStatus', 'backupIfDue', 'refreshDehuSummary', 'telemetrySync']) {
    api[name] = (...args) => {
      log.push(args.length ? [name, ...args] : name);
      return (overrides[name] ?? (() => Promise.resolve(null)))();
    };
  }
  let checksStopped = 0;
  api.startUpdateChecks = () => {
    log.push('startUpdateChecks');
    return () => (checksStopped += 1);
  };
  api.telemetryReport = (...args) => {
    log.push(['telemetryReport', ...args]);
    return Promise.reject('also failing');
  };
  return { api, log, checksStopped: () => checksStopped };
}

test('the layout starts its work in order and cancels every timer and listener when taken down', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const target = new EventTarget();
  const versions = [];
  const { api, log, checksStopped } = fakeApi({ appInfo: () => Promise.resolve({ version: '0.1.48' }) });
  const stop = startLayoutWork({ api, target, onVersion: (v) => versions.push(v) });
  await flush();
  assert.deepEqual(log, ['appInfo', 'vaultStatus', 'refreshDehuSummary', 'startUpdateChecks', 'backupIfDue']);
  assert.deepEqual(versions, ['0.1.48']);

  t.mock.timers.tick(TELEMETRY_AFTER_MS - 1);
  assert.ok(!log.some((e) => e[0] === 'telemetrySync'));
  t.mock.timers.tick(1);
  await flush();
  assert.deepEqual(log.at(-1), ['telemetrySync', false]);
  t.mock.timers.tick(SUMMARY_EVERY_MS - TELEMETRY_AFTER_MS);
  assert.equal(log.filter((e) => e === 'refreshDehuSummary').length, 2);

  const error = new Event('error');
  Object.assign(error, { message: 'x is not defined', filename: 'http://h/_app/immutable/index-A.js', lineno: 7 });
  target.dispatchEvent(error);
  assert.deepEqual(log.at(-1), ['telemetryReport', 'frontend', 'x is not defined (index-A.js:7)', '', '']);

  stop();
  const before = log.length;
  t.mock.timers.tick(SUMMARY_EVERY_MS * 3);
  target.dispatchEvent(error);
  const rejection = new Event('unhandledrejection');
  rejection.reason = 'x';
  target.dispatchEvent(rejection);
  await flush();
  assert.equal(log.length, before, 'nothing runs after the layout is gone');
  assert.equal(checksStopped(), 1);
});

test('the notice of a store made anew reaches the layout from the vault status, and only a text does', async () => {
  const notice = 'Los datos propios de este equipo estaban dañados …';
  for (const [status, expected] of [
    [{ folder: '', store_notice: notice }, [notice]],
    [{ folder: '' }, []],
    [{ folder: '', store_notice: null }, []],
    [null, []],
  ]) {
    const seen = [];
    const { api, log } = fakeApi({ vaultStatus: () => Promise.resolve(status) });
    const stop = startLayoutWork({ api, target: new EventTarget(), onStoreNotice: (t) => seen.push(t) });
    await flush();
    assert.deepEqual(seen, expected, JSON.stringify(status));
    assert.ok(log.includes('backupIfDue'), 'the backup goes on after the notice');
    stop();
  }
});

test('a layout taken down before the telemetry timer fires never syncs', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const { api, log } = fakeApi();
  const stop = startLayoutWork({ api, target: new EventTarget() });
  t.mock.timers.tick(TELEMETRY_AFTER_MS - 1);
  stop();
  t.mock.timers.tick(TELEMETRY_AFTER_MS);
  await flush();
  assert.ok(!log.some((e) => e[0] === 'telemetrySync'));
});

test('start-up failures: dev in the footer, no backup without a vault status, the rest ignored', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval'] });
  const versions = [];
  const { api, log } = fakeApi({
    appInfo: () => Promise.reject('Command app_info not found'),
    vaultStatus: () => Promise.reject('no'),
    telemetrySync: () => Promise.reject('sin conexión'),
  });
  const stop = startLayoutWork({ api, target: new EventTarget(), onVersion: (v) => versions.push(v) });
  t.mock.timers.tick(TELEMETRY_AFTER_MS);
  await flush();
  assert.deepEqual(versions, ['dev']);
  assert.ok(!log.includes('backupIfDue'));
  assert.deepEqual(log.at(-1), ['telemetrySync', false]);
  stop();
});

test('uncaught-error messages', () => {
  const cases = [
    [{ message: 'boom', filename: 'http://127.0.0.1:1/_app/immutable/a/b/c.js', lineno: 3 }, 'boom (c.js:3)'],
    [{ message: 'boom', filename: '', lineno: 0 }, 'boom (:0)'],
    [{ message: 'boom', lineno: 12 }, 'boom (?:12)'],
    [{ message: 'boom', filename: null, lineno: 12 }, 'boom (?:12)'],
  ];
  for (const [event, text] of cases) assert.equal(scriptErrorMessage(event), text);

  const long = 'é'.repeat(2000);
  const m = rejectionMessage(long);
  assert.equal(m, `unhandled: ${'é'.repeat(500)}`);
  assert.equal(rejectionMessage(new Error('falló')), 'unhandled: falló');
  assert.equal(rejectionMessage('texto'), 'unhandled: texto');
});

test('error reports go through telemetry_report and queue no report of their own', async () => {
  const target = new EventTarget();
  answers.telemetry_report = new Error('Command telemetry_report not found');
  const remove = installErrorListeners(target);
  const rejection = new Event('unhandledrejection');
  rejection.reason = 'x'.repeat(2000);
  target.dispatchEvent(rejection);
  await flush();
  assert.deepEqual(calls, [
    {
      name: 'telemetry_report',
      args: { kind: 'frontend', message: `unhandled: ${'x'.repeat(500)}`, context: '', userNote: '' },
    },
  ]);
  remove();
  target.dispatchEvent(rejection);
  await flush();
  assert.equal(calls.length, 1);
});
