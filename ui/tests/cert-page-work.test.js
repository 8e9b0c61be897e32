// The certificates page's own work against stand-in commands: the permission
// test of the notices, the reload's order and failures, the start-up expiry
// notice once per session, and the automatic DEHú pass.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  afterNextFrame,
  autoPassTargets,
  createAutoDehuPass,
  createNotifier,
  inIdleTime,
  reloadCertificates,
  startupExpiryNotice,
} from '../src/lib/cert-page-work.js';
import { defaultSettings as S } from '../src/lib/defaults.js';

class MemoryStorage {
  #m = new Map();
  getItem(k) {
    return this.#m.has(k) ? this.#m.get(k) : null;
  }
  setItem(k, v) {
    this.#m.set(k, String(v));
  }
}
beforeEach(() => {
  globalThis.sessionStorage = new MemoryStorage();
});

/** A web view's notification interface as the shell's page script gives it. */
function fakeWindow(permission, answer = 'granted') {
  const shown = [];
  const requests = [];
  class N {
    static permission = permission;
    constructor(title, options) {
      shown.push({ title, body: options.body });
    }
    static async requestPermission() {
      requests.push(1);
      N.permission = answer;
      return answer;
    }
  }
  return { win: { Notification: N }, shown, requests };
}

/** A notifier that records, with a fixed permission answer. */
function recordingNotifier({ granted = true, asked = granted } = {}) {
  const shown = [];
  let asks = 0;
  let tests = 0;
  return {
    shown,
    get asks() {
      return asks;
    },
    get tests() {
      return tests;
    },
    granted: async () => {
      tests += 1;
      return granted;
    },
    ask: async () => {
      asks += 1;
      return asked;
    },
    show: (n) => shown.push(n),
  };
}

let serial = 0;
function row({ info, meta, dehu, ...rest } = {}) {
  serial += 1;
  return {
    fingerprint: `FP${serial}`,
    display_name: `Certificado ${serial}`,
    active: true,
    writable: true,
    source: 'windows-user',
    info: {
      holder: `TITULAR ${serial}`,
      nif: `${serial}`.padStart(8, '0') + 'Z',
      kind: 'persona-fisica',
      not_after_ts: 0,
      ...info,
    },
    days_left: 200,
    meta: { alias: '', client: '', owner: '', tags: [], dehu_enabled: false, ...meta },
    on_this_machine: true,
    in_vault: false,
    dehu:
      dehu === undefined
        ? null
        : { checked_at: 0, notificaciones: 0, comunicaciones: 0, items: [], error: null, archived: 0, ...dehu },
    ...rest,
  };
}

test('permission: "default" lets the shell decide; otherwise only "granted" grants', async () => {
  const plugin = (answer) => {
    const calls = [];
    return { calls, fn: async (name) => (calls.push(name), answer) };
  };
  const cases = [
    ['default', true, true, 1],
    ['default', false, false, 1],
    ['granted', false, true, 0],
    ['denied', true, false, 0],
  ];
  for (const [permission, shellSays, expected, shellCalls] of cases) {
    const p = plugin(shellSays);
    const n = createNotifier({ win: fakeWindow(permission).win, plugin: p.fn });
    assert.equal(await n.granted(), expected, `${permission}/${shellSays}`);
    assert.equal(p.calls.length, shellCalls);
    if (shellCalls) assert.deepEqual(p.calls, ['plugin:notification|is_permission_granted']);
  }

  // ask(): requests only when the test does not grant.
  const denied = fakeWindow('default', 'denied');
  assert.equal(await createNotifier({ win: denied.win, plugin: async () => false }).ask(), false);
  assert.equal(denied.requests.length, 1);
  const granted = fakeWindow('default');
  const n = createNotifier({ win: granted.win, plugin: async () => true });
  assert.equal(await n.ask(), true);
  assert.equal(granted.requests.length, 0);
  n.show({ title: 'Título', body: 'Cuerpo' });
  assert.deepEqual(granted.shown, [{ title: 'Título', body: 'Cuerpo' }]);
});

