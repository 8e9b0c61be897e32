// Memory over a working day: the proportional set size (PSS, from
// /proc/PID/smaps_rollup) of the window program and of every process it
// started (the web view's), summed, after the vault is open and again after
// 40 certificate lists of a vault of 2,000 and of 20,000 entries. The lists
// are sent by the page itself, through the window's own command channel: a
// page script (VQ_TEST_PAGE_SCRIPT, a build with VQ_TEST_HOOKS) unlocks the
// vault, pauses at a step while the figure is taken, runs the lists one after
// another, pauses again and ends the program. The same lists through the test
// harness (POST /__invoke), with the harness's own PSS, are measured beside it.
//
//   dbus-run-session -- scripts/test-session node bench/window_memory.mjs \
//        --program build-rel/velmoranquist --harness build-rel/velmoranquist-harness \
//        [--sizes 2000,20000] [--lists 40] [--label after] [--json out.json]
//
// The program must be built with -DVQ_TEST_HOOKS=ON (Release builds leave the
// page script out otherwise); the window runs on an Xvfb of its own. Any
// variable of the environment (MALLOC_ARENA_MAX, say) reaches both programs.
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const support = await import(pathToFileURL(path.join(repo, 'tests/e2e/support.mjs')).href);
const office = await import(pathToFileURL(path.join(repo, 'tests/e2e/office_support.mjs')).href);
const { treeMemory } = await import(pathToFileURL(path.join(repo, 'bench/process_memory.mjs')).href);

const { values: opt } = parseArgs({
  options: {
    program: { type: 'string', default: path.join(repo, 'build-rel/velmoranquist') },
    harness: { type: 'string', default: path.join(repo, 'build-rel/velmoranquist-harness') },
    sizes: { type: 'string', default: '2000,20000' },
    lists: { type: 'string', default: '40' },
    only: { type: 'string', default: 'window,harness' },
    label: { type: 'string', default: '' },
    json: { type: 'string' },
  },
});
const LISTS = Number(opt.lists);
const sizes = opt.sizes.split(',').map(Number);

/** The PSS of `pid` and every process below it, in MiB, and how many processes that was. */
function treePss(pid) {
  const rows = treeMemory(pid);
  return {
    mib: rows.reduce((sum, r) => sum + r.pss, 0),
    processes: rows.length,
    parts: rows.map((r) => `${r.name} ${r.pss.toFixed(0)}`).join(', '),
  };
}

const fingerprints = (n) => Array.from({ length: n }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0'));

function officeOf(n) {
  const home = support.scratchHome();
  const folder = path.join(home.home, 'share');
  office.createVault(folder, fingerprints(n));
  return { home, folder };
}

/** The window program on an Xvfb of its own; the figures at the page script's two steps. */
async function measureWindow(n) {
  const { home, folder } = officeOf(n);
  const display = `:${200 + (process.pid % 300)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 1500));
  const script = path.join(home.home, 'page-script.js');
  writeFileSync(
    script,
    `
    const call = (cmd, args = {}) => window.__velmoranquist.invoke(cmd, args);
    const step = (v) => window.__vqTestStep(v);
    await call('vault_unlock', { folder: ${JSON.stringify(folder)}, password: ${JSON.stringify(office.OFFICE_PASSWORD)}, remember: false });
    const first = await call('certificates_list');
    await step({ at: 'start', rows: first.certificates?.length });
    const started = performance.now();
    for (let i = 0; i < ${LISTS}; i += 1) await call('certificates_list');
    const ms = performance.now() - started;
    await step({ at: 'end', ms });
    setTimeout(() => call('plugin:process|exit', { code: 0 }), 100);
    return { ms };
    `,
    { mode: 0o600 },
  );
  const env = { ...home.env, DISPLAY: display, NO_AT_BRIDGE: '1', VQ_TEST_PAGE_SCRIPT: script };
  const child = spawn(opt.program, [], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  const figures = {};
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the window did not finish in 20 minutes')), 20 * 60 * 1000);
    createInterface({ input: child.stderr }).on('line', (l) => {
      let m;
      if ((m = /^page-script-step (.*)$/.exec(l))) {
        const s = JSON.parse(m[1]);
        figures[s.at] = { ...treePss(child.pid), ...s };
        child.stdin.write('ok\n');
      } else if ((m = /^page-script-error (.*)$/.exec(l))) {
        clearTimeout(timer);
        reject(new Error(m[1]));
      } else if (/^page-script /.test(l)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  try {
    await done;
  } finally {
    child.kill('SIGTERM');
    xvfb.kill('SIGTERM');
    home.cleanup();
  }
  return figures;
}

/** The same day through the harness: its own PSS before and after the lists. */
async function measureHarness(n) {
  const { home, folder } = officeOf(n);
  const pc = await office.startPc({ home, harness: opt.harness });
  try {
    await pc.ok('vault_unlock', { folder, password: office.OFFICE_PASSWORD, remember: false });
    const first = await pc.ok('certificates_list');
    const start = { ...treePss(pc.harness.child.pid), rows: first.certificates?.length };
    const started = performance.now();
    for (let i = 0; i < LISTS; i += 1) await pc.ok('certificates_list');
    const ms = performance.now() - started;
    return { start, end: { ...treePss(pc.harness.child.pid), ms } };
  } finally {
    await pc.stop();
    home.cleanup();
  }
}

if (!existsSync(opt.program) || !existsSync(opt.harness)) throw new Error('build the program and the harness first');
const results = [];
for (const n of sizes) {
  for (const kind of opt.only.split(',')) {
    const f = kind === 'window' ? await measureWindow(n) : await measureHarness(n);
    const row = {
      label: opt.label,
      kind,
      entries: n,
      lists: LISTS,
      start_mib: Number(f.start?.mib.toFixed(1)),
      end_mib: Number(f.end?.mib.toFixed(1)),
      processes: f.end?.processes,
      lists_s: Number(((f.end?.ms ?? 0) / 1000).toFixed(1)),
      end_parts: f.end?.parts,
    };
    results.push(row);
    console.log(JSON.stringify(row));
  }
}
if (opt.json) writeFileSync(opt.json, JSON.stringify(results, null, 2));
