// Memory over a day of page switches in the real window: the private memory
// (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup, bench/
// process_memory.mjs) of the window program and of every process it started
// (the web view's web, network and, where WebKit starts one, GPU process),
// each on its own, after 1, 10, 50 and 200 rounds of the six pages of the side
// bar, and again after a rest, beside one and a half times each process's
// figure after the first round; and the processor time each process used over
// the rounds and over the rest. On each page a round waits for what the page
// shows; on Certificados it opens a row's panel, on Notificaciones it waits
// for the pending ones, on Sincronización for the vault's windowed list. At
// each count the page script also says how many of the pages left before that
// round something still holds (each visit's heading element in a WeakRef).
//
// The office behind it: 40 certificates of people with long accented names
// installed, a vault of 2,040 entries (those 40 and 2,000 more, each with a
// NIF), and 13 notifications pending for 7 watched holders at the DEHú mock
// (velmoranquist-dehu-mock beside the program, or $VQ_DEHU_MOCK), checked once
// before the rounds. A page script (VQ_TEST_PAGE_SCRIPT, a build with
// VQ_TEST_HOOKS) opens the vault, checks the notifications, goes round the
// pages by clicking the side bar's links, and pauses at each count while the
// figures are taken.
//
//   dbus-run-session -- scripts/test-session node bench/page_rounds_memory.mjs \
//        --program build-test/velmoranquist [--rounds 1,10,50,200] [--rest 60] \
//        [--entries 2000] [--label after] [--json out.json] [--pages 'Sincronización,Acerca de'] \
//        [--calls vault_entries]
//
// --pages takes the rounds through only the pages named by their side-bar
// links (two at least, so that each visit leaves a page), to tell which
// page's visits the memory follows. --calls (which --pages then does not
// change) stays on «Acerca de» and makes each round one call of each command
// named: no page is left, so none is counted as held.
//
// The window runs on an Xvfb of its own (no window manager), 1366×768.
import { readFileSync, writeFileSync } from 'node:fs';
import { treeMemory } from './process_memory.mjs';
import { officeArgs, PENDING, officeSetUpScript, runWindow, setUpOffice } from './office_window.mjs';

const opt = officeArgs({
  rounds: { type: 'string', default: '1,10,50,200' },
  rest: { type: 'string', default: '60' },
  pages: { type: 'string', default: '' },
  calls: { type: 'string', default: '' },
});
const COUNTS = opt.rounds.split(',').map(Number);
const REST_S = Number(opt.rest);
// The pages a round goes through, by their side-bar links (all six when empty).
const ONLY_PAGES = opt.pages === '' ? [] : opt.pages.split(',');
// With --calls a round is one call of each command named, on «Acerca de»,
// with no page drawn: what the replies alone cost.
const CALLS = opt.calls === '' ? [] : opt.calls.split(',');
// The processes' own names (their comm, cut at 15 characters) as the tables say them.
const PROCESS_NAMES = {
  velmoranquist: 'program',
  WebKitWebProces: 'web',
  WebKitNetworkPr: 'network',
  WebKitGPUProces: 'GPU',
};
const loadAverage = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

const pageScript = (folder, watched) => `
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
  ${officeSetUpScript(folder, watched)}
  const pending = () => document.querySelectorAll('[data-testid="notif-item"]').length;
  const PAGES = [
    ['Certificados', '/', async () => {
      const row = await until(() => document.querySelector('tr.cert-row td.holder-cell'), 'a certificate row');
      row.click();
      await until(() => document.querySelector('aside.cert-panel'), 'the panel');
    }],
    ['Notificaciones', '/notificaciones', () => until(() => pending() === ${PENDING.reduce((a, b) => a + b)}, 'the pending notifications')],
    ['Documentos', '/documentos', () => until(() => text(document.querySelector('main h1')).startsWith('Documentos'), 'the title')],
    ['Sincronización', '/sincronizacion', () => until(() => document.querySelector('[data-testid="sync-entries"] tbody tr:not(.window-spacer)'), 'the vault list')],
    ['Ajustes', '/ajustes', () => until(() => document.querySelector('[data-testid="watch-list"]'), 'the watch list')],
    ['Acerca de', '/acerca', () => until(() => document.querySelector('[data-testid="about-version"]'), 'the version')],
  ];
  const only = ${JSON.stringify(ONLY_PAGES)};
  if (only.length) PAGES.splice(0, PAGES.length, ...PAGES.filter(([link]) => only.includes(link)));
  const calls = ${JSON.stringify(CALLS)};
  if (calls.length) {
    PAGES.splice(0, PAGES.length, ['Acerca de', '/acerca', async () => {
      for (const cmd of calls) await invoke(cmd, {});
    }]);
  }
  const counts = ${JSON.stringify(COUNTS)};
  // The certificates page, drawn before the settings above were saved, is
  // left once so that the rounds meet it as the office does.
  const go = async (link, where) => {
    (await until(() => [...document.querySelectorAll('aside a')].find((a) => text(a).startsWith(link)), 'the link ' + link)).click();
    await until(() => location.pathname === where, where);
  };
  await go('Acerca de', '/acerca');
  // The pages left more than a round ago that something still holds (their
  // heading's element not yet collected), and the elements of the page now.
  const visited = [];
  const held = (round) => {
    const left = visited.filter((v, i) => v.round < round && i < visited.length - 1);
    return {
      held: left.filter((v) => v.page.deref() !== undefined).length,
      left: left.length,
      elements: document.getElementsByTagName('*').length,
    };
  };
  await window.__vqTestStep({ at: 0 });
  const started = performance.now();
  for (let round = 1; round <= counts[counts.length - 1]; round += 1) {
    for (const [link, where, ready] of PAGES) {
      await go(link, where);
      await ready();
      await frames();
      if (!calls.length) visited.push({ round, page: new WeakRef(document.querySelector('main h1')) });
    }
    if (counts.includes(round)) {
      await window.__vqTestStep({ at: round, s: Math.round((performance.now() - started) / 1000), ...held(round) });
    }
  }
  await new Promise((r) => setTimeout(r, ${REST_S * 1000}));
  await window.__vqTestStep({ at: 'rest', ...held(counts[counts.length - 1] + 1) });
  setTimeout(() => invoke('plugin:process|exit', { code: 0 }), 100);
  return 'done';
`;

