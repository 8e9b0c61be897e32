// The pages in headless Chromium, served by the harness with the real
// start-up hook and dispatcher behind the command channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { scratchHome, startHarness, launchBrowser, invokeHttp, APP_ID, APP_VERSION } from '../support.mjs';

let scratch;
let harness;
let browser;

before(async () => {
  scratch = scratchHome();
  harness = await startHarness(scratch.env);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  harness?.stop();
  scratch?.cleanup();
});

test('the entry page shows the name and the version from app_info', async () => {
  const page = await browser.newPage();
  await page.goto(harness.url);
  assert.equal(await page.title(), 'Velmoranquist');
  assert.equal(await page.getAttribute('html', 'lang'), 'es');
  assert.equal(await page.getAttribute('link[rel=icon]', 'href'), '/favicon.png');
  await page.getByText(`Versión ${APP_VERSION}`).waitFor();
  assert.ok(existsSync(path.join(scratch.home, '.local/share', APP_ID, 'velmoranquist.sqlite')), 'the database');
  await page.close();
});

test('files and command replies go out whole, as the window hands them over, whatever the browser accepts', async () => {
  const page = await browser.newPage();
  const served = [];
  page.on('response', (r) => served.push(r));
  await page.goto(harness.url);
  await page.getByText(`Versión ${APP_VERSION}`).waitFor();
  assert.ok(
    served.some((r) => new URL(r.url()).pathname === '/__invoke'),
    'a command reply among them',
  );
  for (const r of served) {
    assert.match(
      (await r.request().allHeaders())['accept-encoding'] ?? '',
      /\bbr\b/,
      `the browser accepts brotli: ${r.url()}`,
    );
    assert.equal((await r.allHeaders())['content-encoding'], undefined, r.url());
  }
  await page.close();
});

test('an address that names no file is answered with the entry page', async () => {
  const page = await browser.newPage();
  for (const p of ['acerca', 'acerca/', 'Favicon.png', 'notificaciones/abiertas']) {
    const response = await page.goto(new URL(p, harness.url).href);
    assert.equal(response.status(), 200, p);
    assert.match(response.headers()['content-type'], /^text\/html/, p);
    await page.getByText(`Versión ${APP_VERSION}`).waitFor();
  }
  const icon = await page.goto(new URL('favicon.png', harness.url).href);
  assert.equal(icon.headers()['content-type'], 'image/png');
  await page.close();
});

test('command texts reach the page exactly as the core sends them', async () => {
  const page = await browser.newPage();
  await page.goto(harness.url);
  const results = await page.evaluate(async () => {
    const call = (name, args) =>
      window.__velmoranquist.invoke(name, args).then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
    return [
      await call('app_info'),
      await call('no_such_command', {}),
      await call('harness_delay', { value: 1 }),
      await call('harness_delay', { ms: '5', value: 1 }),
      await call('plugin:window|close', {}),
      await call('plugin:clipboard-manager|read_text', {}),
    ];
  });
  assert.deepEqual(results, [
    { value: { version: APP_VERSION, os: 'linux', arch: 'x86_64' } },
    { error: 'Command no_such_command not found' },
    { error: 'invalid args `ms` for command `harness_delay`: command harness_delay missing required key ms' },
    { error: 'invalid args `ms` for command `harness_delay`: invalid type: string, expected u32' },
    { error: 'Command plugin:window|close not allowed by ACL' },
    { error: 'Command plugin:clipboard-manager|read_text not allowed by ACL' },
  ]);
  await page.close();
});

test("an asynchronous call's reply arrives after a later synchronous one", async () => {
  const page = await browser.newPage();
  await page.goto(harness.url);
  const order = await page.evaluate(async () => {
    const order = [];
    const slow = window.__velmoranquist.invoke('harness_delay', { ms: 400, value: 'lenta' }).then((v) => order.push(v));
    const fast = window.__velmoranquist.invoke('app_info', {}).then((v) => order.push(v.version));
    await Promise.all([slow, fast]);
    return order;
  });
  assert.deepEqual(order, [APP_VERSION, 'lenta']);
  await page.close();
});

test('calls from a page that is not our own are refused', async () => {
  const remote = { 'X-Harness-Page': 'https://example.org/' };
  assert.deepEqual((await invokeHttp(harness.url, 'app_info', {}, remote)).body, {
    ok: false,
    error: 'Command app_info not allowed by ACL',
  });
  assert.deepEqual((await invokeHttp(harness.url, 'plugin:dialog|open', {}, remote)).body, {
    ok: false,
    error: 'Command plugin:dialog|open not allowed by ACL',
  });
  const foreign = await invokeHttp(harness.url, 'app_info', {}, { Origin: 'https://example.org' });
  assert.equal(foreign.status, 403);
});

test('a start-up with an unusable data folder ends in the panic log', () => {
  const s = scratchHome();
  try {
    const blocker = path.join(s.home, 'not-a-folder');
    writeFileSync(blocker, 'x');
    const r = spawnSync(process.env.VQ_HARNESS, ['--port', '0'], {
      env: { ...s.env, XDG_DATA_HOME: blocker },
      timeout: 20000,
    });
    assert.notEqual(r.status, 0);
    const log = readFileSync(path.join(s.home, '.local/state', APP_ID, 'velmoranquist-panic.log'), 'utf8');
    const lines = log.split('\n');
    assert.match(lines[0], /^panicked at src\/startup\/startup\.cpp:\d+:\d+:$/);
    assert.ok(
      lines[1].startsWith(
        'Failed to setup app: error encountered during setup hook: no se ha podido crear la carpeta de datos ',
      ),
      lines[1],
    );
  } finally {
    s.cleanup();
  }
});
