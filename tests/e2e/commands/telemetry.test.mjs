// The telemetry commands through the harness against the telemetry API mock
// (a program of its own on loopback HTTPS, with the test authority).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { scratchHome, startHarness, invokeHttp, APP_ID, startTelemetryMock } from '../support.mjs';

const TOKEN_TARGET = 'es.marlowquendisvar.velmoranquist.telemetry';
const TOKEN_USER = 'telemetry_token';
// Only the scratch keyring of scripts/test-session may be written to.
const keyring = Boolean(process.env.VQ_TEST_KEYRING);
// A session bus address where nothing answers: a desktop without a Secret Service.
const NO_BUS = 'unix:path=/nonexistent/velmoranquist-bus';

const cleanups = [];
after(() => {
  for (const c of cleanups.reverse()) c();
});

async function control(mock, what) {
  const r = await fetch(new URL(what, mock.control));
  return r.json();
}

/** A harness in a fresh home that talks to the mock; extra environment on top. */
async function harnessFor(mock, extraEnv = {}) {
  const scratch = scratchHome();
  const harness = await startHarness({ ...scratch.env, ...extraEnv }, [
    '--telemetry-base',
    mock.base,
    '--ca-file',
    mock.ca_file,
  ]);
  cleanups.push(() => {
    harness.stop();
    scratch.cleanup();
  });
  const call = async (cmd, args = {}) => (await invokeHttp(harness.url, cmd, args)).body;
  return { scratch, call };
}

function secretTool(...args) {
  return spawnSync('secret-tool', args, { encoding: 'utf8' });
}

test(
  'the first pass registers; the token is in the Secret Service and not in the database file',
  { skip: !keyring },
  async () => {
    secretTool('clear', 'target', TOKEN_TARGET, 'user', TOKEN_USER);
    cleanups.push(() => secretTool('clear', 'target', TOKEN_TARGET, 'user', TOKEN_USER));
    const mock = await startTelemetryMock();
    cleanups.push(mock.stop);
    const { scratch, call } = await harnessFor(mock);

    assert.deepEqual(await call('telemetry_sync', { force: false }), { ok: true, value: 'ping enviado' });
    const tokens = await control(mock, '/tokens');
    assert.equal(tokens.length, 1);
    const [token] = tokens;
    assert.equal(secretTool('lookup', 'target', TOKEN_TARGET, 'user', TOKEN_USER).stdout, token);

    const folder = path.join(scratch.home, '.local/share', APP_ID);
    for (const name of ['velmoranquist.sqlite', 'velmoranquist.sqlite-wal']) {
      const file = path.join(folder, name);
      if (existsSync(file)) assert.equal(readFileSync(file).indexOf(token), -1, name);
    }
    const requests = await control(mock, '/requests');
    assert.deepEqual(
      requests.map((r) => `${r.method} ${r.path} ${r.status}`),
      ['POST /v1/installs 201', 'PUT /v1/installs/me 204', 'POST /v1/ping 202'],
    );
    for (const r of requests) {
      assert.equal(r.body.includes(token), false, r.path);
      assert.equal(r.query, '');
      assert.equal(r.authorization, r.path === '/v1/installs' ? '' : `Bearer ${token}`);
    }
    const status = await call('telemetry_status');
    assert.equal(status.value.registered, true);
    assert.equal(status.value.install_id, 'inst-1');
    assert.equal(JSON.stringify(status).includes(token), false);
    const settings = spawnSync('sqlite3', [path.join(folder, 'velmoranquist.sqlite'), 'SELECT value FROM settings;'], {
      encoding: 'utf8',
    });
    assert.match(settings.stdout, /"telemetry_install_id":"inst-1"/);
    assert.match(settings.stdout, /"telemetry_token":""/);

    // Later passes of the day use the same installation.
    assert.deepEqual(await call('telemetry_sync', { force: false }), { ok: true, value: 'al día' });
    assert.equal((await control(mock, '/tokens')).length, 1);
  },
);

test('switched off, nothing reaches the service', async () => {
  const mock = await startTelemetryMock();
  cleanups.push(mock.stop);
  const { call } = await harnessFor(mock, { DBUS_SESSION_BUS_ADDRESS: NO_BUS });
  const off = await call('telemetry_set_enabled', { enabled: false });
  assert.equal(off.ok, true);
  assert.equal(off.value.enabled, false);
  assert.deepEqual(await call('telemetry_sync', { force: true }), { ok: true, value: 'desactivada' });
  const note = { kind: 'user_report', message: 'no va', context: '', userNote: 'nota' };
  assert.deepEqual(await call('telemetry_report', note), { ok: true, value: 'desactivada' });
  assert.deepEqual(await call('telemetry_report', { ...note, kind: 'command', userNote: '' }), {
    ok: true,
    value: 'en cola',
  });
  assert.deepEqual(await control(mock, '/requests'), []);
  assert.equal((await call('telemetry_status')).value.pending_errors, 1);
});

test('without a Secret Service the pass stops before registering and the status says why', async () => {
  const mock = await startTelemetryMock();
  cleanups.push(mock.stop);
  const { call } = await harnessFor(mock, { DBUS_SESSION_BUS_ADDRESS: NO_BUS });
  const first = await call('telemetry_sync', { force: false });
  assert.equal(first.ok, false);
  assert.match(
    first.error,
    /^no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se registra en el servicio de telemetría \(Couldn't access platform secure storage: /,
  );
  assert.deepEqual(await call('telemetry_sync', { force: false }), first);
  assert.deepEqual(await control(mock, '/requests'), []);
  const status = (await call('telemetry_status')).value;
  assert.equal(status.registered, false);
  assert.equal(status.registration_blocked, first.error);
});