// ---- The office and the window ----------------------------------------------------

const o = await setUpOffice({ program: opt.program, entries: Number(opt.entries) });
const figures = [];
try {
  await runWindow({
    program: opt.program,
    office: o,
    script: pageScript(o.folder, o.watched),
    onStep: (s, { child }) => {
      const row = {
        label: opt.label,
        after: s.at === 'rest' ? `rest ${REST_S} s` : `${s.at} rounds`,
        s: s.s,
        held: s.held,
        left: s.left,
        elements: s.elements,
        load: loadAverage(),
        processes: treeMemory(child.pid),
      };
      figures.push(row);
      console.log(JSON.stringify(row));
    },
  });
} finally {
  o.cleanup();
}
if (opt.json) writeFileSync(opt.json, JSON.stringify(figures, null, 2));

// Each process's private memory (and its written part) at each count beside
// its bound: one and a half times its figure after the first round.
const first = figures.find((f) => f.after === '1 rounds');
const names = [...new Set(figures.flatMap((f) => f.processes.map((p) => p.name)))];
for (const [field, title] of [
  ['private', 'private memory (Private_Clean + Private_Dirty)'],
  ['dirty', 'its written part (Private_Dirty)'],
]) {
  const cell = (f, name) => f.processes.find((p) => p.name === name)?.[field];
  console.log(`\n${title}, MiB${opt.label ? ` (${opt.label})` : ''}`);
  console.log(['process', ...figures.map((f) => f.after), 'bound 1.5 × round 1', 'within'].join(' | '));
  for (const name of names) {
    const bound = first && cell(first, name) !== undefined ? Number((1.5 * cell(first, name)).toFixed(1)) : undefined;
    const later = figures.filter((f) => f.after !== '0 rounds' && f.after !== '1 rounds');
    const within = bound === undefined ? '' : later.every((f) => (cell(f, name) ?? 0) <= bound) ? 'yes' : 'NO';
    const label = PROCESS_NAMES[name.replace(/#\d+$/, '')] ?? name;
    console.log([label, ...figures.map((f) => cell(f, name) ?? '—'), bound ?? '—', within].join(' | '));
  }
}
console.log(
  `pages left and still held: ${figures
    .filter((f) => f.left)
    .map((f) => `${f.after} ${f.held} of ${f.left}`)
    .join(', ')}; elements in the page: ${figures.map((f) => f.elements).join(' / ')}`,
);
// The processor time each process used over the rounds and over the rest,
// the rest's also as a share of one processor.
{
  const at = (after) => figures.find((f) => f.after === after);
  const [start, end, rested] = [at('0 rounds'), at(`${COUNTS[COUNTS.length - 1]} rounds`), at(`rest ${REST_S} s`)];
  const used = (from, to, name) => {
    const a = from?.processes.find((p) => p.name === name)?.cpu;
    const b = to?.processes.find((p) => p.name === name)?.cpu;
    return a === undefined || b === undefined ? undefined : Number((b - a).toFixed(2));
  };
  console.log(
    `processor seconds over the rounds / over the rest (share of one processor): ${names
      .map((name) => {
        const rest = used(end, rested, name);
        const share = rest === undefined || !REST_S ? '—' : `${((100 * rest) / REST_S).toFixed(1)} %`;
        return `${PROCESS_NAMES[name.replace(/#\d+$/, '')] ?? name} ${used(start, end, name) ?? '—'} / ${rest ?? '—'} (${share})`;
      })
      .join(', ')}`,
  );
}
console.log(
  `seconds for the rounds: ${figures
    .filter((f) => f.s !== undefined)
    .map((f) => `${f.after} ${f.s}`)
    .join(', ')}; load average: ${figures.map((f) => f.load).join(' / ')}`,
);