test('reload: settings, list, clients in turn, loaded with the list; a failure stops there and becomes the page error', async () => {
  const make = (fail) => {
    const calls = [];
    const log = [];
    const api = {
      settingsGet: async () => (
        calls.push('settings_get'),
        fail === 'settings' ? Promise.reject('base de datos: bloqueada') : { ...S, warn_days: 90 }
      ),
      certificatesList: async () => (
        calls.push('certificates_list'),
        fail === 'list'
          ? Promise.reject('no se puede leer el almacén')
          : { certificates: [{ fingerprint: 'A' }], sync: null }
      ),
      clientsList: async () => (
        calls.push('clients_list'),
        fail === 'clients' ? Promise.reject('base de datos: x') : ['Alfa']
      ),
      refreshDehuSummary: () => calls.push('refresh'),
    };
    const page = {
      setError: (e) => log.push(['error', e]),
      setSettings: (s) => log.push(['settings', s.warn_days]),
      setList: (l, s) => log.push(['list', l.length, s]),
      setClientList: (c) => log.push(['clients', c]),
      pruneSelection: () => log.push(['prune']),
      setLoaded: () => log.push(['loaded']),
    };
    return { api, page, calls, log };
  };
  let t = make(null);
  await reloadCertificates(t.api, t.page);
  assert.deepEqual(t.calls, ['settings_get', 'certificates_list', 'clients_list', 'refresh']);
  assert.deepEqual(t.log, [
    ['error', ''],
    ['settings', 90],
    ['list', 1, null],
    ['loaded'],
    ['clients', ['Alfa']],
    ['prune'],
    ['loaded'],
  ]);

  // The rows are drawn before the client list comes: loaded with the list.
  t = make('clients');
  await reloadCertificates(t.api, t.page);
  assert.deepEqual(t.calls, ['settings_get', 'certificates_list', 'clients_list']);
  assert.deepEqual(t.log, [
    ['error', ''],
    ['settings', 90],
    ['list', 1, null],
    ['loaded'],
    ['error', 'base de datos: x'],
    ['loaded'],
  ]);

  t = make('list');
  await reloadCertificates(t.api, t.page);
  assert.deepEqual(t.calls, ['settings_get', 'certificates_list']);
  assert.deepEqual(t.log, [['error', ''], ['settings', 90], ['error', 'no se puede leer el almacén'], ['loaded']]);

  t = make('settings');
  await reloadCertificates(t.api, t.page);
  assert.deepEqual(t.calls, ['settings_get']);
  assert.deepEqual(t.log.at(-2), ['error', 'base de datos: bloqueada']);
  assert.deepEqual(t.log.at(-1), ['loaded']);
});

test('reload: the rows are drawn after the frame that follows the list', async () => {
  const log = [];
  const api = {
    settingsGet: async () => ({ ...S }),
    certificatesList: async () => ({ certificates: [{ fingerprint: 'A' }, { fingerprint: 'B' }], sync: null }),
    clientsList: async () => [],
    refreshDehuSummary: () => {},
  };
  const page = {
    setError: () => {},
    setSettings: () => {},
    setList: (l) => log.push(['list', l.length]),
    setClientList: () => log.push(['clients']),
    pruneSelection: () => {},
    setLoaded: () => log.push(['loaded']),
  };
  const afterFrame = async () => log.push(['frame']);
  await reloadCertificates(api, page, { afterFrame });
  assert.deepEqual(log.slice(0, 4), [['list', 2], ['frame'], ['loaded'], ['clients']]);
});

test('after the next frame: in the frame after the next, after the wait when none comes, at once without frames', async () => {
  const frames = [];
  const win = { requestAnimationFrame: (f) => frames.push(f), setTimeout, clearTimeout };
  let done = false;
  const drawn = afterNextFrame({ win, waitMs: 60_000 }).then(() => (done = true));
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(done, false);
  // The next frame's callbacks: that frame is still to be drawn.
  frames.shift()();
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(done, false);
  assert.equal(frames.length, 1);
  // The callbacks of the frame after it.
  frames.shift()();
  await drawn;

  // A hidden window draws no frame: the wait ends it.
  const waits = [];
  const hidden = {
    requestAnimationFrame: () => {},
    setTimeout: (f, ms) => (waits.push(ms), f()),
    clearTimeout: () => {},
  };
  await afterNextFrame({ win: hidden, waitMs: 20 });
  assert.deepEqual(waits, [20]);

  let immediate = false;
  await afterNextFrame({ win: {} }).then(() => (immediate = true));
  assert.equal(immediate, true);
});

test('the start-up expiry notice: five names, once per window session', async () => {
  const rows = [
    row({ days_left: 3, meta: { alias: 'Uno' } }),
    row({ days_left: -2 }),
    row({ days_left: 40, info: { holder: '' }, display_name: 'Tres' }),
    row({ days_left: 60 }),
    row({ days_left: 10 }),
    row({ days_left: 61 }),
    row({ days_left: 5, active: false }),
  ];
  const n = recordingNotifier();
  await startupExpiryNotice({ settings: S, base: rows, notifier: n });
  assert.deepEqual(n.shown, [
    {
      title: '5 certificados caducan pronto o han caducado',
      body: `Uno, ${rows[1].info.holder}, Tres y 2 más`,
    },
  ]);
  assert.equal(sessionStorage.getItem('velmoranquist:notified'), '1');
  await startupExpiryNotice({ settings: S, base: rows, notifier: n });
  assert.equal(n.shown.length, 1, 'no second notice in the same session');
});

