// Shared helpers of the command, page and window suites: scratch homes, the
// harness process, Debian's Chromium through playwright-core, waiting with a
// bound, programs run to the end, and small readers of what a test made.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** A fresh HOME with the XDG folders inside it; removed by cleanup(). */
export function scratchHome() {
  const base = process.env.VQ_SCRATCH || tmpdir();
  mkdirSync(base, { recursive: true });
  const home = mkdtempSync(path.join(base, 'home-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_DATA_DIRS: path.join(home, 'system-share'),
  };
  // The web view's own processes can still write under HOME for a moment after
  // the program has ended: a folder that fills again while it is removed is
  // tried again.
  return { home, env, cleanup: () => rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }) };
}

/** The folder of the committed test sources (tests/): fixtures, tools, mocks. */
export const TESTS_DIR = fileURLToPath(new URL('..', import.meta.url));

export const APP_ID = 'es.marlowquendisvar.velmoranquist';

/** The program's version: CTest passes the build's; by hand, the project line of CMakeLists.txt. */
export const APP_VERSION =
  process.env.VQ_APP_VERSION ||
  /project\(velmoranquist VERSION ([0-9.]+)/.exec(
    readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8'),
  )[1];

/**
 * Starts the harness with further options; resolves with its address once it
 * printed it. `prefix` is a command that runs the harness (for example in a
 * namespace of its own); it must exec the harness so that stop() reaches it.
 */
export function startHarness(env, args = [], prefix = []) {
  const exe = process.env.VQ_HARNESS;
  if (!exe) throw new Error('VQ_HARNESS is not set');
  const argv = [...prefix, exe, '--port', '0', ...args];
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ url: out.slice(0, nl).trim(), child, stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code, signal) => reject(new Error(`harness ended (${code ?? signal}): ${err}`)));
  });
}

/**
 * Debian's Chromium, headless. With `scrollbars` it draws classic scroll bars
 * that take room from the page, as the real window's web view does (about
 * 15–16 px); headless Chromium hides them otherwise.
 */
export function launchBrowser({ scrollbars = false } = {}) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_FLAGS,
    headless: true,
    ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
  });
}

/**
 * Opens `url` in a new page of `browser` (`options` go to newPage) with every
 * command call recorded in `calls`; `replies` maps a call name to an envelope,
 * or to a function of (args, page) giving one (or a promise of one), which the
 * page receives in place of the core's answer. `errors` gathers the page's
 * uncaught errors, `consoleErrors` what it logged as errors, `violations`
 * what the pages' content-security policy refused (the browser's own console
 * lines). The page suites open their pages through it.
 */
export async function openPage(browser, url, { replies = {}, goto = true, ...options } = {}) {
  const page = await browser.newPage(options);
  const calls = [];
  const errors = [];
  const consoleErrors = [];
  const violations = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    consoleErrors.push(m.text());
    if (/Content Security Policy/.test(m.text())) violations.push(m.text());
  });
  await page.route('**/__invoke', async (route) => {
    const body = route.request().postDataJSON();
    calls.push(body);
    const reply = replies[body.cmd];
    try {
      if (reply === undefined) return await route.continue();
      const envelope = typeof reply === 'function' ? await reply(body.args, page) : reply;
      return await route.fulfill({ contentType: 'application/json', body: JSON.stringify(envelope) });
    } catch (e) {
      // A call still on its way when the test closed the page.
      if (!page.isClosed() && !/disposed|closed/.test(String(e))) throw e;
    }
  });
  if (goto) await page.goto(url);
  return { page, calls, errors, consoleErrors, violations };
}

/**
 * Answers a page's calls of the shell's own modules (`plugin:…`), which have
 * no window behind the harness: notifications are allowed, every other call
 * answers false; the core's commands go on to the harness.
 */
export function answerShellPlugins(page) {
  return page.route('**/__invoke', (r) => {
    const { cmd } = r.request().postDataJSON();
    if (!cmd.startsWith('plugin:')) return r.continue();
    const value = cmd === 'plugin:notification|request_permission' ? 'granted' : cmd.endsWith('|is_permission_granted');
    return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value }) });
  });
}

/**
 * The browser and the harness of a page suite, started before its tests and
 * ended after them: `start()` starts the harness (and what it needs) and
 * answers {url, stop()}. The returned object gives `browser`, `harness` and
 * open(path, options), as openPage above on the harness's address.
 */
export function pageSuite(start, { scrollbars = false } = {}) {
  const suite = {
    browser: null,
    harness: null,
    open: (where, options) => openPage(suite.browser, new URL(where, suite.harness.url).href, options),
  };
  before(async () => {
    suite.harness = await start();
    suite.browser = await launchBrowser({ scrollbars });
  });
  after(async () => {
    await suite.browser?.close();
    suite.harness?.stop();
  });
  return suite;
}

