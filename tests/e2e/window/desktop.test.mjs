// The real program on a virtual X server (xvfb-run, no window manager), with
// the desktop's D-Bus services as doubles on a private bus and recording
// default applications: window state across starts, closing and ending,
// restart, the clipboard after exit, desktop notifications, links and the
// native confirmation dialog, all through the page's own command channel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { scratchHome, APP_ID, until, within, firstLines } from '../support.mjs';

const BIN = path.dirname(process.env.VQ_PROGRAM ?? '');
const XTOOL = path.join(BIN, 'velmoranquist-xtool');
const DOUBLE = path.join(BIN, 'velmoranquist-desktop-double');
const TITLE = 'Velmoranquist';
const SYSTEM_SCHEMAS = '/usr/share/glib-2.0/schemas';

let x; // the virtual X server: { env, proc }
let desktop; // the bus and its doubles: { address, calls, proc }

before(async () => {
  // A server number of its own: other suites start xvfb-run -a from 99 at the same time.
  const from = String(200 + (process.pid % 500));
  const hold = spawn('xvfb-run', ['-a', '-n', from, '-s', '-screen 0 1600x1000x24 -nolisten tcp', XTOOL, 'hold'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [display, xauthority] = await firstLines(hold.stdout, 2);
  x = { env: { DISPLAY: display, XAUTHORITY: xauthority }, proc: hold };

  const scratch = scratchHome();
  const proc = spawn(DOUBLE, [path.join(scratch.home, 'bus')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const calls = [];
  const rl = createInterface({ input: proc.stdout });
  const address = await new Promise((resolve) => rl.once('line', resolve));
  rl.on('line', (l) => calls.push(JSON.parse(l)));
  desktop = { address, calls, proc, scratch };
});

after(() => {
  desktop?.proc.stdin.end();
  x?.proc.stdin.end();
  desktop?.scratch.cleanup();
});

function xtool(...args) {
  const r = spawnSync(XTOOL, args.map(String), { env: { ...process.env, ...x.env }, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xtool ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : null;
}

// A probe may fail while the window is still being mapped or remapped (an X
// error for a window that was just replaced): that is retried like a miss.
const WINDOW_WAIT = { timeout: 60000, interval: 100, retryErrors: true };

const geometry = () => xtool('geometry', TITLE);
const place = (g) => ({ x: g.x, y: g.y, width: g.width, height: g.height });

/** A scratch home whose default applications record what they are given. */
function desktopHome() {
  const s = scratchHome();
  const apps = path.join(s.env.XDG_DATA_HOME, 'applications');
  mkdirSync(apps, { recursive: true });
  mkdirSync(path.join(s.home, '.config'), { recursive: true });
  const log = path.join(s.home, 'opened.log');
  const record = path.join(s.home, 'record');
  writeFileSync(record, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(record, 0o755);
  writeFileSync(
    path.join(apps, 'vq-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=browser\nExec=${record} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/ftp;\n',
  );
  writeFileSync(
    path.join(s.home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=vq-browser.desktop\n' +
      'x-scheme-handler/https=vq-browser.desktop\nx-scheme-handler/ftp=vq-browser.desktop\n',
  );
  const stateFile = path.join(s.env.XDG_DATA_HOME, APP_ID, '.window-state.json');
  const script = path.join(s.home, 'page-script.js');
  return { ...s, log, stateFile, script };
}

// Programs still running when a test ends are stopped, so that a failed test
// never leaves a window with the same title behind for the next one.
const running = new Set();
function stopLeftovers() {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
}

/** Starts the program; `script` is the body of the page script, if any. */
function start(s, script) {
  // The private bus of the desktop doubles has no accessibility service: without
  // NO_AT_BRIDGE the toolkit may wait for its activation to time out before the
  // window appears.
  const env = { ...s.env, ...x.env, DBUS_SESSION_BUS_ADDRESS: desktop.address, NO_AT_BRIDGE: '1' };
  // XDG_DATA_DIRS names only the scratch folder, where GLib finds no settings
  // schemas; the web view's network process, which in a Spanish session asks
  // GSettings, would end at once. The system's schemas, as on every desktop.
  if (existsSync(SYSTEM_SCHEMAS)) env.GSETTINGS_SCHEMA_DIR = SYSTEM_SCHEMAS;
  if (script !== undefined) {
    writeFileSync(s.script, script, { mode: 0o600 });
    env.VQ_TEST_PAGE_SCRIPT = s.script;
  }
  const child = spawn(process.env.VQ_PROGRAM, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  running.add(child);
  child.on('exit', () => running.delete(child));
  const results = [];
  let err = '';
  const waiters = [];
  createInterface({ input: child.stderr }).on('line', (l) => {
    err += l + '\n';
    const m = /^page-script (.*)$/.exec(l);
    if (m) results.push(JSON.parse(m[1]));
    if (/^page-script-error /.test(l)) results.push({ scriptError: l });
    waiters.splice(0).forEach((w) => w());
  });
  const ended = new Promise((resolve) => child.stderr.on('end', resolve));
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return {
    child,
    exit,
    ended,
    stderr: () => err,
    result: (n = 1) =>
      until(() => results.length >= n && results[n - 1], { ...WINDOW_WAIT, what: `page script result ${n}: ${err}` }),
  };
}

// Asks the window to close, again every two seconds until the program ends: a
// request that reaches a window still settling after its move is not lost.
async function closeUntilExit(p, ms) {
  const until = Date.now() + ms;
  for (;;) {
    try {
      xtool('close', TITLE);
    } catch {
      // the window may already be gone
    }
    const code = await Promise.race([p.exit, new Promise((r) => setTimeout(() => r(undefined), 2000))]);
    if (code !== undefined) return code;
    if (Date.now() > until) throw new Error('timed out: exit after close');
  }
}

const exitWith = (code) =>
  `setTimeout(() => window.__velmoranquist.invoke('plugin:process|exit', { code: ${code} }), 100); return 'exiting';`;

test('the window state is saved at exit and restored at the next start', async () => {
  const s = desktopHome();
  try {
    // First start: the configured 1400 x 900 window, centred on the 1600 x 1000 screen.
    let p = start(s);
    assert.deepEqual(place(await until(geometry, { ...WINDOW_WAIT, what: 'the window' })), {
      x: 100,
      y: 50,
      width: 1400,
      height: 900,
    });
    // The user moves and resizes it, then closes it.
    xtool('move-resize', TITLE, 40, 30, 1000, 700);
    await until(
      () => {
        const g = geometry();
        return g && g.x === 40 && g.width === 1000 && g;
      },
      { ...WINDOW_WAIT, what: 'the move' },
    );
    assert.equal(await closeUntilExit(p, 30000), 0);
    const saved = JSON.parse(readFileSync(s.stateFile, 'utf8')).main;
    assert.deepEqual(
      { x: saved.x, y: saved.y, width: saved.width, height: saved.height },
      { x: 40, y: 30, width: 1000, height: 700 },
    );
    assert.equal(saved.maximized, false);
    assert.equal(saved.fullscreen, false);

    // Next start: where it was left; the process plugin's exit ends it with its code.
    p = start(s, exitWith(3));
    assert.deepEqual(place(await until(geometry, { ...WINDOW_WAIT, what: 'the window' })), {
      x: 40,
      y: 30,
      width: 1000,
      height: 700,
    });
    assert.equal(await within(p.exit, { timeout: 20000, what: 'exit 3' }), 3);
    assert.equal(JSON.parse(readFileSync(s.stateFile, 'utf8')).main.x, 40);

    // A position beyond every monitor is not restored: the saved size, centred.
    writeFileSync(s.stateFile, JSON.stringify({ main: { ...saved, x: 5000, y: 30 } }));
    p = start(s, exitWith(0));
    assert.deepEqual(place(await until(geometry, { ...WINDOW_WAIT, what: 'the window' })), {
      x: 300,
      y: 150,
      width: 1000,
      height: 700,
    });
    assert.equal(await within(p.exit, { timeout: 20000, what: 'exit' }), 0);

    // A damaged file, and then none: the configured first window.
    for (const damage of ['{"main":{"width":1000,', null]) {
      if (damage === null) spawnSync('rm', ['-f', s.stateFile]);
      else writeFileSync(s.stateFile, damage);
      p = start(s, exitWith(0));
      assert.deepEqual(place(await until(geometry, { ...WINDOW_WAIT, what: 'the window' })), {
        x: 100,
        y: 50,
        width: 1400,
        height: 900,
      });
      assert.equal(await within(p.exit, { timeout: 20000, what: 'exit' }), 0);
    }
  } finally {
    stopLeftovers();
    s.cleanup();
  }
});

test('clipboard, notifications, links and the confirmation dialog from the page', async () => {
  const s = desktopHome();
  const before = desktop.calls.length;
  try {
    const p = start(
      s,
      `
      const invoke = window.__velmoranquist.invoke;
      const out = {};
      out.copied = await invoke('plugin:clipboard-manager|write_text', { text: 'MIIBpegado==' });
      out.permissionAtLoad = Notification.permission;
      out.permission = await Notification.requestPermission();
      new Notification('Aviso de prueba', { body: 'García & <Hijos>' });
      const link = (href, target) => {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        a.textContent = href;
        document.body.append(a);
        a.click();
      };
      link('https://example.org/sede?x=1', '_blank');  // to the browser
      link('ftp://example.org/fichero', '_blank');     // another scheme: left to the view, which stays
      link('https://example.org/plain');               // a plain link: the view stays too
      await new Promise((r) => setTimeout(r, 300));
      out.location = location.href;
      out.confirmed = await confirm('¿Seguro que quieres seguir?');
      ${exitWith(3).replace("return 'exiting';", '')}
      return out;
      `,
    );
    const main = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
    const dialog = await until(() => xtool('dialog'), { ...WINDOW_WAIT, what: 'the confirmation dialog' });
    assert.equal(dialog.transient_for, main.id, 'the dialog belongs to the window');
    xtool('close-dialog');
    const out = await p.result();
    assert.deepEqual(out, {
      copied: null,
      permissionAtLoad: 'default',
      permission: 'granted',
      location: 'velmoranquist://localhost/',
      confirmed: false,
    });
    assert.equal(await within(p.exit, { timeout: 20000, what: 'exit 3' }), 3);

    // The text outlives the program.
    assert.equal(xtool('clipboard'), 'MIIBpegado==');
    const notes = await until(
      () => {
        const n = desktop.calls.slice(before).filter((c) => c.method === 'Notify');
        return n.length && n;
      },
      { ...WINDOW_WAIT, what: 'the notification' },
    );
    assert.equal(notes.length, 1);
    assert.equal(notes[0].summary, 'Aviso de prueba');
    assert.equal(notes[0].body, 'García &amp; &lt;Hijos&gt;');
    const opened = await until(() => existsSync(s.log) && readFileSync(s.log, 'utf8'), {
      ...WINDOW_WAIT,
      what: 'the browser',
    });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(readFileSync(s.log, 'utf8'), opened);
    assert.equal(opened, 'https://example.org/sede?x=1\n');
  } finally {
    stopLeftovers();
    s.cleanup();
  }
});

test('a restart starts a new instance after the old one saved its window state', async () => {
  const s = desktopHome();
  try {
    const p = start(
      s,
      `setTimeout(() => window.__velmoranquist.invoke('plugin:process|restart'), 1500); return 'first';`,
    );
    assert.equal(await p.result(1), 'first');
    // The new instance reads the page script anew: this one only reports and ends.
    writeFileSync(
      s.script,
      `setTimeout(() => window.__velmoranquist.invoke('plugin:process|exit', { code: 0 }), 300); return 'second';`,
    );
    assert.equal(await within(p.exit, { timeout: 20000, what: 'the old instance' }), 0);
    assert.ok(existsSync(s.stateFile), 'the state was saved');
    // The new instance writes to the same standard error and ends on its own.
    assert.equal(await p.result(2), 'second');
    await within(p.ended, { timeout: 20000, what: 'the new instance' }).catch((e) => {
      if (geometry()) xtool('close', TITLE);
      throw e;
    });
  } finally {
    stopLeftovers();
    s.cleanup();
  }
});

test('a program opened from the page inherits the caller’s environment, not the web view’s own settings', async () => {
  const s = desktopHome();
  try {
    // The default browser writes down the environment it was started with.
    const seen = path.join(s.home, 'browser-environment');
    writeFileSync(path.join(s.home, 'record'), `#!/bin/sh\nenv > '${seen}.part'\nmv '${seen}.part' '${seen}'\n`);
    // One setting of the script engine the user has made: it is the user's, and stays.
    s.env.JSC_thresholdForJITSoon = '1234';
    const p = start(
      s,
      `
      const a = document.createElement('a');
      a.href = 'https://example.org/sede';
      a.target = '_blank';
      document.body.append(a);
      a.click();
      ${exitWith(0)}
      `,
    );
    assert.equal(await p.result(), 'exiting');
    assert.equal(await within(p.exit, { timeout: 20000, what: 'exit' }), 0);
    const env = await until(() => existsSync(seen) && readFileSync(seen, 'utf8'), {
      ...WINDOW_WAIT,
      what: 'the browser',
    });
    assert.match(env, new RegExp(`^HOME=${s.home}$`, 'm'), 'the caller’s environment');
    assert.deepEqual(
      env.split('\n').filter((l) => l.startsWith('JSC_')),
      ['JSC_thresholdForJITSoon=1234'],
    );
  } finally {
    stopLeftovers();
    s.cleanup();
  }
});
