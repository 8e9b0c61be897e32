// settings_get beside callers that loop certificates_list, on the road the
// window's calls take: the real harness program (its HTTP server and threads,
// the main-loop stand-in, command_serve, the allocator arenas the program keeps
// to, the Secret Service of the session) over HTTP on loopback, with 300
// certificates installed in the user's folder store and an open vault of 2,000
// entries of other certificates (2,300 rows).
//
// First settings_get alone, one call every 20 ms (the floor); then the same
// while `--listers` callers (8) each send certificates_list again as soon as
// the last one answered. Each lister is a thread of its own in this process
// (worker_threads) and reads its reply as text, so that no reply's parsing
// delays the timed calls, which run alone on the main thread.
//
//   dbus-run-session -- scripts/test-session node bench/quick_call_beside_lists.mjs
//       [--harness build-rel/velmoranquist-harness] [--listers 8] [--seconds 20] [--page] [--json out.json]
//
// With --page, the same calls are made from one page in headless Chromium at
// the harness's origin (a document of the harness with no page code running),
// as the page suites' pages make them: the browser's own limits (six
// connections to one origin) then count too.
//
// The harness is --harness, else VQ_HARNESS, else build-test/velmoranquist-harness;
// it needs the session of scripts/test-session (the Secret Service). The 300
// certificates (python3-cryptography through tests/tools/cert_batch.py under the
// fixtures of tests/fixtures/make-certs.sh) are made once and kept in --cache.
import { cpSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { Worker } from 'node:worker_threads';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const e2e = (file) => pathToFileURL(path.join(repo, 'tests/e2e', file)).href;
const { manyHolders, personCert, run, scratchHome, startHarness, ok, APP_ID } = await import(e2e('support.mjs'));
const { createVault, OFFICE_PASSWORD } = await import(e2e('office_support.mjs'));

const { values: opt } = parseArgs({
  options: {
    harness: {
      type: 'string',
      default: process.env.VQ_HARNESS ?? path.join(repo, 'build-test/velmoranquist-harness'),
    },
    listers: { type: 'string', default: '8' },
    seconds: { type: 'string', default: '20' },
    certs: { type: 'string', default: '300' },
    entries: { type: 'string', default: '2000' },
    json: { type: 'string' },
    page: { type: 'boolean', default: false },
    cache: {
      type: 'string',
      default: path.join(tmpdir(), 'velmoranquist-bench-300-certs'),
    },
  },
});
const LISTERS = Number(opt.listers);
const SECONDS = Number(opt.seconds);
const CERTS = Number(opt.certs);
const ENTRIES = Number(opt.entries);
const PERIOD_MS = 20;

function certificates() {
  const store = path.join(opt.cache, `store-${CERTS}`);
  if (existsSync(path.join(store, 'done'))) return store;
  rmSync(store, { recursive: true, force: true });
  const fixtures = path.join(opt.cache, 'fixtures');
  if (!existsSync(path.join(fixtures, 'ca.key')))
    run('bash', [path.join(repo, 'tests/fixtures/make-certs.sh'), fixtures]);
  run('/usr/bin/python3', [path.join(repo, 'tests/tools/cert_batch.py')], {
    input: JSON.stringify({
      store,
      ca_cert: path.join(fixtures, 'ca-fnmt.pem'),
      ca_key: path.join(fixtures, 'ca.key'),
      key: path.join(fixtures, 'rsa.key'),
      certs: manyHolders(CERTS).map(personCert),
    }),
  });
  writeFileSync(path.join(store, 'done'), '');
  return store;
}

const percentile = (values, p) => {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
};
const round = (v) => Number(v.toFixed(1));
const load = () => Number(loadavg()[0].toFixed(1));

// settings_get every PERIOD_MS for `seconds`; the time of each from sending to its reply read.
async function quickCalls(url, seconds) {
  const times = [];
  const end = performance.now() + seconds * 1000;
  while (performance.now() < end) {
    const start = performance.now();
    await ok(url, 'settings_get');
    const took = performance.now() - start;
    times.push(took);
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, PERIOD_MS - took)));
  }
  return times;
}

// One lister: certificates_list again as soon as the last one answered, until told to stop.
const listerSource = `
const { parentPort, workerData } = require('node:worker_threads');
let stop = false;
parentPort.on('message', () => (stop = true));
(async () => {
  const times = [];
  let failed = 0;
  while (!stop) {
    const start = performance.now();
    const r = await fetch(new URL('/__invoke', workerData.url), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: '{"cmd":"certificates_list","args":{}}',
    });
    const text = await r.text();
    if (text.startsWith('{"ok":true')) times.push(performance.now() - start);
    else failed += 1;
  }
  parentPort.postMessage({ times, failed });
})();
`;