/**
 * How far the page scrolls sideways, and the first three shown elements of
 * <main> whose right edge runs past it ("parent's class > tag «text»").
 * @param {import('playwright-core').Page} page
 */
export function sidewaysOf(page) {
  return page.evaluate(() => {
    const root = document.scrollingElement;
    const main = document.querySelector('main').getBoundingClientRect();
    const past = [...document.querySelectorAll('main *')].filter(
      (el) =>
        el.getClientRects().length > 0 &&
        getComputedStyle(el).visibility !== 'hidden' &&
        el.getBoundingClientRect().right > main.right + 0.5,
    );
    return {
      sideways: root.scrollWidth - root.clientWidth,
      past: past
        .slice(0, 3)
        .map((el) => `${el.parentElement.className} > ${el.tagName.toLowerCase()} «${el.textContent.slice(0, 20)}»`),
    };
  });
}

/**
 * The accessibility faults axe-core finds in the page as it is now:
 * [{id, impact, nodes, help}], `nodes` the number of elements at fault.
 */
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    // Run as the browser's own script: the pages' policy admits no inline script tag.
    await page.evaluate(readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8'));
  }
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, help: v.help }));
  });
}

/** Calls a command through the harness's HTTP bridge directly. */
export async function invokeHttp(url, cmd, args = {}, headers = {}) {
  const r = await fetch(new URL('/__invoke', url), {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify({ cmd, args }),
  });
  return { status: r.status, body: await r.json() };
}

/** A command's value through the harness at `url`; a failed command fails the test with "<cmd>: <error>". */
export async function ok(url, cmd, args = {}) {
  const { status, body } = await invokeHttp(url, cmd, args);
  assert.equal(status, 200, cmd);
  assert.equal(body.ok, true, `${cmd}: ${body.error}`);
  return body.value;
}

/**
 * The organisation's profile saved as the welcome saves it (so the
 * organisation counts as asked). Settings saves leave the profile to this
 * command: a page's copy of the settings never moves it back.
 */
export async function saveOrgProfile(
  url,
  { org_name = '', contact_name = '', contact_email = '', contact_phone = '' } = {},
) {
  return ok(url, 'telemetry_save_profile', {
    profile: { org_name, contact_name, contact_email, contact_phone, consent_contact: false },
  });
}

/** A command's error text through the harness at `url`; a command that succeeds fails the test. */
export async function fails(url, cmd, args = {}) {
  const { status, body } = await invokeHttp(url, cmd, args);
  assert.equal(status, 200, cmd);
  assert.equal(body.ok, false, `${cmd} answered ${JSON.stringify(body.value)}`);
  assert.equal(typeof body.error, 'string', cmd);
  return body.error;
}

/**
 * Starts velmoranquist-telemetry-mock (beside the harness); resolves with what
 * its first line says (base, ca_file, control …) and stop().
 */
export function startTelemetryMock() {
  const exe = path.join(
    path.dirname(process.env.VQ_HARNESS ?? process.env.VQ_PROGRAM ?? ''),
    'velmoranquist-telemetry-mock',
  );
  const child = spawn(exe, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ ...JSON.parse(out.slice(0, nl)), child, stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code, signal) => reject(new Error(`telemetry mock ended (${code ?? signal}): ${err}`)));
  });
}

/** The lines a stream gives first, `count` of them. */
export function firstLines(stream, count) {
  return new Promise((resolve) => {
    const got = [];
    const rl = createInterface({ input: stream });
    rl.on('line', (l) => {
      got.push(l);
      if (got.length === count) {
        rl.close();
        resolve(got);
      }
    });
  });
}

export const STRACE = '/usr/bin/strace';
export const haveStrace = existsSync(STRACE);

/**
 * The prefix of startPc that runs the harness under strace, killed at its
 * `n`-th rename: the harness renames nothing but the files that the commands
 * write, and at start those of a damaged store it sets aside (each test
 * checks which file the kill met).
 */
export const killedAtRename = (n) => [
  STRACE,
  '-f',
  '-qq',
  '-o',
  '/dev/null',
  '-e',
  'trace=rename,renameat,renameat2',
  '-e',
  `inject=rename,renameat,renameat2:signal=SIGKILL:when=${n}`,
];

/**
 * The data folder of `home` on a small file system of its own (smallShare).
 * Where none can be mounted (not root), the test `t` is skipped, `home`
 * removed, and the result is null.
 */
export function smallDataFolder(home, size, t) {
  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  mkdirSync(data, { recursive: true });
  const small = smallShare(data, size);
  if (small) return { data, small };
  home.cleanup();
  t.skip('mounting a small file system for the data folder needs root');
  return null;
}

