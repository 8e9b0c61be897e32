// What a hostile page could send through the command channel: arguments
// nested a million levels deep, and more bytes than the channel reads. The
// harness bridges to the real channel; it refuses both with their texts and
// goes on answering.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { scratchHome, startHarness, invokeHttp, APP_VERSION } from '../support.mjs';

let scratch;
let harness;
let exited = null;

before(async () => {
  scratch = scratchHome();
  harness = await startHarness(scratch.env);
  harness.child.on('exit', (code, signal) => (exited = code ?? signal));
});

after(() => {
  harness?.stop();
  scratch?.cleanup();
});

// The body is sent as text: a million levels are more than JSON.stringify
// itself could write.
async function post(body) {
  const r = await fetch(new URL('/__invoke', harness.url), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body,
  });
  return { status: r.status, body: await r.json() };
}

const TOO_DEEP = 'mensaje no válido en el canal de órdenes: el JSON anida más de 256 niveles de objetos y listas';

test('a million levels of args are refused and the harness still answers', async () => {
  const levels = 1_000_000;
  for (const args of ['['.repeat(levels) + ']'.repeat(levels), '{"a":'.repeat(levels) + '1' + '}'.repeat(levels)]) {
    const r = await post(`{"cmd":"app_info","args":${args}}`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { ok: false, error: TOO_DEEP });
  }
  // At the limit (the message, args and 254 levels) the arguments reach the
  // command whole: the harness's delay command decodes them and sends the
  // value back.
  const deepest = '['.repeat(254) + ']'.repeat(254);
  const echoed = await post(`{"cmd":"harness_delay","args":{"ms":0,"value":${deepest}}}`);
  assert.equal(echoed.body.ok, true);
  assert.equal(JSON.stringify(echoed.body.value), deepest);
  const wrongKind = await post(`{"cmd":"harness_delay","args":{"ms":${deepest},"value":1}}`);
  assert.deepEqual(wrongKind.body, {
    ok: false,
    error: 'invalid args `ms` for command `harness_delay`: invalid type: sequence, expected u32',
  });

  const info = await invokeHttp(harness.url, 'app_info');
  assert.deepEqual(info.body, { ok: true, value: { version: APP_VERSION, os: 'linux', arch: 'x86_64' } });
  assert.equal(exited, null);
});

test('a message over 8 MiB is refused before it is read', async () => {
  const pad = 'x'.repeat(8 * 1024 * 1024);
  const r = await post(`{"cmd":"app_info","args":{"pad":"${pad}"}}`);
  assert.deepEqual(r.body, {
    ok: false,
    error: 'mensaje demasiado grande para el canal de órdenes (el máximo es 8 MiB)',
  });
  const info = await invokeHttp(harness.url, 'app_info');
  assert.equal(info.body.ok, true);
  assert.equal(exited, null);
});

test('a 7 MiB command name comes back in an error as its first 80 characters and a mark, a 7 MiB value not at all', async () => {
  const huge = 'é'.repeat(3.5 * 1024 * 1024); // 7 MiB of text
  const cut = `${'é'.repeat(80)}…`;
  const cases = [
    { cmd: huge, args: {}, error: `Command ${cut} not found` },
    {
      cmd: 'telemetry_set_enabled',
      args: { enabled: huge },
      error: `invalid args \`enabled\` for command \`telemetry_set_enabled\`: invalid type: string, expected a boolean`,
    },
    {
      cmd: 'csv_export',
      args: { path: '/tmp/x.csv', fingerprints: huge },
      error: `invalid args \`fingerprints\` for command \`csv_export\`: invalid type: string, expected a sequence`,
    },
    {
      cmd: 'dehu_archive',
      args: { items: [huge], archived: true },
      error: `invalid args \`items\` for command \`dehu_archive\`: invalid type: string, expected a tuple of size 2`,
    },
  ];
  for (const c of cases) {
    const r = await invokeHttp(harness.url, c.cmd, c.args);
    assert.equal(r.body.ok, false);
    assert.equal(r.body.error, c.error);
    assert.ok(r.body.error.length < 300, `${r.body.error.length} characters`);
  }
  assert.equal(exited, null);
});