test('the start-up expiry notice: switched off, nothing expiring, or permission refused', async () => {
  const rows = [row({ days_left: 3 })];
  let n = recordingNotifier();
  await startupExpiryNotice({ settings: { ...S, notify_on_startup: false }, base: rows, notifier: n });
  assert.equal(n.shown.length + n.asks, 0);
  assert.equal(sessionStorage.getItem('velmoranquist:notified'), null);

  await startupExpiryNotice({ settings: S, base: [row()], notifier: n });
  assert.equal(n.asks, 0, 'nothing to tell: no permission asked');

  n = recordingNotifier({ granted: false, asked: false });
  await startupExpiryNotice({ settings: S, base: rows, notifier: n });
  assert.equal(n.shown.length, 0);
  assert.equal(sessionStorage.getItem('velmoranquist:notified'), null, 'not marked: a later visit tries again');

  n = recordingNotifier();
  await startupExpiryNotice({ settings: S, base: rows, notifier: n });
  assert.deepEqual(n.shown, [{ title: '1 certificado caduca pronto', body: rows[0].info.holder }]);
});

test('targets of the automatic pass: watched rows and clients, not in back-off', () => {
  const now = 1_800_000_000;
  const day = 86_400;
  const watched = row({ meta: { dehu_enabled: true } });
  const unwatched = row();
  const away = row({ on_this_machine: false, meta: { dehu_enabled: true } });
  const recent4102 = row({ meta: { dehu_enabled: true }, dehu: { error: '(4102)', checked_at: now - 2 * day } });
  const old4102 = row({ meta: { dehu_enabled: true }, dehu: { error: '(4102)', checked_at: now - 8 * day } });
  const sameCertOtherStore = { ...watched, source: 'windows-machine', writable: false };
  const clients = [
    { key: 'NIF:B1', nif: 'B1', nombre: 'Uno SL', entidad: true, enabled: true, dehu: null },
    { key: 'NIF:B2', nif: 'B2', nombre: 'Dos SL', entidad: true, enabled: false, dehu: null },
  ];
  const targets = autoPassTargets([watched, unwatched, away, recent4102, old4102, sameCertOtherStore], clients, now);
  assert.deepEqual(
    targets.map((t) => t.fingerprint),
    [watched.fingerprint, old4102.fingerprint, 'NIF:B1'],
  );
});

test('the automatic pass: one check with force, a reload, and the news notice', async () => {
  const a = row({ meta: { dehu_enabled: true, alias: 'Gestoría Norte' }, dehu: { notificaciones: 1 } });
  const b = row({ meta: { dehu_enabled: true } });
  const calls = [];
  const api = {
    dehuClientsList: async () => (calls.push('dehu_clients_list'), []),
    dehuRealizadasAuto: () => (calls.push('dehu_realizadas_auto'), new Promise(() => {})), // never answers
    dehuCheck: async (fps, force) => {
      calls.push(['dehu_check', fps, force]);
      return [
        { fingerprint: a.fingerprint, nif: 'X', notificaciones: 2, comunicaciones: 0, error: null },
        { fingerprint: b.fingerprint, nif: 'Y', notificaciones: 0, comunicaciones: 0, error: null },
      ];
    },
  };
  const n = recordingNotifier();
  const pass = createAutoDehuPass();
  await pass({ rows: [a, b], api, reload: async () => calls.push('reload'), notifier: n });
  assert.deepEqual(calls, [
    'dehu_clients_list',
    'dehu_realizadas_auto',
    ['dehu_check', [a.fingerprint, b.fingerprint], true],
    'reload',
  ]);
  assert.deepEqual(n.shown, [{ title: 'Nueva notificación en DEHú', body: 'Gestoría Norte' }]);

  // A second call of the same page instance does nothing.
  await pass({ rows: [a, b], api, reload: async () => calls.push('reload'), notifier: n });
  assert.equal(calls.length, 4);
});