/**
 * A small file system of its own (tmpfs of `size`) mounted on the empty
 * folder `dir`, so that a test can fill it up: fill() takes every free block
 * (writes then fail with ENOSPC), free() gives them back, unmount() ends it.
 * Null when this process may not mount (mounting needs root).
 */
export function smallShare(dir, size = '1m') {
  if (process.getuid?.() !== 0) return null;
  const mounted = spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'tmpfs', dir], {
    encoding: 'utf8',
  });
  if (mounted.status !== 0) return null;
  const filler = path.join(dir, '.relleno');
  return {
    fill() {
      // dd ends with ENOSPC once the file system is full: that is the point.
      spawnSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=4k'], { encoding: 'utf8' });
    },
    // Filled again until nothing is left: the files of a program that has
    // just ended are released a moment after it.
    fillUp() {
      const avail = () =>
        spawnSync('df', ['--output=avail', dir], { encoding: 'utf8' }).stdout.trim().split('\n').pop();
      return until(
        async () => {
          this.fill();
          // Full still a moment later: nothing was being released meanwhile.
          await new Promise((resolve) => setTimeout(resolve, 300));
          return avail().trim() === '0';
        },
        { timeout: 20000, what: `${dir} full` },
      );
    },
    free() {
      rmSync(filler, { force: true });
    },
    unmount() {
      spawnSync('umount', ['-l', dir], { encoding: 'utf8' });
    },
  };
}

/**
 * The C library's message for an error number in the language of `env` (the
 * harness's environment): what the harness puts into its texts, read through
 * the system's python3 and the same C library. Under LANG=es_ES.UTF-8 errno 2
 * is "No existe el fichero o el directorio"; without that locale, English.
 */
export function systemMessage(errno, env = process.env) {
  const script =
    'import locale, os, sys\n' +
    'try:\n    locale.setlocale(locale.LC_ALL, "")\nexcept locale.Error:\n    pass\n' +
    'sys.stdout.buffer.write(os.strerror(int(sys.argv[1])).encode())';
  return execFileSync('/usr/bin/python3', ['-c', script, String(errno)], { env, encoding: 'utf8' });
}

/**
 * Waits until check() (plain or async) gives a truthy value and returns it.
 * After `timeout` ms it throws "timed out waiting for <what>". A check that
 * throws ends the wait with its error, unless `retryErrors`: then it counts as
 * not yet, and the last error joins the message. Only a guard against a test
 * that would hang; nothing is timed.
 */
export async function until(
  check,
  { timeout = 20000, what = 'the condition', interval = 50, retryErrors = false } = {},
) {
  const end = Date.now() + timeout;
  let lastError;
  for (;;) {
    let value;
    try {
      value = await check();
    } catch (e) {
      if (!retryErrors) throw e;
      lastError = e;
    }
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

/** The promise's outcome, or "timed out waiting for <what>" after `timeout` ms. */
export function within(promise, { timeout = 20000, what = 'the answer' } = {}) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeout))),
  ]).finally(() => clearTimeout(timer));
}

/**
 * Runs a program to its end (no shell), feeding `input`; returns its standard
 * output. A program that cannot start, runs past `timeout` ms or exits with a
 * status other than 0 throws, with its standard error.
 */
