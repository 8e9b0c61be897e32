// Typing in the real window with an office's data, and the frames over
// rounds of the pages. The office of bench/office_window.mjs (40 certificates
// in the user's store, a vault of those and --entries more, 13 notifications
// pending); the window program under an Xvfb of its own, 1366×768.
//
// Typing: each key is a real key press on the X server (xdotool), sent only
// once the page is quiet after the key before; its figure is the time from
// the press to the frame painted after the page's last change in answer to
// it (every change until the page has been quiet for 300 ms; "painted" is a
// message posted from that frame's requestAnimationFrame callback). The
// fields: the Certificados search (the yardstick), and in Ajustes «Persona de
// contacto», the client form's «NIF o CIF» and the watch list's search, each
// typed and then emptied key by key.
//
// Rounds: the six pages of the side bar by clicks on its links (a row's panel
// opened and closed on Certificados), each visit waiting for what the page
// shows. For every visit: the click to the frame painted once the page shows
// it, the longest time without a frame from the click until 300 ms after
// that, and the time a pause of the page script takes (a message to the
// program and its answer handed back to the page, as a task of the page):
// what a click or a key waits for behind the page's own work. Certificados'
// opening apart: the click to the frame that paints its first rows, and the
// longest time without a frame until then (its row is clicked after it).
//
//   dbus-run-session -- scripts/test-session node bench/page_typing_frames.mjs \
//        --program build-test/velmoranquist [--entries 2000] [--rounds 40] \
//        [--label after] [--json out.json]
//
// After the rounds the fields are typed in once more.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { officeArgs, officeSetUpScript, runWindow, setUpOffice, PENDING } from './office_window.mjs';

const opt = officeArgs({
  rounds: { type: 'string', default: '40' },
  fields: { type: 'string', default: '' },
  repeat: { type: 'string', default: '1' },
});
const ROUNDS = Number(opt.rounds);
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

// The fields typed in: the page, how the field is found, the keys (xdotool's names).
const back = (n) => Array.from({ length: n }, () => 'BackSpace');
const FIELDS = [
  {
    name: 'Certificados search',
    link: 'Certificados',
    where: '/',
    loaded: 'tr.cert-row',
    find: 'input[data-page-search]',
    keys: ['r', 'u', 'i', 'z', ...back(4)],
  },
  {
    name: 'Persona de contacto',
    link: 'Ajustes',
    where: '/ajustes',
    loaded: '[data-testid="watch-list"]',
    label: 'Persona de contacto',
    keys: ['m', 'a', 'r', 't', 'a', ...back(5)],
  },
  {
    name: 'NIF o CIF',
    link: 'Ajustes',
    where: '/ajustes',
    loaded: '[data-testid="watch-list"]',
    find: 'input[placeholder="NIF o CIF"]',
    keys: ['b', '1', '2', '3', '4', ...back(5)],
  },
  {
    name: 'watch list search',
    link: 'Ajustes',
    where: '/ajustes',
    loaded: '[data-testid="watch-list"]',
    find: 'input[aria-label="Buscar certificado"]',
    keys: ['r', 'u', 'i', 'z', ...back(4)],
  },
];

const ONLY_FIELDS = opt.fields === '' ? [] : opt.fields.split(',');
const TYPED = FIELDS.filter((f) => ONLY_FIELDS.length === 0 || ONLY_FIELDS.includes(f.name)).map((f) => ({
  ...f,
  keys: Array.from({ length: Number(opt.repeat) }, () => f.keys).flat(),
}));