test('the automatic pass: only clients watched, nothing watched, and failures', async () => {
  const calls = [];
  const client = {
    key: 'NIF:B12345678',
    nif: 'B12345678',
    nombre: 'Cliente SL',
    entidad: true,
    enabled: true,
    dehu: null,
  };
  const api = (over = {}) => ({
    dehuClientsList: async () => [client],
    dehuRealizadasAuto: async () => ({ searched: 1, new_items: 0, downloaded: 0 }),
    dehuCheck: async (fps, force) => (calls.push([fps, force]), []),
    ...over,
  });
  await createAutoDehuPass()({ rows: [row()], api: api(), reload: async () => {}, notifier: recordingNotifier() });
  assert.deepEqual(calls, [[['NIF:B12345678'], true]]);

  // No watched holder: no query at all, no reload.
  let reloads = 0;
  await createAutoDehuPass()({
    rows: [row()],
    api: api({ dehuClientsList: async () => Promise.reject('base de datos: x') }),
    reload: async () => (reloads += 1),
    notifier: recordingNotifier(),
  });
  assert.equal(calls.length, 1);
  assert.equal(reloads, 0);

  // A failing check ends the pass silently.
  const n = recordingNotifier();
  await createAutoDehuPass()({
    rows: [],
    api: api({ dehuCheck: async () => Promise.reject('sin conexión') }),
    reload: async () => (reloads += 1),
    notifier: n,
  });
  assert.equal(reloads, 0);
  assert.equal(n.shown.length, 0);
});

test('the downloads notice: only with permission already granted, never requested', async () => {
  const client = { key: 'NIF:B1', nif: 'B1', nombre: 'Cliente SL', entidad: true, enabled: true, dehu: null };
  const run = async (notifier, downloaded) => {
    let answered;
    const done = new Promise((r) => (answered = r));
    await createAutoDehuPass()({
      rows: [],
      api: {
        dehuClientsList: async () => [client],
        dehuRealizadasAuto: async () => {
          setTimeout(answered, 5);
          return { searched: 1, new_items: downloaded, downloaded };
        },
        dehuCheck: async () => [],
      },
      reload: async () => {},
      notifier,
    });
    await done;
    await new Promise((r) => setTimeout(r, 5));
  };
  let n = recordingNotifier();
  await run(n, 3);
  assert.deepEqual(n.shown, [{ title: 'Documentos de DEHú', body: '3 documentos nuevos descargados' }]);
  assert.equal(n.asks, 0);

  n = recordingNotifier({ granted: false, asked: true });
  await run(n, 1);
  assert.deepEqual(n.shown, []);
  assert.equal(n.asks, 0, 'never requested here');

  n = recordingNotifier();
  await run(n, 0);
  assert.equal(n.tests, 0);
  assert.deepEqual(n.shown, []);

  // With the shell's page script right after load (permission "default"), the
  // shell's own check decides: the notice appears without any request.
  const fresh = fakeWindow('default');
  await run(createNotifier({ win: fresh.win, plugin: async () => true }), 1);
  assert.deepEqual(fresh.shown, [{ title: 'Documentos de DEHú', body: '1 documento nuevo descargado' }]);
  assert.equal(fresh.requests.length, 0);
});

test('work in idle time: a few milliseconds at a time, every item once, in order; stopped, no more', () => {
  // A web view without idle callbacks (time-outs stand in) and one with them.
  for (const withIdle of [false, true]) {
    let clock = 0;
    const queue = [];
    const win = {
      performance: { now: () => clock },
      setTimeout: (f) => queue.push(f),
      clearTimeout: () => queue.splice(0),
      ...(withIdle ? { requestIdleCallback: (f) => queue.push(f), cancelIdleCallback: () => queue.splice(0) } : {}),
    };
    const done = [];
    const stop = inIdleTime(
      [1, 2, 3, 4, 5, 6, 7],
      (x) => {
        done.push(x);
        clock += 1; // each item takes a millisecond
      },
      { win, sliceMs: 3 },
    );
    assert.deepEqual(done, [], 'nothing before the first idle time');
    queue.shift()();
    assert.deepEqual(done, [1, 2, 3]);
    queue.shift()();
    assert.deepEqual(done, [1, 2, 3, 4, 5, 6]);
    stop();
    assert.equal(queue.length, 0, 'stopped: nothing more is asked');
    assert.deepEqual(done, [1, 2, 3, 4, 5, 6]);
  }
  // An item slower than the slice still moves the work on by one.
  const queue = [];
  let clock = 0;
  const done = [];
  inIdleTime(
    ['a', 'b'],
    (x) => {
      done.push(x);
      clock += 50;
    },
    { win: { performance: { now: () => clock }, setTimeout: (f) => queue.push(f), clearTimeout() {} } },
  );
  while (queue.length) queue.shift()();
  assert.deepEqual(done, ['a', 'b']);
  const none = [];
  inIdleTime([], () => none.push(1), { win: { setTimeout: (f) => none.push(f), clearTimeout() {} } });
  assert.deepEqual(none, [], 'no items: nothing asked');
});
