// The certificates page with 2,000 certificates in headless Chromium through
// the harness, beside a yardstick drawn in the same page in the same run: a
// plain 2,000 × 12 table written at once by innerHTML, timed to its painted
// frame. Per run (a fresh browser context on the same office):
//   - yardstick: innerHTML of the plain table → the frame that shows it painted;
//   - navigation: the click on "Certificados" in the navigation, coming back
//     from the About page → the frame painted after the first certificate row
//     is in the page (the first visit, the page's code loaded on the way, is
//     reported beside it);
//   - keystroke: each key typed in the search → the frame painted after the
//     page's last change in answer to it;
//   - save: «Guardar» in a certificate's panel with a new alias → the frame
//     painted after the certificate's row shows it, and the calls the page
//     made from the click until it has been quiet for a second.
// "The frame painted" is the end of the frame's rendering on the main thread:
// a message posted from that frame's requestAnimationFrame callback.
//
//   node bench/certificates_page.mjs --harness build-rel/velmoranquist-harness [--runs 9]
//        [--label after] [--before OTHER-HARNESS] [--json out.json]
//
// With --before, the runs of both harnesses alternate in the same browser, the
// order turning each round, each on an office of its own with the same data.
//
// The 2,000 certificates (python3-cryptography through tests/tools/cert_batch.py
// under the openssl fixtures of tests/fixtures/make-certs.sh) are made once and
// kept in --cache (default: the system's temporary folder); each bench copies
// them into a scratch HOME, with clients, aliases, owners and tags on part of
// them through the real commands.
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// The holders' names, NIFs and expiries: the same as the 2,000-row page test's.
const { manyHolders, personCert } = await import(pathToFileURL(path.join(repo, 'tests/e2e/support.mjs')).href);
const { chromium } = await import(
  pathToFileURL(path.join(repo, 'tests/e2e/node_modules/playwright-core/index.mjs')).href
);

const { values: opt } = parseArgs({
  options: {
    harness: { type: 'string', default: process.env.VQ_HARNESS ?? path.join(repo, 'build-rel/velmoranquist-harness') },
    runs: { type: 'string', default: '9' },
    label: { type: 'string', default: '' },
    before: { type: 'string' },
    json: { type: 'string' },
    cache: { type: 'string', default: path.join(tmpdir(), 'velmoranquist-bench-2000-certs') },
  },
});
const RUNS = Number(opt.runs);
const COUNT = 2000;
const APP_ID = 'es.marlowquendisvar.velmoranquist';
const STORE = `${APP_ID}.certstore`;
const TZ = 'Europe/Madrid';
// Typed into the search one key at a time, then taken back.
const TYPED = ['m', 'a', 'r', 't', 'i'];
const ERASED = 5;

function run(cmd, args, input) {
  const r = spawnSync(cmd, args, { input, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// ---- The 2,000 certificates, made once --------------------------------------------

function certificates() {
  const store = path.join(opt.cache, 'store');
  if (existsSync(path.join(opt.cache, 'done'))) return store;
  rmSync(opt.cache, { recursive: true, force: true });
  mkdirSync(opt.cache, { recursive: true });
  const fixtures = path.join(opt.cache, 'fixtures');
  run('bash', [path.join(repo, 'tests/fixtures/make-certs.sh'), fixtures]);
  const certs = manyHolders(COUNT).map(personCert);
  run(
    '/usr/bin/python3',
    [path.join(repo, 'tests/tools/cert_batch.py')],
    JSON.stringify({
      store,
      ca_cert: path.join(fixtures, 'ca-fnmt.pem'),
      ca_key: path.join(fixtures, 'ca.key'),
      key: path.join(fixtures, 'rsa.key'),
      certs,
    }),
  );
  writeFileSync(path.join(opt.cache, 'done'), '');
  return store;
}

// ---- The office: a scratch HOME, the harness, the metadata ----------------------------

function startHarness(exe, env) {
  return new Promise((resolve, reject) => {
    const p = spawn(exe, ['--port', '0'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ url: out.slice(0, nl).trim(), stop: () => p.kill('SIGTERM') });
    });
    p.on('exit', (code, signal) => reject(new Error(`harness ended (${code ?? signal}): ${err}`)));
  });
}

async function invoke(url, cmd, args = {}) {
  const r = await fetch(new URL('/__invoke', url), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ cmd, args }),
  });
  const body = await r.json();
  if (!body.ok) throw new Error(`${cmd}: ${body.error}`);
  return body.value;
}

