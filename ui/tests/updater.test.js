// The update flow: its phases, its guards, the download's progress, the
// plugin calls as the shell receives them, and what the banner and the About
// page show for each phase.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { get } from 'svelte/store';
import { createUpdater, downloadPercent, CHECK_EVERY_MS } from '../src/lib/updater.js';
import * as plugin from '../src/lib/updater-plugin.js';
import { Channel, deliverChannelMessage } from '../src/lib/channel.js';
import { bannerView, aboutUpdateView, checkTime } from '../src/lib/update-view.js';

const flush = () => new Promise((r) => setImmediate(r));

/** A plugin double whose calls wait until the test settles them. */
function pendingPlugin() {
  const calls = [];
  const call =
    (name) =>
    (...args) =>
      new Promise((resolve, reject) => calls.push({ name, args, resolve, reject }));
  return {
    calls,
    plugin: { check: call('check'), downloadAndInstall: call('downloadAndInstall'), restart: call('restart') },
  };
}

const UPDATE = { rid: 7, version: '0.1.49', currentVersion: '0.1.48' };

test('checks: available, up to date at the moment of the reply, silent ones fall back to idle', async () => {
  const { calls, plugin: p } = pendingPlugin();
  let clock = 1000;
  const u = createUpdater({ plugin: p, now: () => clock });
  const phases = [];
  u.updaterStore.subscribe((s) => phases.push(s.state.phase));

  const first = u.checkForUpdate();
  assert.equal(get(u.updaterStore).state.phase, 'checking');
  u.checkForUpdate(); // a second check while one runs does nothing
  assert.equal(calls.length, 1);
  clock = 5000;
  calls[0].resolve(null);
  await first;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'up-to-date', at: 5000 });

  const silent = u.checkForUpdate(true);
  calls[1].resolve(null);
  await silent;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'idle' });

  const found = u.checkForUpdate(true);
  calls[2].resolve(UPDATE);
  await found;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'available', update: UPDATE });

  // A silent check that fails while an update is offered hides the offer.
  const failing = u.checkForUpdate(true);
  calls[3].reject('sin conexión');
  await failing;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'idle' });

  const manual = u.checkForUpdate(false);
  calls[4].reject('las actualizaciones automáticas no están disponibles en esta instalación');
  await manual;
  assert.deepEqual(get(u.updaterStore).state, {
    phase: 'error',
    message: 'las actualizaciones automáticas no están disponibles en esta instalación',
  });
  assert.deepEqual(phases, [
    'idle',
    'checking',
    'up-to-date',
    'checking',
    'idle',
    'checking',
    'available',
    'checking',
    'idle',
    'checking',
    'error',
  ]);
});

test('installation: progress in whole percent, ready, then the restart', async () => {
  const { calls, plugin: p } = pendingPlugin();
  const u = createUpdater({ plugin: p });
  await u.installUpdate(); // not from idle
  assert.equal(calls.length, 0);

  const check = u.checkForUpdate();
  calls[0].resolve(UPDATE);
  await check;
  const install = u.installUpdate();
  assert.deepEqual(get(u.updaterStore).state, { phase: 'downloading', update: UPDATE, percent: null });
  u.checkForUpdate(); // no check during a download
  u.installUpdate(); // nor a second installation
  assert.equal(calls.length, 2);
  const [, dl] = calls;
  assert.equal(dl.name, 'downloadAndInstall');
  assert.equal(dl.args[0], UPDATE);
  const onEvent = dl.args[1];
  const percents = [];
  u.updaterStore.subscribe((s) => s.state.phase === 'downloading' && percents.push(s.state.percent));
  onEvent({ event: 'Started', data: { contentLength: 1000 } });
  for (const n of [4, 396, 100, 500]) onEvent({ event: 'Progress', data: { chunkLength: n } });
  onEvent({ event: 'Finished' });
  assert.deepEqual(percents, [null, 0, 40, 50, 100]);
  dl.resolve(null);
  await flush();
  assert.deepEqual(get(u.updaterStore).state, { phase: 'ready', update: UPDATE });
  assert.equal(calls[2].name, 'restart');
  calls[2].resolve(null);
  await install;
});

test('a download without a size stays without a percent; failures end in error', async () => {
  const { calls, plugin: p } = pendingPlugin();
  const u = createUpdater({ plugin: p });
  const check = u.checkForUpdate(true);
  calls[0].resolve(UPDATE);
  await check;
  const install = u.installUpdate();
  const onEvent = calls[1].args[1];
  onEvent({ event: 'Started', data: {} });
  onEvent({ event: 'Progress', data: { chunkLength: 512 } });
  assert.equal(get(u.updaterStore).state.percent, null);
  calls[1].reject('la firma del paquete no es válida');
  await install;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'error', message: 'la firma del paquete no es válida' });

  // From "error" no installation starts; a failing restart is an error too.
  await u.installUpdate();
  assert.equal(calls.length, 2);
  const again = u.checkForUpdate();
  calls[2].resolve(UPDATE);
  await again;
  const second = u.installUpdate();
  calls[3].resolve(null);
  await flush();
  calls[4].reject('no se ha podido reiniciar');
  await second;
  assert.deepEqual(get(u.updaterStore).state, { phase: 'error', message: 'no se ha podido reiniciar' });

  const cases = [
    [0, 0, null],
    [5, 0, null],
    [5, null, null],
    [1, 3, 33],
    [2, 3, 67],
    [10, 5, 100],
  ];
  for (const [r, t, p2] of cases) assert.equal(downloadPercent(r, t), p2, `${r}/${t}`);
});