export function run(cmd, args = [], { input, env = process.env, timeout = 120000 } = {}) {
  const r = spawnSync(cmd, args, { input, env, encoding: 'utf8', timeout, maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

/**
 * The openssl fixtures of tests/fixtures/make-certs.sh made in `folder`, with
 * the EC leaf key also as PKCS#8 DER (leaf-ec.p8), the form the folder stores keep.
 */
export function makeFixtureCerts(folder) {
  run('bash', [path.join(TESTS_DIR, 'fixtures', 'make-certs.sh'), folder]);
  const key = path.join(folder, 'leaf-ec.key');
  run('openssl', [
    'pkcs8',
    '-topk8',
    '-nocrypt',
    '-in',
    key,
    '-outform',
    'DER',
    '-out',
    path.join(folder, 'leaf-ec.p8'),
  ]);
}

/** A certificate's SHA-256 fingerprint (its DER bytes), upper-case hexadecimal. */
export const fingerprint = (der) => createHash('sha256').update(der).digest('hex').toUpperCase();

/**
 * A self-signed certificate of a natural person with its private key in a
 * folder store, as the program keeps it: <FP>.der and <FP>.key (PKCS#8 DER),
 * made by the openssl tool in `workDir`. `key` is 'rsa' (2048 bits) or 'ec'
 * (P-256). Returns its fingerprint.
 */
export function installCertificate(storeDir, workDir, { cn = 'GARCIA ANA - 12345678Z', key = 'rsa' } = {}) {
  const f = (name) => path.join(workDir, name);
  mkdirSync(workDir, { recursive: true });
  const newKey = key === 'ec' ? ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256'] : ['-newkey', 'rsa:2048'];
  run('openssl', [
    'req',
    '-x509',
    ...newKey,
    '-nodes',
    '-keyout',
    f('k.pem'),
    '-out',
    f('c.pem'),
    '-days',
    '400',
    '-subj',
    `/C=ES/serialNumber=IDCES-12345678Z/GN=ANA/SN=GARCIA/CN=${cn}`,
  ]);
  run('openssl', ['x509', '-in', f('c.pem'), '-outform', 'DER', '-out', f('c.der')]);
  run('openssl', ['pkcs8', '-topk8', '-nocrypt', '-in', f('k.pem'), '-outform', 'DER', '-out', f('k.der')]);
  const der = readFileSync(f('c.der'));
  const fp = fingerprint(der);
  mkdirSync(storeDir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(storeDir, `${fp}.der`), der, { mode: 0o600 });
  writeFileSync(path.join(storeDir, `${fp}.key`), readFileSync(f('k.der')), { mode: 0o600 });
  return fp;
}

/**
 * A certificate installed as `installCertificate` does, in `<work>/almacen-<name>`,
 * with its PKCS#12 bundle made by the openssl tool (password «clave») as a
 * vault entry carries it (`p12Args`: more of the tool's options for it). Returns
 * `{ fp, bundle: { p12_base64, password } }`.
 */
export function installCertificateWithBundle(work, name, cn, p12Args = []) {
  const dir = path.join(work, name);
  const fp = installCertificate(path.join(work, `almacen-${name}`), dir, { cn });
  const p12 = path.join(dir, 'b.p12');
  const pem = (n) => path.join(dir, n);
  run('openssl', [
    'pkcs12',
    '-export',
    '-in',
    pem('c.pem'),
    '-inkey',
    pem('k.pem'),
    ...p12Args,
    '-passout',
    'pass:clave',
    '-out',
    p12,
  ]);
  return { fp, bundle: { p12_base64: readFileSync(p12).toString('base64'), password: 'clave' } };
}

/** The date and time `days` ago, as the service writes it (ISO 8601, whole seconds, UTC). */
export const isoDaysAgo = (days) => new Date(Date.now() - days * 86400_000).toISOString().replace(/\.\d+Z$/, 'Z');

/** Every file under `dir` (an absent folder has none), as full paths. */
export function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(path.join(dir, e.name)) : [path.join(dir, e.name)],
  );
}

/** The calls of that command among those a page made (the harness's record or a test's stubs). */
export const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd);

/** The reply envelopes of the command channel, as a stubbed call answers. */
export const okReply = (value) => ({ ok: true, value });
export const failReply = (error) => ({ ok: false, error });

/**
 * The certificate `tests/tools/cert_batch.py` makes for a natural person of
 * `manyHolders`: its subject as the issuer writes it and its expiry in days.
 */
export const personCert = ({ sn, gn, nif, endDays }) => ({
  subject: [
    ['C', 'ES'],
    ['serialNumber', `IDCES-${nif}`],
    ['GN', gn],
    ['SN', sn],
    ['CN', `${sn} ${gn} - ${nif}`],
  ],
  end_days: endDays,
});

/**
 * `count` natural persons with made-up Spanish names, NIFs and expiries (days
 * from now, from 30 days past to about two and a half years ahead), always
 * the same: the holders of the tests and benchmarks with thousands of
 * certificates.
 */
export function manyHolders(count) {
  const surnames = [
    'GARCIA',
    'MARTINEZ',
    'LOPEZ',
    'SANCHEZ',
    'PEREZ',
    'GOMEZ',
    'MARTIN',
    'JIMENEZ',
    'RUIZ',
    'HERNANDEZ',
    'DIAZ',
    'MORENO',
    'MUÑOZ',
    'ÁLVAREZ',
    'ROMERO',
    'ALONSO',
    'GUTIÉRREZ',
    'NAVARRO',
    'TORRES',
    'DOMÍNGUEZ',
  ];
  const given = ['ANA', 'LUIS', 'MARÍA', 'JOSÉ', 'CARMEN', 'JAVIER', 'LUCÍA', 'PABLO', 'ELENA', 'DAVID'];
  return Array.from({ length: count }, (_, i) => ({
    sn: `${surnames[i % 20]} ${surnames[(i * 7 + 3) % 20]}`,
    gn: given[(i * 3) % 10],
    nif: `${String(10000000 + i * 37).slice(0, 8)}${'TRWAGMYFPDXBNJZSQVHLCKE'[i % 23]}`,
    endDays: -30 + ((i * 13) % 900),
  }));
}
