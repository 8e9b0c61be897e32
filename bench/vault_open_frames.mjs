// Opening a vault of 2,000 entries on Sincronización in the real window: the
// longest time without a frame from the click on «Abrir» until a second after
// the vault's list is in the page, the time to that list, the rows the page
// drew, and whether the empty-state text showed on the way. A page script
// (VQ_TEST_PAGE_SCRIPT, a build with VQ_TEST_HOOKS) points the settings at
// the vault, goes to the page, types the password with «Recordar» unticked,
// counts the frames (requestAnimationFrame) and presses «Abrir».
//
//   node bench/vault_open_frames.mjs --program build-test/velmoranquist \
//        [--before OTHER-PROGRAM] [--runs 3] [--entries 2000] [--json out.json]
//
// With --before, the runs of both programs alternate. The window runs on an
// Xvfb of its own (no window manager) with no session bus.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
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
    before: { type: 'string' },
    runs: { type: 'string', default: '3' },
    entries: { type: 'string', default: '2000' },
    json: { type: 'string' },
  },
});
const XTOOL = path.join(path.dirname(opt.program), 'velmoranquist-xtool');

// The page script: its result is one run's figures.
const pageScript = (folder) => `
  const text = (el) => (el?.textContent ?? '').replace(/\\s+/g, ' ').trim();
  const until = async (check) => {
    for (const end = Date.now() + 300000; ; ) {
      const v = check();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out on ' + location.pathname + ': ' + text(document.querySelector('main')).slice(0, 300));
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const invoke = window.__velmoranquist.invoke;
  const settings = await invoke('settings_get', {});
  await invoke('settings_save', { settings: { ...settings, sync_folder: ${JSON.stringify(folder)}, org_asked: true, onboarding_done: true } });
  [...document.querySelectorAll('aside a')].find((a) => text(a) === 'Sincronización').click();
  const field = (name) => {
    const l = [...document.querySelectorAll('label')].find((l) => text(l) === name);
    return l ? (l.querySelector('input') ?? (l.htmlFor ? document.getElementById(l.htmlFor) : null)) : null;
  };
  const password = await until(() => field('Contraseña de la organización'));
  const remember = field('Recordar la contraseña en este equipo');
  if (remember?.checked) remember.click();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(password, ${JSON.stringify(office.OFFICE_PASSWORD)});
  password.dispatchEvent(new Event('input', { bubbles: true }));
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const frames = [];
  let counting = true;
  const frame = (t) => {
    frames.push(t);
    if (counting) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const t0 = performance.now();
  let emptyText = false;
  [...document.querySelectorAll('button')].find((b) => text(b) === 'Abrir').click();
  await until(() => {
    emptyText ||= document.body.innerText.includes('Todavía no hay certificados en la bóveda');
    return document.querySelector('[data-testid="sync-entries"] tbody tr');
  });
  const listMs = performance.now() - t0;
  await new Promise((r) => setTimeout(r, 1000));
  counting = false;
  let gap = 0;
  let previous = t0;
  for (const t of frames.filter((t) => t >= t0)) {
    gap = Math.max(gap, t - previous);
    previous = t;
  }
  return {
    longestGapMs: Math.round(gap),
    listMs: Math.round(listMs),
    rowsDrawn: document.querySelectorAll('[data-testid="sync-entries"] tbody tr:not(.window-spacer)').length,
    emptyText,
  };
`;

async function once(program, folder, display) {
  const s = support.scratchHome();
  try {
    const script = path.join(s.home, 'page-script.js');
    writeFileSync(script, pageScript(folder), { mode: 0o600 });
    const env = {
      ...s.env,
      ...display,
      NO_AT_BRIDGE: '1',
      VQ_TEST_PAGE_SCRIPT: script,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(s.home, 'sin-bus')}`,
    };
    const child = spawn(program, [], { env, stdio: ['pipe', 'ignore', 'pipe'] });
    const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
    let result = null;
    createInterface({ input: child.stderr }).on('line', (l) => {
      let m;
      if ((m = /^page-script (.*)$/.exec(l))) result = JSON.parse(m[1]);
      else if ((m = /^page-script-error (.*)$/.exec(l))) result = { error: m[1] };
    });
    await support.until(() => result ?? (child.exitCode ?? child.signalCode) !== null, {
      timeout: 600000,
      what: 'the page script',
    });
    child.kill('SIGTERM');
    await exit;
    if (!result || result.error) throw new Error(`${program}: ${result?.error ?? 'ended early'}`);
    return result;
  } finally {
    s.cleanup();
  }
}

const vault = support.scratchHome();
const folder = path.join(vault.home, 'boveda');
mkdirSync(folder);
office.createVault(
  folder,
  Array.from({ length: Number(opt.entries) }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0')),
);
const hold = spawn(
  'xvfb-run',
  ['-a', '-n', String(600 + (process.pid % 100)), '-s', '-screen 0 1600x1000x24 -nolisten tcp', XTOOL, 'hold'],
  { stdio: ['pipe', 'pipe', 'inherit'] },
);
const [DISPLAY, XAUTHORITY] = await support.firstLines(hold.stdout, 2);
const programs = [{ label: 'program', path: opt.program, runs: [] }];
if (opt.before) programs.push({ label: 'before', path: opt.before, runs: [] });
try {
  for (let round = 0; round < Number(opt.runs); round++) {
    const order = round % 2 ? [...programs].reverse() : programs;
    for (const p of order) p.runs.push(await once(p.path, folder, { DISPLAY, XAUTHORITY }));
  }
} finally {
  hold.stdin.end();
  vault.cleanup();
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (const p of programs) {
  const gaps = p.runs.map((r) => r.longestGapMs);
  const lists = p.runs.map((r) => r.listMs);
  console.log(
    `${p.label}: longest frame gap ${median(gaps)} ms (${gaps.join(', ')}), list in the page ${median(lists)} ms ` +
      `(${lists.join(', ')}), rows drawn ${p.runs[0].rowsDrawn}, empty-state text ${p.runs.some((r) => r.emptyText) ? 'shown' : 'never shown'}`,
  );
}
if (opt.json) writeFileSync(opt.json, JSON.stringify(programs, null, 2) + '\n');