test('repeated checks: one now, one every six hours, none after stopping', async (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  let checks = 0;
  const u = createUpdater({ plugin: { check: async () => (checks++, null) } });
  const stop = u.startUpdateChecks();
  await flush();
  assert.equal(checks, 1);
  t.mock.timers.tick(CHECK_EVERY_MS);
  await flush();
  assert.equal(checks, 2);
  stop();
  t.mock.timers.tick(CHECK_EVERY_MS * 2);
  await flush();
  assert.equal(checks, 2);
});

// ---- The plugin calls on the command channel -------------------------------

let sent;
let answer;
beforeEach(() => {
  sent = [];
  answer = () => Promise.resolve(null);
  globalThis.__velmoranquist = {
    invoke(name, args) {
      sent.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return answer(name, args);
    },
  };
});

test('the updater calls as the shell receives them; their failures queue no report', async () => {
  answer = () => Promise.resolve(UPDATE);
  assert.deepEqual(await plugin.check(), UPDATE);
  answer = () => Promise.resolve(null);
  assert.equal(await plugin.check(), null);
  answer = (name, args) => {
    const id = args.onEvent.id;
    deliverChannelMessage(id, 1, { event: 'Progress', data: { chunkLength: 10 } });
    deliverChannelMessage(`__CHANNEL__:${id}`, 0, { event: 'Started', data: { contentLength: 10 } });
    deliverChannelMessage(id, 2, { event: 'Finished' });
    return Promise.resolve(null);
  };
  const events = [];
  await plugin.downloadAndInstall(UPDATE, (e) => events.push(e.event));
  assert.deepEqual(events, ['Started', 'Progress', 'Finished']);
  answer = () => Promise.reject('las actualizaciones automáticas no están disponibles en esta instalación');
  await assert.rejects(
    plugin.check(),
    (e) => e === 'las actualizaciones automáticas no están disponibles en esta instalación',
  );
  await plugin.restart().catch(() => {});
  await flush();
  assert.deepEqual(
    sent.map((c) => c.name),
    [
      'plugin:updater|check',
      'plugin:updater|check',
      'plugin:updater|download_and_install',
      'plugin:updater|check',
      'plugin:process|restart',
    ],
  );
  assert.deepEqual(sent[0].args, { timeout: 15000 });
  assert.equal(sent[2].args.rid, 7);
  assert.match(sent[2].args.onEvent, /^__CHANNEL__:\d+$/);
  assert.deepEqual(sent[4].args, {});
});

test('a channel delivers in the order sent, once each, and nothing after closing', () => {
  const got = [];
  const c = new Channel((m) => got.push(m));
  deliverChannelMessage(c.id, 2, 'c');
  deliverChannelMessage(c.id, 0, 'a');
  assert.deepEqual(got, ['a']);
  deliverChannelMessage(c.id, 1, 'b');
  deliverChannelMessage(c.id, 1, 'b again');
  deliverChannelMessage(c.id, 'x', 'not a number');
  assert.deepEqual(got, ['a', 'b', 'c']);
  c.close();
  deliverChannelMessage(c.id, 3, 'd');
  deliverChannelMessage(999999, 0, 'nobody');
  assert.deepEqual(got, ['a', 'b', 'c']);
  assert.equal(JSON.stringify({ onEvent: c }), `{"onEvent":"__CHANNEL__:${c.id}"}`);
});

// ---- What each phase shows --------------------------------------------------

test('the banner shows only the offer, the download and the restart', () => {
  const cases = [
    [{ phase: 'idle' }, null],
    [{ phase: 'checking' }, null],
    [{ phase: 'up-to-date', at: 0 }, null],
    [{ phase: 'error', message: 'x' }, null],
    [
      { phase: 'available', update: UPDATE },
      { kind: 'available', version: '0.1.49' },
    ],
    [
      { phase: 'downloading', update: UPDATE, percent: null },
      { kind: 'text', text: 'Descargando la versión 0.1.49…' },
    ],
    [
      { phase: 'downloading', update: UPDATE, percent: 40 },
      { kind: 'text', text: 'Descargando la versión 0.1.49 · 40%' },
    ],
    [
      { phase: 'ready', update: UPDATE },
      { kind: 'text', text: 'Actualización instalada. Reiniciando…' },
    ],
  ];
  for (const [state, view] of cases) assert.deepEqual(bannerView(state), view, state.phase);
});

test("the About page's update control for each phase", () => {
  const nineOFive = new Date(2026, 9, 28, 9, 5, 30).getTime();
  assert.equal(checkTime(nineOFive), '9:05');
  const cases = [
    [{ phase: 'idle' }, { kind: 'button', label: 'Buscar actualizaciones', disabled: false, note: null }],
    [{ phase: 'checking' }, { kind: 'button', label: 'Comprobando…', disabled: true, note: null }],
    [
      { phase: 'up-to-date', at: nineOFive },
      {
        kind: 'button',
        label: 'Buscar actualizaciones',
        disabled: false,
        note: 'Estás en la última versión (comprobado a las 9:05).',
      },
    ],
    [
      { phase: 'error', message: 'sin conexión' },
      {
        kind: 'button',
        label: 'Buscar actualizaciones',
        disabled: false,
        note: 'No se ha podido comprobar: sin conexión',
      },
    ],
    [
      { phase: 'available', update: UPDATE },
      { kind: 'available', version: '0.1.49' },
    ],
    [
      { phase: 'downloading', update: UPDATE, percent: null },
      { kind: 'progress', text: 'Descargando…' },
    ],
    [
      { phase: 'downloading', update: UPDATE, percent: 40 },
      { kind: 'progress', text: 'Descargando · 40%' },
    ],
    [
      { phase: 'ready', update: UPDATE },
      { kind: 'progress', text: 'Actualización instalada. Reiniciando…' },
    ],
  ];
  for (const [state, view] of cases) assert.deepEqual(aboutUpdateView(state), view, state.phase);
});
