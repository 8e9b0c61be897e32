// Memory over a day of page switches in the real window: the private memory
// (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) of the window
// program and of every process it started (the web view's), each on its own,
// after 1, 10, 50 and 200 rounds of the six pages of the side bar, and again
// after a rest. On each page a round waits for what the page shows; on
// Certificados it opens a row's panel, on Sincronización it waits for the
// vault's windowed list. The office behind it is a vault of 2,000 entries,
// which every certificates list and the vault page draw. A page script
// (VQ_TEST_PAGE_SCRIPT, a build with VQ_TEST_HOOKS) opens the vault, goes
// round the pages by clicking the side bar's links, and pauses at each count
// while the figures are taken.
//
//   dbus-run-session -- scripts/test-session node bench/page_rounds_memory.mjs \
//        --program build-test/velmoranquist [--rounds 1,10,50,200] [--rest 60] \
//        [--entries 2000] [--json out.json]
//
// The window runs on an Xvfb of its own (no window manager), 1366×768.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const support = await import(pathToFileURL(path.join(repo, 'tests/e2e/support.mjs')).href);
const office = await import(pathToFileURL(path.join(repo, 'tests/e2e/office_support.mjs')).href);

const { values: opt } = parseArgs({
  options: {
    program: { type: 'string', default: path.join(repo, 'build-test/velmoranquist') },
    rounds: { type: 'string', default: '1,10,50,200' },
    rest: { type: 'string', default: '60' },
    entries: { type: 'string', default: '2000' },
    label: { type: 'string', default: '' },
    json: { type: 'string' },
  },
});
const COUNTS = opt.rounds.split(',').map(Number);
const REST_S = Number(opt.rest);

/** The private memory (MiB) of `pid` and of every process below it, by process. */
function treePrivate(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const tree = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of parent) {
      if (!tree.has(p) && tree.has(pp)) {
        tree.add(p);
        grew = true;
      }
    }
  }
  const out = {};
  for (const p of tree) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      const comm = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      out[comm] = Number(((out[comm] ?? 0) + (kib('Private_Clean') + kib('Private_Dirty')) / 1024).toFixed(1));
    } catch {
      /* gone */
    }
  }
  return out;
}

const pageScript = (folder) => `
  const text = (el) => (el?.textContent ?? '').replace(/\\s+/g, ' ').trim();
  const until = async (check, what) => {
    for (const end = Date.now() + 300000; ; ) {
      const v = check();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out on ' + what + ' at ' + location.pathname);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const invoke = window.__velmoranquist.invoke;
  const settings = await invoke('settings_get', {});
  await invoke('settings_save', { settings: { ...settings, sync_folder: ${JSON.stringify(folder)}, org_asked: true, onboarding_done: true } });
  await invoke('vault_unlock', { folder: ${JSON.stringify(folder)}, password: ${JSON.stringify(office.OFFICE_PASSWORD)}, remember: false });
  const PAGES = [
    ['Certificados', '/', async () => {
      const row = await until(() => document.querySelector('tr.cert-row td.holder-cell'), 'a certificate row');
      row.click();
      await until(() => document.querySelector('aside.cert-panel'), 'the panel');
    }],
    ['Notificaciones', '/notificaciones', () => until(() => document.querySelector('[data-testid="notif-header-line"]'), 'the header line')],
    ['Documentos', '/documentos', () => until(() => text(document.querySelector('main h1')).startsWith('Documentos'), 'the title')],
    ['Sincronización', '/sincronizacion', () => until(() => document.querySelector('[data-testid="sync-entries"] tbody tr:not(.window-spacer)'), 'the vault list')],
    ['Ajustes', '/ajustes', () => until(() => document.querySelector('[data-testid="watch-list"]'), 'the watch list')],
    ['Acerca de', '/acerca', () => until(() => document.querySelector('[data-testid="about-version"]'), 'the version')],
  ];
  const counts = ${JSON.stringify(COUNTS)};
  await window.__vqTestStep({ at: 0 });
  const started = performance.now();
  for (let round = 1; round <= counts[counts.length - 1]; round += 1) {
    for (const [link, where, ready] of PAGES) {
      (await until(() => [...document.querySelectorAll('aside a')].find((a) => text(a).startsWith(link)), 'the link ' + link)).click();
      await until(() => location.pathname === where, where);
      await ready();
      await frames();
    }
    if (counts.includes(round)) await window.__vqTestStep({ at: round, s: Math.round((performance.now() - started) / 1000) });
  }
  await window.__vqTestStep({ at: 'rest' });
  setTimeout(() => invoke('plugin:process|exit', { code: 0 }), 100);
  return 'done';
`;

const home = support.scratchHome();
const folder = path.join(home.home, 'share');
office.createVault(
  folder,
  Array.from({ length: Number(opt.entries) }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0')),
  { nifs: true },
);
const display = `:${500 + (process.pid % 300)}`;
const xvfb = spawn('Xvfb', [display, '-screen', '0', '1366x768x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
await new Promise((r) => setTimeout(r, 1500));
const script = path.join(home.home, 'page-script.js');
writeFileSync(script, pageScript(folder), { mode: 0o600 });
const env = { ...home.env, DISPLAY: display, NO_AT_BRIDGE: '1', VQ_TEST_PAGE_SCRIPT: script };
const child = spawn(opt.program, [], { env, stdio: ['pipe', 'ignore', 'pipe'] });
const figures = [];
try {
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stderr }).on('line', async (l) => {
      if (process.env.VQ_BENCH_VERBOSE) console.error(l);
      let m;
      if ((m = /^page-script-step (.*)$/.exec(l))) {
        const s = JSON.parse(m[1]);
        if (s.at === 'rest') await new Promise((r) => setTimeout(r, REST_S * 1000));
        const row = {
          label: opt.label,
          after: s.at === 'rest' ? `rest ${REST_S} s` : `${s.at} rounds`,
          s: s.s,
          ...treePrivate(child.pid),
        };
        figures.push(row);
        console.log(JSON.stringify(row));
        child.stdin.write('ok\n');
      } else if ((m = /^page-script-error (.*)$/.exec(l))) {
        reject(new Error(m[1]));
      } else if (/^page-script /.test(l)) {
        console.log(l);
        resolve();
      }
    });
    child.on('exit', resolve);
  });
} finally {
  child.kill('SIGTERM');
  xvfb.kill('SIGTERM');
  home.cleanup();
}
if (opt.json) writeFileSync(opt.json, JSON.stringify(figures, null, 2));