const pageScript = (folder, watched) => `
  const text = (el) => (el?.textContent ?? '').replace(/\\s+/g, ' ').trim();
  const until = async (check, what, ms = 300000) => {
    for (const end = Date.now() + ms; ; ) {
      const v = check();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out on ' + what + ' at ' + location.pathname);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  ${officeSetUpScript(folder, watched)}
  const epoch = () => performance.timeOrigin + performance.now();
  // The page's uncaught errors, which its own listeners report.
  const errors = [];
  window.addEventListener('error', (e) => errors.push(location.pathname + ' ' + String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push(location.pathname + ' ' + String(e.reason?.stack ?? e.reason)));

  // Every frame: when its callback ran and when the message it posted came
  // (the frame painted).
  const frames = [];
  const channel = new MessageChannel();
  let framePending = null;
  channel.port1.onmessage = () => {
    if (framePending) frames.push({ start: framePending, painted: epoch() });
    framePending = null;
  };
  const onFrame = () => {
    framePending = epoch();
    channel.port2.postMessage(0);
    requestAnimationFrame(onFrame);
  };
  requestAnimationFrame(onFrame);
  const paintedAfter = (t) => frames.find((f) => f.start >= t)?.painted;
  const longestGap = (from, to) => {
    let gap = 0;
    let previous = from;
    for (const f of frames) {
      if (f.start < from) continue;
      if (f.start > to) break;
      gap = Math.max(gap, f.start - previous);
      previous = f.start;
    }
    return Math.max(gap, to - previous);
  };
  const trimFrames = () => frames.splice(0, Math.max(0, frames.length - 10));

  // The page's last change: any change of the document, and every input event.
  let lastChange = 0;
  new MutationObserver(() => (lastChange = epoch())).observe(document.body, {
    subtree: true, childList: true, attributes: true, characterData: true,
  });
  let inputs = 0;
  document.addEventListener('input', () => { inputs += 1; lastChange = epoch(); }, true);
  const quiet = async (ms) => {
    await until(() => epoch() - lastChange >= ms && paintedAfter(lastChange), 'a quiet page', 600000);
  };

  const go = async (link, where) => {
    (await until(() => [...document.querySelectorAll('aside a')].find((a) => text(a).startsWith(link)), 'the link ' + link)).click();
    await until(() => location.pathname === where, where);
  };
  const field = (f) => f.label
    ? [...document.querySelectorAll('label')].find((l) => text(l.querySelector('span')) === f.label)?.querySelector('input')
    : document.querySelector(f.find);

  const typing = async (phase) => {
    const out = [];
    for (const f of ${JSON.stringify(TYPED)}) {
      if (location.pathname !== f.where) await go(f.link, f.where);
      // Typed once the page has loaded what it shows.
      await until(() => field(f) && document.querySelector(f.loaded), f.name);
      await quiet(500);
      const input = await until(() => {
        const el = field(f);
        return el?.isConnected && el.getClientRects().length > 0 ? el : null;
      }, f.name + ' shown');
      input.scrollIntoView({ block: 'center' });
      await quiet(300);
      // A click on the field, as the user gives it the focus; again should
      // the page have moved under the pointer meanwhile.
      for (let tries = 1; document.activeElement !== input; tries += 1) {
        if (tries > 5) throw new Error('no focus in ' + f.name);
        const r = input.getBoundingClientRect();
        await window.__vqTestStep({ click: [Math.round(r.x + 8), Math.round(r.y + r.height / 2)] });
        await until(() => document.activeElement === input, 'the focus in ' + f.name, 3000).catch(() => null);
      }
      await quiet(300);
      const keys = [];
      for (const key of f.keys) {
        const before = inputs;
        const sent = Number(await window.__vqTestStep({ key, field: f.name, previous: keys[keys.length - 1] }));
        const got = await until(() => inputs > before, 'the key ' + key + ' in ' + f.name, 600000).then(() => true);
        await quiet(300);
        keys.push(Math.round(paintedAfter(lastChange) - sent));
        trimFrames();
      }
      out.push({ phase, field: f.name, keys, value: input.value });
      input.blur();
    }
    return out;
  };

  const PAGES = [
    ['Certificados', '/', async (clicked) => {
      const row = await until(() => document.querySelector('tr.cert-row td.holder-cell'), 'a certificate row');
      // The opening ends with the frame that paints the first rows; the
      // panel is opened after it, as the user clicks a row seen.
      const seen = epoch();
      await until(() => paintedAfter(seen), 'the rows painted');
      const rowsFrame = frames.find((f) => f.start >= seen);
      const opening = { openMs: Math.round(rowsFrame.painted - clicked), openGapMs: Math.round(longestGap(clicked, rowsFrame.start)) };
      row.click();
      await until(() => document.querySelector('aside.cert-panel'), 'the panel');
      return opening;
    }],
    ['Notificaciones', '/notificaciones', () => until(() => document.querySelectorAll('[data-testid="notif-item"]').length === ${PENDING.reduce((a, b) => a + b)}, 'the pending notifications')],
    ['Documentos', '/documentos', () => until(() => text(document.querySelector('main h1')).startsWith('Documentos'), 'the title')],
    ['Sincronización', '/sincronizacion', () => until(() => document.querySelector('[data-testid="sync-entries"] tbody tr:not(.window-spacer)'), 'the vault list')],
    ['Ajustes', '/ajustes', () => until(() => document.querySelector('[data-testid="watch-list"]'), 'the watch list')],
    ['Acerca de', '/acerca', () => until(() => document.querySelector('[data-testid="about-version"]'), 'the version')],
  ];

  const results = { typing: await typing('before the rounds'), visits: [] };
  await go('Acerca de', '/acerca');
  await quiet(500);
  for (let round = 1; round <= ${ROUNDS}; round += 1) {
    for (const [link, where, ready] of PAGES) {
      const clicked = epoch();
      await go(link, where);
      const opening = (await ready(clicked)) ?? {};
      const shown = epoch();
      await sleep(300);
      const t0 = epoch();
      await window.__vqTestStep({ probe: link });
      const step = epoch() - t0;
      await until(() => paintedAfter(shown), 'a frame');
      results.visits.push({
        round,
        page: link,
        shownMs: Math.round(paintedAfter(shown) - clicked),
        gapMs: Math.round(longestGap(clicked, t0)),
        stepMs: Math.round(step),
        ...opening,
      });
      trimFrames();
    }
    if (round === 1 || round % 10 === 0) await window.__vqTestStep({ round });
  }
  if (${ROUNDS} > 0) results.typing.push(...(await typing('after the rounds')));
  results.errors = Object.entries(
    errors.reduce((count, e) => ({ ...count, [e]: (count[e] ?? 0) + 1 }), {}),
  ).map(([e, n]) => n + ' × ' + e);
  setTimeout(() => invoke('plugin:process|exit', { code: 0 }), 100);
  return results;
`;