function startListers(url, count) {
  return Array.from({ length: count }, () => {
    const worker = new Worker(listerSource, {
      eval: true,
      workerData: { url },
    });
    const done = new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    return {
      stop: () => (worker.postMessage('stop'), done.finally(() => worker.terminate())),
    };
  });
}

const summary = (times) => ({
  calls: times.length,
  p50_ms: round(percentile(times, 0.5)),
  p99_ms: round(percentile(times, 0.99)),
  max_ms: round(percentile(times, 1)),
});

// The same two phases from one page of headless Chromium at the harness's
// origin; the times in milliseconds, as measured in the page.
async function inPage(url) {
  const { launchBrowser } = await import(e2e('support.mjs'));
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(new URL('/__bridge.js', url).href);
    return await page.evaluate(
      async ({ listers, seconds, period }) => {
        const call = (cmd) =>
          fetch('/__invoke', {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ cmd, args: {} }),
          }).then((r) => r.text());
        const quick = async (length) => {
          const times = [];
          const end = performance.now() + length * 1000;
          while (performance.now() < end) {
            const start = performance.now();
            if (!(await call('settings_get')).startsWith('{"ok":true')) throw new Error('settings_get failed');
            const took = performance.now() - start;
            times.push(took);
            await new Promise((resolve) => setTimeout(resolve, Math.max(0, period - took)));
          }
          return times;
        };
        const alone = await quick(Math.min(seconds, 10));
        let stop = false;
        const listTimes = [];
        let failed = 0;
        const loops = Array.from({ length: listers }, async () => {
          while (!stop) {
            const start = performance.now();
            if ((await call('certificates_list')).startsWith('{"ok":true')) listTimes.push(performance.now() - start);
            else failed += 1;
          }
        });
        const listStart = performance.now();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const beside = await quick(seconds);
        stop = true;
        await Promise.all(loops);
        return { alone, beside, listTimes, failed, listSeconds: (performance.now() - listStart) / 1000 };
      },
      { listers: LISTERS, seconds: SECONDS, period: PERIOD_MS },
    );
  } finally {
    await browser.close();
  }
}

// From this process: the timed calls on the main thread, each lister a thread of its own.
async function fromNode(url) {
  const alone = await quickCalls(url, Math.min(SECONDS, 10));
  const listStart = performance.now();
  const listers = startListers(url, LISTERS);
  await new Promise((resolve) => setTimeout(resolve, 1000)); // every lister in its stride
  const beside = await quickCalls(url, SECONDS);
  const results = await Promise.all(listers.map((l) => l.stop()));
  return {
    alone,
    beside,
    listTimes: results.flatMap((r) => r.times),
    failed: results.reduce((n, r) => n + r.failed, 0),
    listSeconds: (performance.now() - listStart) / 1000,
  };
}

const store = certificates();
const scratch = scratchHome();
const { env } = scratch;
mkdirSync(env.XDG_DATA_HOME, { recursive: true });
cpSync(store, path.join(env.XDG_DATA_HOME, `${APP_ID}.certstore`), {
  recursive: true,
  filter: (f) => !f.endsWith('done'),
});
const share = path.join(scratch.home, 'share');
mkdirSync(share);
const fingerprintOf = (i) => (0x10000000 + i).toString(16).toUpperCase().padStart(8, '0').repeat(8);
createVault(
  share,
  Array.from({ length: ENTRIES }, (_, i) => fingerprintOf(i)),
  { nifs: true },
);

process.env.VQ_HARNESS = path.resolve(opt.harness);
const harness = await startHarness(env);
try {
  await ok(harness.url, 'harness_vault_unlock', {
    folder: share,
    password: OFFICE_PASSWORD,
  });
  const first = performance.now();
  const listed = await ok(harness.url, 'certificates_list');
  const firstMs = performance.now() - first;
  const loadStart = load();
  const r = opt.page ? await inPage(harness.url) : await fromNode(harness.url);
  const figures = {
    harness: process.env.VQ_HARNESS,
    road: opt.page ? 'a page in Chromium' : 'HTTP from node',
    rows: listed.certificates.length,
    first_list_ms: round(firstMs),
    listers: LISTERS,
    settings_get_alone: summary(r.alone),
    settings_get_beside_lists: summary(r.beside),
    lists: { ...summary(r.listTimes), per_s: round(r.listTimes.length / r.listSeconds), failed: r.failed },
    load_1min: { start: loadStart, end: load() },
  };
  console.log(JSON.stringify(figures, null, 2));
  if (opt.json) writeFileSync(opt.json, `${JSON.stringify(figures, null, 2)}\n`);
} finally {
  harness.stop();
  await new Promise((resolve) => harness.child.once('exit', resolve));
  scratch.cleanup();
}