async function office(store, harnessPath) {
  const home = mkdtempSync(path.join(tmpdir(), 'vq-bench-home-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_STATE_HOME: path.join(home, '.local/state'),
    XDG_DATA_DIRS: path.join(home, 'system-share'),
  };
  const userStore = path.join(env.XDG_DATA_HOME, STORE);
  mkdirSync(path.dirname(userStore), { recursive: true });
  cpSync(store, userStore, { recursive: true });
  const harness = await startHarness(harnessPath, env);
  const settings = await invoke(harness.url, 'settings_get');
  await invoke(harness.url, 'settings_save', { settings: { ...settings, org_asked: true, onboarding_done: true } });
  const fps = readdirSync(userStore)
    .filter((f) => f.endsWith('.der'))
    .map((f) => f.slice(0, -4))
    .sort();
  // Three rows of four with a client, 40 clients.
  const clients = new Map();
  fps.forEach((f, i) => {
    if (i % 4 === 3) return;
    const c = `Cliente ${String(i % 40).padStart(2, '0')} SL`;
    clients.set(c, [...(clients.get(c) ?? []), f]);
  });
  for (const [client, list] of clients) await invoke(harness.url, 'meta_set_client', { fingerprints: list, client });
  // One row of eight with an alias, an owner and tags.
  const owners = ['Marta', 'Jorge', 'Lucía', 'Andrés'];
  for (let i = 0; i < fps.length; i += 8) {
    await invoke(harness.url, 'meta_save', {
      meta: {
        fingerprint: fps[i],
        alias: `Alias ${i}`,
        issued_by: 'Oficina',
        owner: owners[i % 4],
        notes: '',
        tags: ['fiscal', 'laboral'].slice(0, 1 + (i % 2)),
        updated_at: 0,
        updated_by: '',
        client: clients.size && i % 4 !== 3 ? `Cliente ${String(i % 40).padStart(2, '0')} SL` : '',
        dehu_enabled: false,
      },
    });
  }
  // The command alone, from this process: what the page's figures owe to the core.
  const direct = [];
  for (let i = 0; i < 3; i++) {
    const t = performance.now();
    await invoke(harness.url, 'certificates_list');
    direct.push(performance.now() - t);
  }
  console.error(`certificates_list from node: ${direct.map((v) => v.toFixed(0)).join(', ')} ms`);
  return {
    url: harness.url,
    direct,
    close: () => {
      harness.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// ---- In the page ---------------------------------------------------------------------

// Installed before the page's own scripts.
function instrument() {
  const QUIET = 300;
  const bench = (window.__bench = { lists: [], calls: [], navs: [] });
  const painted = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => resolve(performance.now());
        ch.port2.postMessage(0);
      }),
    );
  bench.painted = painted;
  // The shell's modules have no window behind the harness: answered here as a
  // window would (in the page, so that no call waits on the browser driver).
  const shellReplies = {
    'plugin:notification|is_permission_granted': true,
    'plugin:notification|request_permission': 'granted',
    'plugin:notification|notify': null,
    'plugin:updater|check': null,
  };
  const plain = window.fetch.bind(window);
  window.fetch = async (url, init) => {
    const cmd = typeof init?.body === 'string' ? JSON.parse(init.body).cmd : null;
    if (cmd in shellReplies) {
      return new Response(JSON.stringify({ ok: true, value: shellReplies[cmd] }), {
        headers: { 'content-type': 'application/json' },
      });
    }
    const sent = performance.now();
    const r = await plain(url, init);
    const call = { cmd, sent, arrived: performance.now() };
    bench.calls.push(call);
    if (cmd === 'certificates_list') bench.lists.push(call);
    return r;
  };
  // Navigation: the click on the link → the first row → its painted frame.
  document.addEventListener(
    'click',
    (e) => {
      const a = e.target.closest?.('a.nav-entry');
      if (!a || a.getAttribute('href') !== '/') return;
      const nav = (bench.nav = { start: performance.now() });
      bench.navs.push(nav);
      const seen = () => {
        if (nav.firstRow !== undefined || !document.querySelector('tr.cert-row')) return false;
        nav.firstRow = performance.now();
        nav.rowsAtFirst = document.querySelectorAll('tr.cert-row').length;
        painted().then((t) => (nav.painted = t));
        return true;
      };
      const mo = new MutationObserver(() => seen() && mo.disconnect());
      mo.observe(document, { subtree: true, childList: true });
    },
    true,
  );
  // A metadata save: the click on «Guardar» of the panel → the frame painted
  // after the open row shows bench.alias.
  bench.saves = [];
  document.addEventListener(
    'click',
    (e) => {
      const b = e.target.closest?.('aside.cert-panel button');
      if (!b || b.textContent.trim() !== 'Guardar') return;
      const save = { start: performance.now(), alias: bench.alias };
      bench.saves.push(save);
      const seen = () => {
        const row = document.querySelector('tr.cert-row.open');
        if (save.shown !== undefined || !row || !row.textContent.includes(save.alias)) return false;
        save.shown = performance.now();
        painted().then((t) => (save.painted = t));
        return true;
      };
      const mo = new MutationObserver(() => seen() && mo.disconnect());
      mo.observe(document, { subtree: true, childList: true, characterData: true });
    },
    true,
  );
  // Keystrokes in the search: the key → the frame painted after the page's
  // last change in answer to it (every change until the page has been quiet
  // for QUIET ms), and the frame painted after its first change. A
  // requestAnimationFrame loop logs the painted frames meanwhile.
  bench.keys = [];
  document.addEventListener(
    'keydown',
    (e) => {
      if (!e.target.matches?.('input.search')) return;
      const k = { key: e.key, start: performance.now(), changes: [] };
      bench.keys.push(k);
      const frames = [];
      let looping = true;
      const loop = () =>
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => frames.push(performance.now());
          ch.port2.postMessage(0);
          if (looping) loop();
        });
      loop();
      let timer;
      const end = () => {
        mo.disconnect();
        looping = false;
        // The frame that follows the last change has been logged by now.
        const after = (t) => frames.find((f) => f > t);
        k.firstPainted = after(k.changes[0] ?? k.start);
        k.painted = after(k.changes.at(-1) ?? k.start);
        k.counts = document.querySelector('[data-testid=head-counts]')?.textContent ?? '';
        k.rows = document.querySelectorAll('tr.cert-row').length;
        k.done = true;
      };
      const mo = new MutationObserver(() => {
        k.changes.push(performance.now());
        clearTimeout(timer);
        timer = setTimeout(end, QUIET);
      });
      mo.observe(document.querySelector('.cert-main'), {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
      timer = setTimeout(end, QUIET);
    },
    true,
  );
}

// The yardstick: a plain 2,000 × 12 table written at once, to its painted frame.
async function yardstick(page) {
  return page.evaluate(async () => {
    const t = document.createElement('table');
    t.style.cssText = 'position:absolute;top:0;left:0;width:100%;background:#fff;border-collapse:collapse;z-index:10';
    const start = performance.now();
    let html = '';
    for (let i = 0; i < 2000; i++) {
      html += '<tr>';
      for (let j = 0; j < 12; j++) html += `<td><span>celda ${i}·${j}</span></td>`;
      html += '</tr>';
    }
    t.innerHTML = html;
    document.body.append(t);
    const end = await window.__bench.painted();
    t.remove();
    await window.__bench.painted();
    return end - start;
  });
}

const idle = (page, ms) => page.waitForTimeout(ms);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function oneRun(browser, url) {
  // The program's pages get their replies over the web view's message channel,
  // uncompressed; the harness's HTTP server would brotli-compress a 3 MB list
  // at the slowest setting (seconds), which is the harness's cost, not the page's.
  const context = await browser.newContext({
    viewport: { width: 1500, height: 1000 },
    timezoneId: TZ,
    locale: 'es-ES',
    extraHTTPHeaders: { 'Accept-Encoding': 'identity' },
  });
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.goto(new URL('/acerca', url).href);
  await page.locator('main h1').filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await idle(page, 500);
  const yard = [];
  for (let i = 0; i < 3; i++) yard.push(await yardstick(page));
  await idle(page, 200);

  // The first visit: the page's code is loaded on the way.
  const first = await visit(page);
  const search = page.locator('input.search');
  await search.focus();
  const keys = [...TYPED, ...Array(ERASED).fill('Backspace')];
  for (let i = 0; i < keys.length; i++) {
    await page.keyboard.press(keys[i]);
    await page.waitForFunction((n) => window.__bench.keys[n]?.done, i, { timeout: 60000 });
    await idle(page, 200);
  }
  const typed = await page.evaluate(() =>
    window.__bench.keys.map(({ key, start, changes, firstPainted, painted, counts, rows }) => ({
      key,
      counts,
      rows,
      changes: changes.length,
      firstPainted: firstPainted - start,
      painted: painted - start,
    })),
  );
  // The way back after another page: the page's code is there already (the
  // program opens on this page, so this is the usual way to it).
  await page.getByRole('navigation').getByRole('link', { name: 'Acerca de', exact: true }).click();
  await page.locator('main h1').filter({ hasText: 'Acerca de Velmoranquist' }).waitFor();
  await idle(page, 500);
  const back = await visit(page);
  const saved = await saveOne(page);
  await context.close();
  return {
    yardstick: median(yard),
    navigation: back.painted - back.start,
    navigationFirst: first.painted - first.start,
    navParts: parts(back),
    navFirstParts: parts(first),
    keystroke: median(typed.map((k) => k.painted)),
    keystrokeMax: Math.max(...typed.map((k) => k.painted)),
    keystrokeFirst: median(typed.map((k) => k.firstPainted)),
    typed,
    save: saved.painted,
    saveCalls: saved.calls,
  };
}

/** Opens the first row's panel, gives it a new alias and saves: the marks once the page is quiet. */
async function saveOne(page) {
  await page.locator('tr.cert-row').first().click();
  const panel = page.locator('aside.cert-panel');
  await panel.waitFor();
  await idle(page, 500);
  const alias = `Alias guardado ${Date.now()}`;
  await page.evaluate((a) => (window.__bench.alias = a), alias);
  await panel.getByLabel('Alias').fill(alias);
  const n = await page.evaluate(() => window.__bench.saves.length);
  await panel.getByRole('button', { name: 'Guardar', exact: true }).click();
  await page.waitForFunction((i) => window.__bench.saves[i]?.painted !== undefined, n, { timeout: 60000 });
  await idle(page, 1000);
  return page.evaluate((i) => {
    const b = window.__bench;
    const save = b.saves[i];
    const calls = b.calls.filter((c) => c.sent >= save.start).map((c) => c.cmd);
    return { painted: save.painted - save.start, calls };
  }, n);
}

/** Clicks "Certificados" in the navigation; the marks of that visit once the page is quiet. */
async function visit(page) {
  const n = await page.evaluate(() => window.__bench.navs.length);
  await page.getByRole('navigation').getByRole('link', { name: 'Certificados', exact: true }).click();
  await page.waitForFunction((i) => window.__bench.navs[i]?.painted !== undefined, n, { timeout: 60000 });
  await page.waitForFunction(() => document.querySelector('[data-testid=head-counts]') !== null, null, {
    timeout: 60000,
  });
  await idle(page, 1500);
  return page.evaluate((i) => {
    const b = window.__bench;
    const nav = b.navs[i];
    const at = (t) => Math.round(t - nav.start);
    const calls = b.calls.filter((c) => c.sent >= nav.start && c.sent <= nav.painted);
    return {
      ...nav,
      list: calls.find((c) => c.cmd === 'certificates_list'),
      calls: calls.map((c) => `${c.cmd} ${at(c.sent)}→${at(c.arrived)}`),
    };
  }, n);
}

function parts(nav) {
  return {
    listSent: nav.list ? nav.list.sent - nav.start : null,
    listCore: nav.list ? nav.list.arrived - nav.list.sent : null,
    listToPainted: nav.list ? nav.painted - nav.list.arrived : null,
    rowsAtFirst: nav.rowsAtFirst,
    firstRow: nav.firstRow - nav.start,
    calls: nav.calls,
  };
}

// ---- Main ------------------------------------------------------------------------------

const store = certificates();
const programs = [{ label: opt.label || 'harness', harness: opt.harness }];
if (opt.before) programs.push({ label: 'before', harness: opt.before });
for (const p of programs) p.office = await office(store, p.harness);
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ],
});
const f = (v) => (v ?? NaN).toFixed(1).padStart(7);
try {
  for (const p of programs) {
    p.runs = [];
    await oneRun(browser, p.office.url); // warm-up, not counted
  }
  for (let i = 0; i < RUNS; i++) {
    // Interleaved, the order turning each round.
    for (const p of i % 2 ? [...programs].reverse() : programs) {
      const r = await oneRun(browser, p.office.url);
      p.runs.push(r);
      console.error(
        `${p.label} run ${i + 1}: yardstick ${f(r.yardstick)}  navigation ${f(r.navigation)} (first visit ${f(r.navigationFirst)}; list sent ${f(r.navParts.listSent)}, list in the core ${f(r.navParts.listCore)}, reply → painted ${f(r.navParts.listToPainted)}, ${r.navParts.rowsAtFirst} rows)  keystroke median ${f(r.keystroke)} max ${f(r.keystrokeMax)} (first change painted ${f(r.keystrokeFirst)})  save → row painted ${f(r.save)} (${r.saveCalls.join(', ')})  [ms]`,
      );
    }
  }
} finally {
  await browser.close();
  for (const p of programs) p.office.close();
}
const summaries = programs.map(({ label, runs }) => {
  const y = median(runs.map((r) => r.yardstick));
  const n = median(runs.map((r) => r.navigation));
  const k = median(runs.map((r) => r.keystroke));
  return {
    label,
    runs: runs.length,
    yardstick_ms: y,
    navigation_ms: n,
    keystroke_ms: k,
    navigation_over_yardstick: n / y,
    keystroke_over_yardstick: k / y,
    navigation_ratio_median: median(runs.map((r) => r.navigation / r.yardstick)),
    keystroke_ratio_median: median(runs.map((r) => r.keystroke / r.yardstick)),
    navigation_first_visit_ms: median(runs.map((r) => r.navigationFirst)),
    keystroke_max_ms: median(runs.map((r) => r.keystrokeMax)),
    keystroke_first_change_ms: median(runs.map((r) => r.keystrokeFirst)),
    list_sent_ms: median(runs.map((r) => r.navParts.listSent)),
    list_in_core_ms: median(runs.map((r) => r.navParts.listCore)),
    list_reply_to_painted_ms: median(runs.map((r) => r.navParts.listToPainted)),
    rows_in_first_frame: median(runs.map((r) => r.navParts.rowsAtFirst)),
    save_to_row_painted_ms: median(runs.map((r) => r.save)),
    save_calls: runs[0]?.saveCalls.join(' '),
    keys: runs[0]?.typed.map((t) => `${t.key}→${t.counts.split(' ')[0]}`).join(' '),
  };
});
console.log(JSON.stringify(summaries, null, 2));
if (opt.json)
  writeFileSync(
    opt.json,
    JSON.stringify({ summaries, programs: programs.map(({ label, runs }) => ({ label, runs })) }, null, 2),
  );
