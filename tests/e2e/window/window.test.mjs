// The real program under a virtual X server: it starts with a fresh HOME,
// creates its database, shows the entry page with the version, and leaves no panic log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { scratchHome, APP_ID, TESTS_DIR, firstLines, smallDataFolder, until } from '../support.mjs';
import { createVault, OFFICE_PASSWORD } from '../office_support.mjs';

const XTOOL = path.join(path.dirname(process.env.VQ_PROGRAM ?? ''), 'velmoranquist-xtool');
// The screenshot of the text menu.
const SHOTS = path.join(path.dirname(process.env.VQ_PROGRAM ?? ''), 'window-screenshots', 'window');

test('the window opens on the entry page', async () => {
  const s = scratchHome();
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', process.env.VQ_PROGRAM], {
    env: { ...s.env, VQ_STARTUP_REPORT: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  try {
    const report = await new Promise((resolve, reject) => {
      let err = '';
      const timer = setTimeout(() => reject(new Error(`no start-up report: ${err}`)), 60000);
      child.stderr.on('data', (d) => {
        err += d;
        const m = /^startup-report (.*)$/m.exec(err);
        if (m) {
          clearTimeout(timer);
          resolve(JSON.parse(m[1]));
        }
      });
      child.on('exit', (code) => reject(new Error(`the program ended (${code}): ${err}`)));
    });
    assert.equal(report.title, 'Velmoranquist');
    assert.match(report.text, /Versión 0\.1\.48/);
    const data = path.join(s.home, '.local/share', APP_ID);
    assert.ok(statSync(path.join(data, 'velmoranquist.sqlite')).size > 0, 'the database was created');
    assert.ok(!existsSync(path.join(s.home, '.local/state', APP_ID, 'velmoranquist-panic.log')), 'no panic log');
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await new Promise((r) => setTimeout(r, 300));
    s.cleanup();
  }
});

test('links and the history move between pages on the program’s own scheme, under its content-security policy', async () => {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  writeFileSync(
    script,
    `
    const wait = async (what) => {
      for (let i = 0; i < 400 && !what(); i += 1) await new Promise((r) => setTimeout(r, 25));
    };
    const h1 = () => document.querySelector('main h1')?.textContent;
    const out = {};
    await wait(() => h1() === 'Certificados');
    document.querySelector('aside a[href="/acerca"]').click();
    await wait(() => h1() === 'Acerca de Velmoranquist');
    out.link = { href: location.href, h1: h1(), active: document.querySelector('aside a[aria-current=page]')?.textContent };
    history.back();
    await wait(() => h1() === 'Certificados');
    out.back = { href: location.href, h1: h1() };
    // The scheme's content-security policy: a script and a connection of another origin are refused.
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective + ' ' + e.blockedURI));
    document.head.append(Object.assign(document.createElement('script'), { src: 'https://127.0.0.1:9/x.js' }));
    const sent = await fetch('https://127.0.0.1:9/respuestas', { method: 'POST', body: 'x' }).then(() => 'sent', (e) => e.name);
    await wait(() => refused.length >= 2);
    out.policy = { refused: refused.sort(), sent };
    setTimeout(() => window.__velmoranquist.invoke('plugin:process|exit', { code: 0 }), 100);
    return out;
    `,
    { mode: 0o600 },
  );
  const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', process.env.VQ_PROGRAM], {
    env: { ...s.env, VQ_TEST_PAGE_SCRIPT: script, NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  try {
    const result = await new Promise((resolve, reject) => {
      let err = '';
      const timer = setTimeout(() => reject(new Error(`no page-script result: ${err}`)), 60000);
      child.stderr.on('data', (d) => {
        err += d;
        const m = /^page-script(-error)? (.*)$/m.exec(err);
        if (m) {
          clearTimeout(timer);
          if (m[1]) reject(new Error(m[2]));
          else resolve(JSON.parse(m[2]));
        }
      });
    });
    assert.deepEqual(result, {
      link: { href: 'velmoranquist://localhost/acerca', h1: 'Acerca de Velmoranquist', active: 'Acerca de' },
      back: { href: 'velmoranquist://localhost/', h1: 'Certificados' },
      policy: {
        refused: ['connect-src https://127.0.0.1:9/respuestas', 'script-src-elem https://127.0.0.1:9/x.js'],
        sent: 'TypeError',
      },
    });
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      /* already gone */
    }
    await new Promise((r) => setTimeout(r, 300));
    s.cleanup();
  }
});

// A virtual X server of its own (no window manager), kept while `body` runs.
async function withDisplay(body) {
  const from = String(500 + (process.pid % 150));
  const hold = spawn('xvfb-run', ['-a', '-n', from, '-s', '-screen 0 1600x1000x24 -nolisten tcp', XTOOL, 'hold'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  try {
    const [display, xauthority] = await firstLines(hold.stdout, 2);
    return await body({ DISPLAY: display, XAUTHORITY: xauthority });
  } finally {
    hold.stdin.end();
  }
}

const xrun = (x, cmd, args) => {
  const r = spawnSync(cmd, args.map(String), { env: { ...process.env, ...x }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout;
};
const windowOf = (x) => {
  const r = spawnSync(XTOOL, ['geometry', 'Velmoranquist'], { env: { ...process.env, ...x }, encoding: 'utf8' });
  return r.status === 0 && r.stdout.trim() ? JSON.parse(r.stdout) : null;
};

/**
 * The program in `s` on display `x`: its exit, how it ended (its exit code or
 * the signal that ended it; null while it runs), its standard error so far,
 * and its page-script steps.
 */
function startProgram(s, x, { script, onStep = () => 'ok' } = {}) {
  const env = { ...s.env, ...x, NO_AT_BRIDGE: '1', ...(script ? { VQ_TEST_PAGE_SCRIPT: script } : {}) };
  const child = spawn(process.env.VQ_PROGRAM, [], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  let result;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  createInterface({ input: child.stderr }).on('line', async (l) => {
    err += l + '\n';
    let m;
    if ((m = /^page-script-step (.*)$/.exec(l))) child.stdin.write(`${await onStep(JSON.parse(m[1]))}\n`);
    else if ((m = /^page-script (.*)$/.exec(l))) result = JSON.parse(m[1]);
    else if ((m = /^page-script-error (.*)$/.exec(l))) result = { error: m[1] };
  });
  return { child, exit, ended: () => child.exitCode ?? child.signalCode, stderr: () => err, result: () => result };
}

/**
 * Runs the program in `s` on display `x` with the page script `script` until
 * the script answers or the program ends, then ends it: the script's result,
 * or { ended } with the exit code or the signal (SIGTRAP, SIGSEGV) that ended
 * the program first, and whether it was still running then.
 */
async function pageScriptOutcome(s, x, { script, onStep, timeout }) {
  const program = startProgram(s, x, { script, onStep });
  try {
    const outcome = await until(() => program.result() ?? (program.ended() !== null && { ended: program.ended() }), {
      timeout,
      what: 'the page script',
    });
    return { outcome, running: program.ended() === null };
  } finally {
    program.child.kill('SIGTERM');
    await program.exit;
  }
}

test('a page script begins on the started application: a side-bar link it clicks at once is followed in the same page', async () => {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  // No wait of its own before the click: the served frame's links are plain
  // links until the application has replaced it.
  writeFileSync(
    script,
    `
    const page = Symbol('la primera');
    window.__page = page;
    document.querySelector('aside a[href="/acerca"]').click();
    const h1 = () => document.querySelector('main h1')?.textContent;
    for (let i = 0; i < 400 && h1() !== 'Acerca de Velmoranquist'; i += 1) await new Promise((r) => setTimeout(r, 25));
    return { samePage: window.__page === page, path: location.pathname, h1: h1() };
    `,
    { mode: 0o600 },
  );
  try {
    const { outcome } = await withDisplay((x) => pageScriptOutcome(s, x, { script, timeout: 60000 }));
    assert.deepEqual(outcome, { samePage: true, path: '/acerca', h1: 'Acerca de Velmoranquist' });
  } finally {
    s.cleanup();
  }
});

test('the page-script step answered many times, with calls in flight and a long pause, never ends the program', async () => {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  const STEPS = 400;
  // Every step has command calls in flight beside it; one step waits longer
  // than the web view keeps an idle script context, with calls sent meanwhile.
  writeFileSync(
    script,
    `
    const calls = [];
    for (let i = 0; i < ${STEPS}; i += 1) {
      calls.push(window.__velmoranquist.invoke('settings_get', {}));
      const late = i === 200 ? [10500, 11000].map((ms) => setTimeout(() => calls.push(window.__velmoranquist.invoke('vault_status', {})), ms)) : [];
      const answer = await window.__vqTestStep({ i, text: 'paso ' + i + ' ñ' });
      late.forEach(clearTimeout);
      if (answer !== 'ok ' + i) throw new Error('step ' + i + ' answered ' + answer);
    }
    const settled = await Promise.allSettled(calls);
    return { steps: ${STEPS}, calls: settled.length, failed: settled.filter((r) => r.status !== 'fulfilled').length };
    `,
    { mode: 0o600 },
  );
  try {
    await withDisplay(async (x) => {
      const { outcome, running } = await pageScriptOutcome(s, x, {
        script,
        onStep: async (step) => {
          if (step.i === 200) await new Promise((r) => setTimeout(r, 12000));
          return `ok ${step.i}`;
        },
        timeout: 150000,
      });
      assert.deepEqual(outcome, { steps: STEPS, calls: STEPS + 2, failed: 0 });
      assert.ok(running, 'still running');
    });
    assert.ok(!existsSync(path.join(s.home, '.local/state', APP_ID, 'velmoranquist-panic.log')), 'no panic log');
  } finally {
    s.cleanup();
  }
});

test('a vault of 2,000 certificates listed again and again, right after a pause and after an idle one, answers every list', async () => {
  const s = scratchHome();
  const folder = path.join(s.home, 'share');
  const ENTRIES = 2000;
  const LISTS = 30;
  createVault(
    folder,
    Array.from({ length: ENTRIES }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0')),
  );
  const script = path.join(s.home, 'page-script.js');
  // Replies of about a megabyte each, one after another; half of them after a
  // pause longer than the web view keeps an idle script context.
  writeFileSync(
    script,
    `
    const call = (cmd, args = {}) => window.__velmoranquist.invoke(cmd, args);
    await call('vault_unlock', { folder: ${JSON.stringify(folder)}, password: ${JSON.stringify(OFFICE_PASSWORD)}, remember: false });
    const counts = [];
    await window.__vqTestStep({ at: 'open' });
    for (let i = 0; i < ${LISTS}; i += 1) {
      if (i === ${LISTS / 2}) await window.__vqTestStep({ at: 'idle' });
      counts.push((await call('certificates_list')).certificates.length);
    }
    return { lists: counts.length, short: counts.filter((n) => n !== ${ENTRIES}).length };
    `,
    { mode: 0o600 },
  );
  try {
    await withDisplay(async (x) => {
      const { outcome, running } = await pageScriptOutcome(s, x, {
        script,
        onStep: async (step) => {
          if (step.at === 'idle') await new Promise((r) => setTimeout(r, 11000));
          return 'ok';
        },
        timeout: 240000,
      });
      assert.deepEqual(outcome, { lists: LISTS, short: 0 });
      assert.ok(running, 'still running');
    });
  } finally {
    s.cleanup();
  }
});

test('the window pairs with its launcher entry, carries its icon sizes, and Ctrl+W and Ctrl+Q end it', async () => {
  const s = scratchHome();
  try {
    await withDisplay(async (x) => {
      for (const key of ['ctrl+w', 'ctrl+q']) {
        const program = startProgram(s, x);
        try {
          const w = await until(() => windowOf(x), { timeout: 60000, what: 'the window', retryErrors: true });
          if (key === 'ctrl+w') {
            assert.equal(
              xrun(x, 'xprop', ['-id', w.id, 'WM_CLASS']).trim(),
              'WM_CLASS(STRING) = "es.marlowquendisvar.velmoranquist", "es.marlowquendisvar.velmoranquist"',
            );
            // The launcher entry names that class, so that the dock pairs the two.
            const entry = readFileSync(path.join(TESTS_DIR, '..', 'desktop', `${APP_ID}.desktop`), 'utf8');
            assert.equal(/^StartupWMClass=(.*)$/m.exec(entry)?.[1], APP_ID, 'StartupWMClass of the launcher entry');
            const sizes = [...xrun(x, 'xprop', ['-id', w.id, '_NET_WM_ICON']).matchAll(/Icon \((\d+) x (\d+)\)/g)]
              .map((m) => `${m[1]}x${m[2]}`)
              .sort((a, b) => parseInt(a) - parseInt(b));
            assert.deepEqual(sizes, ['16x16', '24x24', '32x32', '48x48', '64x64', '128x128']);
          }
          xrun(x, 'xdotool', ['windowfocus', '--sync', w.id]);
          await until(
            async () => {
              xrun(x, 'xdotool', ['key', '--clearmodifiers', key]);
              const code = await Promise.race([program.exit, new Promise((r) => setTimeout(() => r(undefined), 1000))]);
              return code === undefined ? undefined : { code };
            },
            { timeout: 30000, what: `the program to end on ${key}` },
          ).then((ended) => assert.equal(ended.code, 0, `${key} ends the program normally`));
        } finally {
          program.child.kill('SIGKILL');
          await program.exit;
        }
      }
    });
  } finally {
    s.cleanup();
  }
});

// The web view's text menu of a field as the desktop draws it: WebKit's
// entries in Spanish, without the toolkit's English emoji picker. Its entries
// are reached by the keyboard from the bottom: the last is the Unicode control
// characters' submenu, and the one above it (past a separator) «Seleccionar
// todo», which selects the field's text; an emoji entry there would open its
// picker instead. The menu's screenshot: <build>/window-screenshots/window/menu-de-texto.png.
test('the text menu of a field has no emoji picker: «Seleccionar todo» is next to its last entry', async () => {
  const s = scratchHome();
  const script = path.join(s.home, 'page-script.js');
  writeFileSync(
    script,
    `
    const field = document.createElement('input');
    field.value = 'abcdef';
    field.style.cssText = 'position: fixed; top: 20px; left: 20px; width: 400px; height: 32px; z-index: 99999';
    document.body.append(field);
    field.focus();
    field.setSelectionRange(6, 6);
    const r = field.getBoundingClientRect();
    await window.__vqTestStep({ x: Math.round(r.left + 300), y: Math.round(r.top + r.height / 2) });
    const selected = () => field.selectionStart === 0 && field.selectionEnd === 6;
    for (const end = Date.now() + 10000; !selected() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 25));
    return { start: field.selectionStart, end: field.selectionEnd };
    `,
    { mode: 0o600 },
  );
  try {
    await withDisplay(async (x) => {
      const menuOf = () => {
        const r = spawnSync(XTOOL, ['dialog'], { env: { ...process.env, ...x }, encoding: 'utf8' });
        return r.status === 0 ? JSON.parse(r.stdout || 'null') : null;
      };
      const { outcome } = await pageScriptOutcome(s, x, {
        script,
        timeout: 90000,
        // A right click in the field, past its text; the menu's last entry but one, chosen by the keyboard.
        onStep: async (at) => {
          const w = await until(() => windowOf(x), { timeout: 60000, what: 'the window', retryErrors: true });
          xrun(x, 'xdotool', ['windowfocus', '--sync', w.id]);
          xrun(x, 'xdotool', ['mousemove', '--sync', w.x + at.x, w.y + at.y]);
          xrun(x, 'xdotool', ['click', '3']);
          await until(menuOf, { timeout: 30000, what: 'the text menu' });
          mkdirSync(SHOTS, { recursive: true });
          xrun(x, XTOOL, ['screenshot', path.join(SHOTS, 'menu-de-texto.png')]);
          xrun(x, 'xdotool', ['key', 'Up', 'Up', 'Return']);
          return 'ok';
        },
      });
      assert.deepEqual(outcome, { start: 0, end: 6 }, '«Seleccionar todo» chosen');
    });
  } finally {
    s.cleanup();
  }
});

// A data folder that is full at start: the program says so in a message of its
// own over its window, in Spanish, naming the folder and what to do, and ends
// without a panic once the message is closed. The screenshot:
// <build>/window-screenshots/window/carpeta-de-datos-llena.png.
test('a full data folder at start: a message says so in Spanish, and the program ends once it is closed', async (t) => {
  const s = scratchHome();
  const folder = smallDataFolder(s, '2m', t);
  if (!folder) return;
  const { data, small } = folder;
  try {
    await small.fillUp();
    const text = `Velmoranquist no puede abrirse: la carpeta de datos ${data} está llena: libera espacio y vuelve a abrir el programa.`;
    await withDisplay(async (x) => {
      const program = startProgram(s, x);
      try {
        const dialogOf = () => {
          const r = spawnSync(XTOOL, ['dialog'], { env: { ...process.env, ...x }, encoding: 'utf8' });
          return r.status === 0 ? JSON.parse(r.stdout || 'null') : null;
        };
        const shown = await until(dialogOf, { timeout: 60000, what: 'the message', retryErrors: true });
        mkdirSync(SHOTS, { recursive: true });
        const shot = path.join(SHOTS, 'carpeta-de-datos-llena.png');
        xrun(x, XTOOL, ['screenshot', shot]);
        t.diagnostic(`screenshot: ${shot}`);
        assert.equal(shown.title, 'Velmoranquist');
        assert.equal(program.ended(), null, 'the program waits for the message to be closed');
        await until(() => program.stderr().includes(text), { timeout: 10000, what: 'the text on standard error' });
        xrun(x, XTOOL, ['close-dialog']);
        assert.equal(await program.exit, 1);
        assert.doesNotMatch(program.stderr(), /panicked at/);
      } finally {
        program.child.kill('SIGKILL');
        await program.exit;
      }
    });
  } finally {
    small.unmount();
    s.cleanup();
  }
});