const o = await setUpOffice({ program: opt.program, entries: Number(opt.entries) });
let windowId = null;
const xdotool = (env, ...args) => {
  const r = spawnSync('xdotool', args, { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
};
let result;
const loads = [loadAverage()];
try {
  result = await runWindow({
    program: opt.program,
    office: o,
    script: pageScript(o.folder, o.watched),
    onStep: (s, { env }) => {
      if (s.click || s.key) windowId ??= xdotool(env, 'search', '--sync', '--name', '^Velmoranquist$').split('\n')[0];
      if (s.click) {
        xdotool(env, 'mousemove', '--window', windowId, ...s.click.map(String), 'click', '1');
        return 'ok';
      }
      if (s.key) {
        if (process.env.VQ_BENCH_VERBOSE) console.error(`${s.field}: ${s.key} (key before: ${s.previous ?? '—'} ms)`);
        xdotool(env, 'windowfocus', '--sync', windowId);
        const sent = Date.now();
        xdotool(env, 'key', s.key);
        return String(sent);
      }
      if (s.round) {
        loads.push(loadAverage());
        console.error(`round ${s.round}, load ${loadAverage()}`);
      }
      return 'ok';
    },
  });
} finally {
  o.cleanup();
}
loads.push(loadAverage());
if (!result) throw new Error('the page script gave no result');
const figures = { label: opt.label, entries: Number(opt.entries), rounds: ROUNDS, loads, ...result };
if (opt.json) writeFileSync(opt.json, JSON.stringify(figures, null, 2));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);
console.log(`\nper key, ms (${opt.label ? `${opt.label}, ` : ''}${Number(opt.entries) + 40} certificates)`);
console.log('phase | field | median | slowest | keys');
for (const t of figures.typing)
  console.log(`${t.phase} | ${t.field} | ${median(t.keys)} | ${max(t.keys)} | ${t.keys.join(' ')}`);
if (figures.visits.length) {
  console.log('\nrounds | page | shown, slowest | longest frame gap | pause answered, slowest');
  for (let from = 1; from <= ROUNDS; from += 10) {
    const to = Math.min(ROUNDS, from + 9);
    for (const page of [...new Set(figures.visits.map((v) => v.page))]) {
      const vs = figures.visits.filter((v) => v.page === page && v.round >= from && v.round <= to);
      console.log(
        `${from}–${to} | ${page} | ${max(vs.map((v) => v.shownMs))} | ${max(vs.map((v) => v.gapMs))} | ${max(vs.map((v) => v.stepMs))}`,
      );
    }
  }
  // Certificados' opening alone: the click to the frame that paints the first rows.
  console.log(
    '\nrounds | Certificados opened (rows painted), slowest | longest frame gap in the opening: median, slowest | gaps over 100 ms',
  );
  for (let from = 1; from <= ROUNDS; from += 10) {
    const to = Math.min(ROUNDS, from + 9);
    const vs = figures.visits.filter((v) => v.page === 'Certificados' && v.round >= from && v.round <= to);
    const gaps = vs.map((v) => v.openGapMs);
    console.log(
      `${from}–${to} | ${max(vs.map((v) => v.openMs))} | ${median(gaps)}, ${max(gaps)} | ${gaps.filter((g) => g > 100).length} of ${gaps.length}`,
    );
  }
}
console.log(`load average: ${loads.join(' / ')}`);
if (figures.errors?.length) console.log(`the page's uncaught errors: ${figures.errors.join(' | ')}`);
