// The whole program as the office meets it: the real window (not the harness)
// on a virtual X server with a window manager (openbox), a scratch HOME for
// each PC, the desktop's D-Bus services as doubles on a private bus, and the
// DEHú and telemetry mocks in place of the real services ($VQ_TEST_SERVICES,
// honoured by test builds). The page script drives each start as a user
// would: it clicks and types in the pages, and pauses at every step so the
// test can take a screenshot of the whole screen; the native file choosers
// are answered by typing into them (xdotool).
//
// One day at the office: the first start and its welcome card, a certificate
// added from a PKCS#12 file made by the openssl tool, the list and its panel,
// the vault created (the desktop has no Secret Service: «Recordar» ticked, the
// password is not remembered and the page says so) and the certificate saved in it, a notification checked
// and accepted (the native warning, the folder chooser, the document on disk),
// a delivered document downloaded and shown in its folder, the settings saved,
// the About page; a second PC with a HOME of its own opens the same vault and
// installs the certificate from it; the first PC is closed through its
// window's close button and started again in the window it had. Then a PC
// started a second time while its window is put away: the second start ends
// and the window comes back in front, and a start without a session bus
// refuses in a message of its own.
//
// The screenshots go to <build>/window-screenshots/real-window/, one PNG per
// step (NN-name.png), and an index.json of what the page said at each step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, linkSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';
import {
  scratchHome,
  APP_ID,
  until,
  within,
  firstLines,
  run,
  fingerprint,
  filesUnder,
  startTelemetryMock,
} from '../support.mjs';
import { startDehuMock, sql, writeServicesFile, xop } from '../dehu_support.mjs';
import { OFFICE_PASSWORD } from '../office_support.mjs';

const BIN = path.dirname(process.env.VQ_PROGRAM ?? '');
const XTOOL = path.join(BIN, 'velmoranquist-xtool');
const DOUBLE = path.join(BIN, 'velmoranquist-desktop-double');
const SHOTS = path.join(BIN, 'window-screenshots', 'real-window');
const TITLE = 'Velmoranquist';
const P12_PASSWORD = 'contraseña 1';
const HOLDER = 'RUIZ LOPEZ ANA';
const SYSTEM_DATA = '/usr/local/share:/usr/share';
const NIF = '87654321X'; // the holder's, in its certificate's serialNumber
const NOTIFICATION = 'RW-N1'; // pending for the holder at the DEHú mock
const DELIVERED = 'RW-R1'; // already delivered, on the documents page
const DOCUMENT = '%PDF-1.4\nnotificación de la ventana real\n%%EOF\n';
const DELIVERED_DOCUMENT = '%PDF-1.4\ndocumento ya entregado\n%%EOF\n';

let x; // the virtual X server and its window manager: { env, hold, wm }
let desktop; // the private bus with the desktop doubles: { address, calls, proc }
let telemetry; // the telemetry mock: { base, ca_file, control }
let dehu; // the DEHú mock
let work; // scratch folder of the fixtures and the window manager's HOME
const shots = []; // { file, step }

// A probe may fail while the window is still being mapped or remapped (an X
// error for a window that was just replaced): that is retried like a miss.
const WINDOW_WAIT = { timeout: 60000, interval: 100, retryErrors: true };

function xtool(...args) {
  const r = spawnSync(XTOOL, args.map(String), {
    env: { ...process.env, ...x.env, NO_AT_BRIDGE: '1' },
    encoding: 'utf8',
  });
  if (r.status !== 0) throw new Error(`xtool ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : null;
}
const xdotool = (...args) => run('xdotool', args.map(String), { env: { ...process.env, ...x.env } });
const geometry = () => xtool('geometry', TITLE);
const place = (g) => ({ x: g.x, y: g.y, width: g.width, height: g.height });

/** A PKCS#12 file of a natural person under an authority named like FNMT's, made by the openssl tool. */
function makePkcs12(folder) {
  mkdirSync(folder, { recursive: true });
  const f = (n) => path.join(folder, n);
  const ossl = (...a) => run('openssl', a);
  ossl('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', f('ca.key'));
  ossl(
    'req',
    '-x509',
    '-new',
    '-key',
    f('ca.key'),
    '-subj',
    '/C=ES/O=FNMT-RCM/OU=Ceres/CN=AC FNMT Usuarios',
    '-days',
    '3650',
    '-set_serial',
    '1',
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-out',
    f('ca.pem'),
  );
  ossl('genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', f('leaf.key'));
  writeFileSync(f('req.cnf'), '[req]\ndistinguished_name = dn\nstring_mask = utf8only\nutf8 = yes\n[dn]\n');
  writeFileSync(
    f('ext.cnf'),
    'basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment\n',
  );
  ossl(
    'req',
    '-new',
    '-config',
    f('req.cnf'),
    '-key',
    f('leaf.key'),
    '-out',
    f('leaf.csr'),
    '-subj',
    `/C=ES/serialNumber=IDCES-87654321X/GN=ANA/SN=RUIZ LOPEZ/CN=${HOLDER} - 87654321X`,
  );
  ossl(
    'x509',
    '-req',
    '-in',
    f('leaf.csr'),
    '-CA',
    f('ca.pem'),
    '-CAkey',
    f('ca.key'),
    '-set_serial',
    '0x2A',
    '-days',
    '730',
    '-extfile',
    f('ext.cnf'),
    '-out',
    f('leaf.pem'),
  );
  const pfx = path.join(folder, 'Descargas', 'certificado ana.pfx');
  mkdirSync(path.dirname(pfx));
  ossl(
    'pkcs12',
    '-export',
    '-in',
    f('leaf.pem'),
    '-inkey',
    f('leaf.key'),
    '-passout',
    `pass:${P12_PASSWORD}`,
    '-out',
    pfx,
  );
  const der = Buffer.from(
    readFileSync(f('leaf.pem'), 'utf8')
      .replace(/-----[A-Z ]+-----/g, '')
      .replace(/\s+/g, ''),
    'base64',
  );
  return { pfx, fingerprint: fingerprint(der) };
}

before(async () => {
  work = scratchHome();
  rmSync(SHOTS, { recursive: true, force: true });
  mkdirSync(SHOTS, { recursive: true });

  // A server number of its own: other suites start xvfb-run -a at the same time.
  const from = String(700 + (process.pid % 200));
  const hold = spawn('xvfb-run', ['-a', '-n', from, '-s', '-screen 0 1600x1000x24 -nolisten tcp', XTOOL, 'hold'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [display, xauthority] = await firstLines(hold.stdout, 2);
  const env = { DISPLAY: display, XAUTHORITY: xauthority };
  // The window manager, in a HOME of its own; it says when it is ready.
  const ready = path.join(work.home, 'wm-ready');
  const wm = spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], {
    env: { ...process.env, ...env, HOME: work.home, XDG_DATA_DIRS: SYSTEM_DATA },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  x = { env, hold, wm };
  await until(() => existsSync(ready), { ...WINDOW_WAIT, what: 'the window manager', timeout: 30000 });

  const bus = spawn(DOUBLE, [path.join(work.home, 'bus')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const calls = [];
  const rl = createInterface({ input: bus.stdout });
  const address = await new Promise((resolve) => rl.once('line', resolve));
  rl.on('line', (l) => calls.push(JSON.parse(l)));
  desktop = { address, calls, proc: bus };

  telemetry = await startTelemetryMock();
  dehu = await startDehuMock();
});

after(() => {
  stopLeftovers();
  telemetry?.child.kill('SIGTERM');
  dehu?.stop();
  desktop?.proc.stdin.end();
  x?.wm.kill('SIGTERM');
  x?.hold.stdin.end();
  work?.cleanup();
  if (shots.length) writeFileSync(path.join(SHOTS, 'index.json'), JSON.stringify(shots, null, 2) + '\n');
});

/**
 * What the DEHú mock says about the holder: one notification pending (put at
 * their disposal two days ago), its document and receipt when it is accepted,
 * and one item delivered yesterday with its document.
 */
async function scriptDehu() {
  const localiza = (items) => ({ localiza: { total: null, items } });
  await dehu.script([
    {
      nif: NIF,
      tipoEnvio: '2',
      reply: localiza([
        {
          identificador: NOTIFICATION,
          codigoOrigen: 'E04921401',
          tipoEnvio: '2',
          concepto: `Asunto ${NOTIFICATION}`,
          organismoEmisor: 'Agencia Tributaria',
          organismoEmisorRaiz: 'Ministerio de Hacienda',
          fechaPuestaDisposicion: new Date(Date.now() - 2 * 86400000).toISOString().replace(/\.\d+Z$/, 'Z'),
        },
      ]),
    },
    { nif: NIF, tipoEnvio: '1', reply: localiza([]) },
    {
      operation: 'PeticionAcceso',
      reply: {
        multipart: {
          inner:
            `<documento><nombre>Notificación.pdf</nombre><mimeType>application/pdf</mimeType>${xop('doc')}` +
            '<referenciaPdfAcuse>REF-RW</referenciaPdfAcuse><csvResguardo>CSV-RW</csvResguardo></documento>' +
            `<fechaEvento>${new Date().toISOString().replace(/\.\d+Z$/, 'Z')}</fechaEvento>`,
          parts: [{ id: 'doc', text: DOCUMENT, content_type: 'application/pdf' }],
        },
      },
    },
    {
      operation: 'ConsultaAcusePdf',
      reply: {
        multipart: {
          inner: `<acusePdf><nombreAcuse>acuse.pdf</nombreAcuse>${xop('ac')}</acusePdf>`,
          parts: [{ id: 'ac', text: '%PDF-1.4\njustificante\n%%EOF\n', content_type: 'application/pdf' }],
        },
      },
    },
  ]);
  const r = await fetch(new URL('/realizadas', dehu.control), {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      items: [
        {
          nif: NIF,
          identificador: DELIVERED,
          codigoOrigen: `O-${DELIVERED}`,
          tipoEnvio: '2',
          concepto: 'Requerimiento ya atendido',
          organismoEmisor: 'Agencia Tributaria',
          days_ago: 1,
          estado: 'ACEPTADA',
          document: { name: `${DELIVERED}.pdf`, mime: 'application/pdf', text: DELIVERED_DOCUMENT },
        },
      ],
    }),
  });
  assert.equal(r.ok, true, `dehu mock /realizadas: ${await r.text()}`);
}

/** One PC: a scratch HOME whose program talks to the mocks. */
function pc(name) {
  const s = scratchHome();
  const services = writeServicesFile(s.home, dehu, {
    telemetry_base: telemetry.base,
    telemetry_ca_file: telemetry.ca_file,
  });
  // The file choosers open on the folder the program started in, not on the
  // recent files, where a typed folder is not taken; no blinking caret keeps a
  // screenshot from settling.
  mkdirSync(path.join(s.home, '.config', 'gtk-3.0'), { recursive: true });
  writeFileSync(
    path.join(s.home, '.config', 'gtk-3.0', 'settings.ini'),
    '[Settings]\ngtk-recent-files-enabled=false\ngtk-cursor-blink=false\n',
  );
  return {
    ...s,
    name,
    services,
    script: path.join(s.home, 'page-script.js'),
    stateFile: path.join(s.env.XDG_DATA_HOME, APP_ID, '.window-state.json'),
    share: path.join(work.home, 'compartida'),
  };
}

/**
 * The program in an install folder of its own (marked as the updater marks
 * it) with an update half unpacked beside it, in "<folder>.nueva".
 */
function installFolderBeingUpdated(folder) {
  const marker = '.velmoranquist-instalacion';
  const staged = `${folder}.nueva`;
  mkdirSync(folder, { recursive: true });
  mkdirSync(staged);
  const program = path.join(folder, path.basename(process.env.VQ_PROGRAM));
  try {
    linkSync(process.env.VQ_PROGRAM, program);
  } catch {
    copyFileSync(process.env.VQ_PROGRAM, program);
    chmodSync(program, 0o755);
  }
  for (const f of [folder, staged]) writeFileSync(path.join(f, marker), '');
  writeFileSync(path.join(staged, 'velmoranquist'), 'a medio descomprimir');
  return { program, staged: path.join(staged, 'velmoranquist') };
}

const running = new Set();
function stopLeftovers() {
  for (const child of running) child.kill('SIGKILL');
  running.clear();
}

// ---- The page script ----------------------------------------------------------

// Helpers every page script starts with. They act as a user does: they find
// buttons by their text and fields by their label, and wait for what a user
// would wait for. step() pauses until the test has looked at the window.
const PAGE_LIB = String.raw`
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (check, { timeout = 30000, what = 'the condition' } = {}) => {
  const end = Date.now() + timeout;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ' on ' + location.pathname + ': ' + text(document.querySelector('main')).slice(0, 400));
    await sleep(25);
  }
};
const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const h1 = () => text(document.querySelector('main h1'));
const within = (scope) => (typeof scope === 'function' ? scope() : scope) ?? document;
const buttonNamed = (name, scope) =>
  [...within(scope).querySelectorAll('button')].find((b) => text(b) === name && !b.disabled);
const click = async (name, scope) => (await until(() => buttonNamed(name, scope), { what: 'the button ' + name })).click();
const fieldLabelled = (name, scope) => {
  for (const l of within(scope).querySelectorAll('label')) {
    const input = l.querySelector('input, textarea, select') ?? (l.htmlFor ? document.getElementById(l.htmlFor) : null);
    if (input && text(l) === name) return input;
  }
  return within(scope).querySelector('[aria-label="' + name + '"]');
};
const fill = async (name, value, scope) => {
  const input = await until(() => fieldLabelled(name, scope), { what: 'the field ' + name });
  input.focus();
  Object.getOwnPropertyDescriptor(Object.getPrototypeOf(input), 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
};
const check = async (name, on, scope) => {
  const box = await until(() => fieldLabelled(name, scope), { what: 'the box ' + name });
  if (box.checked !== on) box.click();
};
const shows = (what, timeout) => until(() => document.body.innerText.includes(what), { timeout, what });
const region = (name) => document.querySelector('[aria-label="' + name + '"]');
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const step = async (name, extra = {}) => {
  await frames();
  const answer = await window.__vqTestStep({ name, page: location.pathname, h1: h1(), ...extra });
  if (answer !== 'ok') throw new Error('the test stopped at ' + name + ': ' + answer);
};
const go = async (link, heading) => {
  const links = () => [...document.querySelectorAll('aside a')];
  (await until(() => links().find((a) => text(a) === link) ?? links().find((a) => text(a).startsWith(link)), { what: 'the link ' + link })).click();
  await until(() => h1() === heading, { what: 'the page ' + heading });
};
const openRow = async (holder) => {
  const row = await until(() => [...document.querySelectorAll('tr.cert-row')].find((tr) => text(tr).includes(holder)), { what: 'the row of ' + holder });
  row.click();
  return until(() => [...document.querySelectorAll('aside.cert-panel')].find((p) => text(p.querySelector('h2')) === holder), { what: 'the panel of ' + holder });
};
const rows = () => [...document.querySelectorAll('tr.cert-row')].map((tr) => text(tr));
`;

/** The environment of the program of `p`: its HOME, the X server, the doubles' bus, the mocks. */
function programEnv(p, script = p.script) {
  return {
    ...p.env,
    ...x.env,
    // The machine store stays the first data folder; the toolkit finds its
    // themes and icons in the system's after it.
    XDG_DATA_DIRS: `${p.env.XDG_DATA_DIRS}:${SYSTEM_DATA}`,
    DBUS_SESSION_BUS_ADDRESS: desktop.address,
    NO_AT_BRIDGE: '1',
    // The desktop-double bus has no settings service.
    GSETTINGS_BACKEND: 'memory',
    VQ_TEST_PAGE_SCRIPT: script,
    VQ_TEST_SERVICES: p.services,
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
  };
}

/**
 * Starts the program of `p` with `body` as its page script. Each step the
 * script takes is screenshot and handed to `onStep` (which may act on the
 * window, e.g. answer a file chooser), then the script goes on.
 */
function start(p, body, onStep = async () => {}) {
  writeFileSync(p.script, `${PAGE_LIB}\n${body}`, { mode: 0o600 });
  // Started in its HOME, as the desktop's launcher does.
  const child = spawn(process.env.VQ_PROGRAM, [], {
    env: programEnv(p),
    cwd: p.home,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  running.add(child);
  let err = '';
  const exit = new Promise((resolve) =>
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve(code ?? signal);
    }),
  );
  const result = new Promise((resolve, reject) => {
    let queue = Promise.resolve();
    createInterface({ input: child.stderr }).on('line', (l) => {
      err += l + '\n';
      let m;
      if ((m = /^page-script-step (.*)$/.exec(l))) {
        const info = JSON.parse(m[1]);
        queue = queue.then(async () => {
          try {
            const shot = await screenshot(p, info);
            await onStep(info, shot);
            child.stdin.write('ok\n');
          } catch (e) {
            child.stdin.write(`${String(e.message).replace(/\n/g, ' ')}\n`);
            reject(e);
          }
        });
      } else if ((m = /^page-script (.*)$/.exec(l))) {
        queue.then(() => resolve(JSON.parse(m[1])));
      } else if ((m = /^page-script-error (.*)$/.exec(l))) {
        reject(new Error(`page script: ${m[1]}\n${err}`));
      }
    });
    exit.then((code) => reject(new Error(`the program ended (${code}) before its page script did:\n${err}`)));
  });
  return { child, exit, result, stderr: () => err };
}

/** The whole screen as it is now, as <shots>/NN-pc-name.png. */
async function screenshot(p, info) {
  const file = path.join(SHOTS, `${String(shots.length + 1).padStart(2, '0')}-${p.name}-${info.name}.png`);
  xtool('screenshot', file);
  shots.push({ file: path.basename(file), step: info });
  return file;
}

/**
 * Answers the native file chooser titled `title` with `file`: waits for it,
 * takes its screenshot, types the path into its location field and accepts.
 */
async function choose(p, title, file, folder) {
  // The one dialog of the program (its X title may be in Latin-1, not UTF-8).
  const dialog = await until(() => xtool('dialog'), { ...WINDOW_WAIT, what: `the file chooser «${title}»` });
  xdotool('windowactivate', '--sync', dialog.id);
  await screenshot(p, { name: 'selector', title });
  // Ctrl+L opens the location field and the path is typed; Delete drops what
  // the field's completion may have added.
  xdotool('key', '--clearmodifiers', 'ctrl+l');
  xdotool('type', '--delay', '15', file);
  await new Promise((r) => setTimeout(r, 400));
  xdotool('key', 'Delete');
  await new Promise((r) => setTimeout(r, 200));
  await screenshot(p, { name: 'selector-escrito', title, typed: file });
  if (folder) {
    // Enter on a folder's path would go into it; its button («Elegir», the
    // right-most, in the corner of the dialog) takes the typed folder.
    const g = xtool('dialog');
    xdotool('mousemove', '--sync', g.x + g.width - 50, g.y + g.height - 26);
    xdotool('click', '1');
  } else {
    xdotool('key', 'Return');
  }
  await until(
    () => {
      const d = xtool('dialog');
      return !d || d.id !== dialog.id;
    },
    { ...WINDOW_WAIT, what: `the file chooser «${title}» to close`, timeout: 20000 },
  );
}

/**
 * Answers the native warning titled `title` with its OK button: waits for it,
 * takes its screenshot and clicks the right-most button (cancel is the
 * default and on the left).
 */
async function confirm(p, title) {
  const dialog = await until(() => xtool('dialog'), { ...WINDOW_WAIT, what: `the warning «${title}»` });
  xdotool('windowactivate', '--sync', dialog.id);
  await new Promise((r) => setTimeout(r, 300));
  await screenshot(p, { name: 'aviso', title });
  const g = xtool('dialog');
  xdotool('mousemove', '--sync', g.x + g.width - 40, g.y + g.height - 22);
  xdotool('click', '1');
  await until(
    () => {
      const d = xtool('dialog');
      return !d || d.id !== dialog.id;
    },
    { ...WINDOW_WAIT, what: `the warning «${title}» to close`, timeout: 20000 },
  );
}

/** Closes the window as the user does, with its close button (the window manager's WM_DELETE_WINDOW). */
async function closeWindow(p, program) {
  const until = Date.now() + 30000;
  for (;;) {
    try {
      xtool('close', TITLE);
    } catch {
      // the window may already be gone
    }
    const code = await Promise.race([program.exit, new Promise((r) => setTimeout(() => r(undefined), 2000))]);
    if (code !== undefined) return code;
    if (Date.now() > until) throw new Error(`${p.name}: timed out waiting for the exit after close`);
  }
}

/** A second start of the program of `p`, with `script` as its page script: its exit code and standard error. */
async function secondStart(p, script) {
  const child = spawn(process.env.VQ_PROGRAM, [], {
    env: programEnv(p, script),
    cwd: p.home,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const code = await within(new Promise((resolve) => child.on('exit', (c, signal) => resolve(c ?? signal))), {
    timeout: 30000,
    what: 'the second start to end',
  });
  return { code, err };
}

// ---- The steps of each start ------------------------------------------------------

// A certificate added from its PKCS#12 file through «Añadir certificado…»
// and the native chooser; `whenOpen` runs once the dialog is shown.
const addCertificate = (pfx, whenOpen) => `
  await click('Añadir certificado…');
  const addDialog = () => document.querySelector('dialog[open]');
  await until(() => text(addDialog()).includes('Añadir un certificado a este equipo'), { what: 'the add dialog' });
  ${whenOpen}
  await click('Elegir fichero…', addDialog);
  await step('elegir-fichero', { choose: ${JSON.stringify(pfx)}, title: 'Elige el certificado' });
  await until(() => text(addDialog()).includes('certificado ana.pfx'), { what: 'the chosen file' });
  await fill('Contraseña del fichero', ${JSON.stringify(P12_PASSWORD)}, addDialog);
  await click('Instalar', addDialog);
  await until(() => !addDialog(), { what: 'the dialog to close' });
  `;

// The first start of the first PC: welcome card, a certificate from a file,
// the list and its panel, the vault, the settings, the About page.
const firstStart = ({ pfx, share, fingerprint, docs }) => [
  // 1. The first start: the empty list and the welcome card's first face.
  `
  await until(() => h1() === 'Certificados', { what: 'the certificates page' });
  await until(() => region('Tu gestoría'), { what: 'the welcome card' });
  const first = { welcome: text(region('Tu gestoría').querySelector('h2')), rows: rows().length };
  await step('primer-arranque', first);
  await fill('Gestoría o despacho', 'Asesoría Ejemplo SL');
  await fill('Persona de contacto', 'Marta Gil');
  await click('Continuar');
  await until(() => region('Bienvenida'), { what: 'the second face' });
  await step('bienvenida', { text: text(region('Bienvenida')).slice(0, 120) });
  await click('Trabajar solo en este equipo, ahora no');
  await until(() => !region('Bienvenida'), { what: 'the welcome card to go' });
  out.welcome = first;
  `,
  // 2. A certificate added from its PKCS#12 file through the native chooser.
  addCertificate(pfx, `await step('anadir-certificado');`),
  // 3. The list and the new certificate's panel, opened by the page.
  `
  const panel = await until(() => document.querySelector('aside.cert-panel'), { what: 'the panel' });
  await until(() => text(panel.querySelector('h2')) === ${JSON.stringify(HOLDER)}, { what: 'the holder in the panel' });
  out.list = { rows: rows(), panel: text(panel.querySelector('h2')) };
  await step('lista-y-panel', out.list);
  `,
  // 3b. A client picked from the suggestions of «Cliente» by the keyboard:
  // typed in part, ↓ and Enter take the suggestion and send nothing; the
  // next Enter saves the whole name.
  `
  await window.__velmoranquist.invoke('meta_save', { meta: { fingerprint: 'ab'.repeat(32), alias: '', issued_by: '', owner: '', notes: '', tags: [], client: 'Talleres Ruiz', dehu_enabled: false, updated_at: 0, updated_by: '' } });
  await go('Acerca de', 'Acerca de Velmoranquist');
  await go('Certificados', 'Certificados');
  const picking = await openRow(${JSON.stringify(HOLDER)});
  const clientField = await until(() => fieldLabelled('Cliente', picking), { what: 'the field Cliente' });
  await until(() => document.getElementById(clientField.getAttribute('list'))?.options.length > 0, { what: 'the client choices' });
  clientField.focus();
  await step('cliente-a-medias', { keys: [['type', 'Tal'], ['key', 'Down'], ['key', 'Return']] });
  await sleep(1500);
  out.picked = { value: clientField.value, saved: text(picking).includes('Guardado.') };
  await step('cliente-elegido', { ...out.picked, keys: [['key', 'Return']] });
  await until(() => text(picking).includes('Guardado.'), { what: 'the save' });
  const listed = await window.__velmoranquist.invoke('certificates_list', {});
  out.picked.stored = listed.certificates.map((r) => r.meta?.client ?? '');
  `,
  // 4. The vault created in the shared folder, and the certificate saved in it.
  `
  await go('Sincronización', 'Sincronización');
  await click('Elegir carpeta…');
  await step('elegir-carpeta', { choose: ${JSON.stringify(share)}, folder: true, title: 'Carpeta compartida de la organización' });
  await shows('Crear la bóveda de la organización');
  await fill('Contraseña de la organización', ${JSON.stringify(OFFICE_PASSWORD)});
  await fill('Repite la contraseña', ${JSON.stringify(OFFICE_PASSWORD)});
  // «Recordar» stays ticked, as it comes: this desktop has no Secret Service,
  // so the vault is created and open and the page says why it was not remembered.
  await click('Crear bóveda');
  await shows('Bóveda creada y abierta.');
  await shows('No se ha recordado la contraseña en este equipo');
  out.vault = { remember: text(document.querySelector('[data-testid="sync-remember-failure"]')), identity: text(document.querySelector('[data-testid="sync-identity"]')) };
  await step('boveda-creada', out.vault);
  await go('Certificados', 'Certificados');
  const inVault = await openRow(${JSON.stringify(HOLDER)});
  await click('Guardar en la bóveda', inVault);
  await shows('Guardado en la bóveda: los demás equipos de la organización pueden instalarlo.');
  await step('guardado-en-la-boveda');
  `,
  // The notifications: checked against the DEHú mock and one accepted.
  ...notificationSteps({ fingerprint, docs }),
  // The documents: one downloaded and shown in its folder.
  ...documentSteps(),
  // 5. The settings saved.
  `
  await go('Ajustes', 'Ajustes');
  const expiry = () => document.querySelector('[role="form"][aria-label="Avisos de caducidad"]');
  await until(expiry, { what: 'the expiry form' });
  await fill('Aviso (amarillo)', '90', expiry);
  await fill('Alerta (naranja)', '45', expiry);
  await fill('Crítico (rojo)', '10', expiry);
  await click('Guardar', expiry);
  await until(() => text(expiry()).includes('Guardado.'), { what: 'the saved line' });
  out.settings = await window.__velmoranquist.invoke('settings_get', {});
  expiry().scrollIntoView({ block: 'center' });
  await step('ajustes-guardados');
  `,
  // 6. The About page.
  `
  await go('Acerca de', 'Acerca de Velmoranquist');
  const version = await until(() => {
    const v = document.querySelector('[data-testid=about-version]');
    return v && !text(v).includes('Cargando') && v;
  }, { what: 'the version' });
  out.about = text(version);
  await step('acerca-de');
  `,
];

// The DEHú steps, run between the vault and the settings on the first PC
// (the certificate is in the vault, the DEHú mock and the desktop doubles are
// up). The certificate's holder is watched; the mock has one notification
// pending for its NIF (NOTIFICATION) and one item already delivered
// (DELIVERED), both scripted in the test.
//
// The notification: checked with «Comprobar todos», opened with «Abrir y
// descargar», accepted in the native warning and saved in the folder typed
// into the native chooser; the card of the opened notification follows.
const notificationSteps = ({ fingerprint, docs }) => [
  `
  await window.__velmoranquist.invoke('meta_set_dehu', { fingerprints: [${JSON.stringify(fingerprint)}], enabled: true });
  await go('Notificaciones', 'Notificaciones');
  const item = () => document.querySelector('[data-testid="notif-item"][data-id="${NOTIFICATION}"]');
  await click('Comprobar todos');
  await until(item, { what: 'the pending notification' });
  await until(() => buttonNamed('Comprobar todos'), { what: 'the check to end' });
  out.pending = { item: text(item()), summary: text(document.querySelector('[data-testid="notif-summary"]')) };
  await step('notificaciones', out.pending);
  await click('Abrir y descargar', item);
  await step('aviso-comparecer', { confirm: 'Comparecer en DEHú' });
  await step('carpeta-de-documentos', { choose: ${JSON.stringify(docs)}, folder: true, title: 'Dónde guardar «Asunto ${NOTIFICATION}»' });
  const card = await until(() => document.querySelector('[data-testid="notif-opened"]'), { what: 'the opened card' });
  await until(() => !item(), { what: 'the item out of the pending list' });
  out.opened = text(card);
  await step('notificacion-aceptada', { card: out.opened });
  `,
];
// The documents: the delivered item searched on the documents page,
// downloaded into the documents folder the notification chose, then shown in
// its folder (the file manager double records the call).
const documentSteps = () => [
  `
  await go('Documentos', 'Documentos de DEHú');
  const row = () => document.querySelector('tr[data-id="${DELIVERED}"]');
  await click('Buscar en DEHú (todos)');
  await until(row, { what: 'the delivered item' });
  await until(() => buttonNamed('Buscar en DEHú (todos)'), { what: 'the search to end' });
  out.found = text(row());
  await step('documentos', { row: out.found });
  await click('Descargar', row);
  await until(() => buttonNamed('Ver en carpeta', row), { what: 'the saved document' });
  out.saved = text(row());
  await step('documento', { row: out.saved });
  await click('Ver en carpeta', row);
  await step('documento-en-su-carpeta', { reveal: true });
  `,
];

const script = (snippets) => `const out = {};\n${snippets.join('\n')}\nreturn out;`;

// ---- The day ------------------------------------------------------------------

test('a day at the office in the real window: first start, certificate, vault, second PC, settings, About, restart', async () => {
  const a = pc('equipo-a');
  const b = pc('equipo-b');
  mkdirSync(a.share, { recursive: true });
  const { pfx, fingerprint } = makePkcs12(path.join(a.home, 'ficheros'));
  try {
    // The first PC, first start.
    const answer = async (p, info) => {
      if (info.choose) await choose(p, info.title, info.choose, Boolean(info.folder));
      if (info.confirm) await confirm(p, info.confirm);
      if (info.name === 'cliente-elegido') {
        clientStored = sql(
          a.env,
          `SELECT client FROM cert_meta WHERE lower(fingerprint) = lower('${fingerprint}') AND client <> '';`,
        );
      }
      // Keys typed into the window as the user types them, a pause after each
      // for the web view's suggestion list to follow.
      for (const [kind, what] of info.keys ?? []) {
        if (kind === 'type') xdotool('type', '--delay', '120', what);
        else xdotool('key', what);
        await new Promise((r) => setTimeout(r, 700));
      }
      if (info.keys) await screenshot(p, { name: `${info.name}-tecleado` });
    };
    let clientStored;
    const docs = path.join(a.home, 'documentos-dehu');
    mkdirSync(docs);
    await scriptDehu();
    const callsBefore = desktop.calls.length;
    let program = start(a, script(firstStart({ pfx, share: a.share, fingerprint, docs })), (info) => answer(a, info));
    const day = await program.result;
    assert.equal(day.welcome.welcome, 'Bienvenido a Velmoranquist');
    assert.equal(day.welcome.rows, 0, 'a fresh HOME has no certificates');
    assert.equal(day.list.panel, HOLDER);
    assert.equal(day.list.rows.length, 1);
    assert.match(day.list.rows[0], new RegExp(HOLDER));
    // The suggestion taken, nothing saved by that Enter; the next one saves it whole.
    assert.deepEqual({ value: day.picked.value, saved: day.picked.saved }, { value: 'Talleres Ruiz', saved: false });
    assert.deepEqual(clientStored, [], 'nothing stored for the certificate by the Enter that took the suggestion');
    assert.deepEqual(day.picked.stored, ['Talleres Ruiz']);
    assert.ok(
      existsSync(path.join(a.env.XDG_DATA_HOME, `${APP_ID}.certstore`, `${fingerprint}.der`)),
      'installed in the user store',
    );
    assert.ok(existsSync(path.join(a.share, 'velmoranquist', 'vault.json')), 'the vault is in the shared folder');
    assert.equal(
      day.vault.remember,
      'No se ha recordado la contraseña en este equipo: este escritorio no tiene un gestor de credenciales ' +
        '(Secret Service) que pueda guardarla. La bóveda está abierta; la próxima vez habrá que escribir la contraseña.',
    );
    assert.match(day.vault.identity, / · contraseña no guardada en este equipo$/);
    assert.ok(
      existsSync(path.join(a.share, 'velmoranquist', 'certs', `${fingerprint}.p12.enc`)),
      'the certificate is in the vault',
    );
    assert.deepEqual([day.settings.warn_days, day.settings.alert_days, day.settings.critical_days], [90, 45, 10]);
    assert.match(day.about, /0\.1\.48/, 'the About page shows the version');

    // The notification: checked and accepted at the service with the
    // holder's certificate, its document saved in the folder chosen, which
    // became the documents folder.
    assert.match(day.pending.item, new RegExp(`Asunto ${NOTIFICATION}`));
    assert.match(day.pending.summary, /^1\s*pendiente de comparecer/);
    assert.match(day.opened, new RegExp(`^Abierta en DEHú y guardada: .*Asunto ${NOTIFICATION}`));
    const requests = await dehu.requests();
    const access = requests.filter((r) => r.operation === 'PeticionAcceso');
    assert.equal(access.length, 1, 'accepted once');
    assert.equal(access[0].children.identificador, NOTIFICATION);
    assert.equal(access[0].fingerprint, fingerprint);
    const [acceso] = sql(
      a.env,
      `SELECT documento, justificante FROM dehu_accesos WHERE identificador = '${NOTIFICATION}';`,
    );
    assert.equal(path.dirname(acceso.documento), docs);
    assert.equal(readFileSync(acceso.documento, 'utf8'), DOCUMENT);
    assert.ok(existsSync(acceso.justificante), 'the receipt saved beside it');
    assert.equal(day.settings.dehu_docs_dir, docs);

    // The delivered item: found, downloaded into the documents folder and
    // shown in it by the file manager.
    assert.match(day.found, /Requerimiento ya atendido/);
    const delivered = filesUnder(docs).filter((f) => path.basename(f).includes(DELIVERED));
    assert.equal(delivered.length, 1, `${DELIVERED} in ${filesUnder(docs)}`);
    assert.equal(readFileSync(delivered[0], 'utf8'), DELIVERED_DOCUMENT);
    const reveals = await until(
      () => {
        const c = desktop.calls.slice(callsBefore).filter((call) => call.method === 'ShowItems');
        return c.length && c;
      },
      { ...WINDOW_WAIT, what: 'the file manager call', timeout: 10000 },
    );
    assert.equal(reveals.length, 1);
    assert.deepEqual(reveals[0].uris, [pathToFileURL(delivered[0]).href]);

    // The user gives the window another place and size, then closes it.
    const shown = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
    xtool('move-resize', TITLE, 60, 40, 1200, 760);
    const moved = await until(
      () => {
        const g = geometry();
        return g && g.width === 1200 && g.height === 760 && g.x !== shown.x && g;
      },
      { ...WINDOW_WAIT, what: 'the move' },
    );
    assert.equal(await closeWindow(a, program), 0);
    assert.ok(existsSync(a.stateFile), 'the window state is saved at exit');

    // The second PC, with a HOME of its own, opens the same vault and installs
    // the certificate from it.
    program = start(
      b,
      script([
        `
        await until(() => h1() === 'Certificados', { what: 'the certificates page' });
        await fill('Gestoría o despacho', 'Asesoría Ejemplo SL');
        await click('Continuar');
        await until(() => region('Bienvenida'), { what: 'the second face' });
        await click('Configurar la carpeta compartida');
        await until(() => h1() === 'Sincronización', { what: 'the synchronisation page' });
        await click('Elegir carpeta…');
        await step('elegir-carpeta', { choose: ${JSON.stringify(a.share)}, folder: true, title: 'Carpeta compartida de la organización' });
        await shows('En esa carpeta ya hay una bóveda. Introduce la contraseña de la organización.');
        await fill('Contraseña de la organización', ${JSON.stringify(OFFICE_PASSWORD)});
        await check('Recordar la contraseña en este equipo', false);
        await click('Abrir');
        await shows('Bóveda abierta.');
        await shows(${JSON.stringify(HOLDER.split(' ').slice(0, 2).join(' '))});
        await step('boveda-compartida');
        await go('Certificados', 'Certificados');
        const panel = await openRow(${JSON.stringify(HOLDER)});
        await shows('Este certificado está en la bóveda pero no en este equipo.');
        await step('solo-en-la-boveda');
        await click('Instalar en este equipo', panel);
        await shows('Instalado en este equipo.');
        out.rows = rows();
        await step('instalado-desde-la-boveda', { rows: out.rows });
        `,
      ]),
      (info) => answer(b, info),
    );
    const second = await program.result;
    assert.equal(second.rows.length, 1);
    assert.ok(
      existsSync(path.join(b.env.XDG_DATA_HOME, `${APP_ID}.certstore`, `${fingerprint}.der`)),
      'the second PC installed the certificate from the vault',
    );
    assert.equal(await closeWindow(b, program), 0);

    // The first PC again: the window where the user left it, the certificate
    // and the settings still there, the welcome card gone.
    program = start(
      a,
      script([
        `
        await until(() => h1() === 'Certificados', { what: 'the certificates page' });
        await until(() => rows().length > 0, { what: 'the list' });
        out.rows = rows();
        out.welcome = Boolean(region('Tu gestoría') || region('Bienvenida'));
        out.settings = await window.__velmoranquist.invoke('settings_get', {});
        await step('reinicio', { rows: out.rows });
        `,
      ]),
    );
    const again = await program.result;
    assert.deepEqual(
      place(await until(geometry, { ...WINDOW_WAIT, what: 'the window' })),
      place(moved),
      'the window comes back as it was left',
    );
    assert.equal(again.rows.length, 1);
    assert.equal(again.welcome, false, 'the welcome card does not come back');
    assert.equal(again.settings.warn_days, 90);
    assert.equal(await closeWindow(a, program), 0);

    const panic = (p) => path.join(p.env.XDG_STATE_HOME, APP_ID, 'velmoranquist-panic.log');
    assert.ok(!existsSync(panic(a)) && !existsSync(panic(b)), 'no panic log');
    assert.ok(shots.length >= 12, `screenshots taken: ${shots.length}`);
  } finally {
    stopLeftovers();
    a.cleanup();
    b.cleanup();
  }
});

test('a second start brings the running window to the front and ends, one without a bus refuses; the first one’s note stays', async () => {
  const p = pc('equipo-unico');
  const fp = 'AB'.repeat(32);
  const meta = (notes) => ({
    fingerprint: fp,
    alias: '',
    issued_by: '',
    owner: '',
    notes,
    tags: [],
    updated_at: 1,
    updated_by: '',
  });
  // What the second start would do with a window of its own: save its note over the first's.
  const secondScript = path.join(p.home, 'second-script.js');
  writeFileSync(
    secondScript,
    `await window.__velmoranquist.invoke('meta_save', { meta: ${JSON.stringify(meta('nota de la segunda'))} }); return 'segunda';`,
    { mode: 0o600 },
  );
  const xprop = (...args) => run('xprop', args.map(String), { env: { ...process.env, ...x.env } });
  const installed = installFolderBeingUpdated(path.join(p.home, 'programa'));
  try {
    let second;
    const program = start(
      p,
      `
      await until(() => h1() === 'Certificados', { what: 'the certificates page' });
      await window.__velmoranquist.invoke('meta_save', { meta: ${JSON.stringify(meta('nota de la primera'))} });
      await step('nota-guardada');
      return 'primera';
      `,
      async (info) => {
        if (info.name !== 'nota-guardada') return;
        // The user has put the window away, and starts the program again.
        const w = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
        xdotool('windowminimize', '--sync', w.id);
        await until(() => /Iconic/.test(xprop('-id', w.id, 'WM_STATE')), {
          ...WINDOW_WAIT,
          what: 'the window put away',
        });
        second = await secondStart(p, secondScript);
        const active = () => Number(/window id # (0x[0-9a-f]+)/.exec(xprop('-root', '_NET_ACTIVE_WINDOW'))?.[1]);
        await until(() => /Normal/.test(xprop('-id', w.id, 'WM_STATE')) && active() === w.id, {
          ...WINDOW_WAIT,
          what: 'the first window in front',
        });
        await screenshot(p, { name: 'segundo-inicio' });
        second.windows = xdotool('search', '--onlyvisible', '--name', `^${TITLE}$`).trim().split('\n').length;

        // A start where no session bus makes the program unique finds the data
        // folder held: it says so in a message of its own and opens nothing.
        // It starts from an install folder where an update is being unpacked
        // (as the first one may be doing), and leaves that alone.
        const bare = spawn(installed.program, [], {
          env: {
            ...programEnv(p, secondScript),
            DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(p.home, 'sin-bus')}`,
          },
          cwd: p.home,
          stdio: ['ignore', 'ignore', 'pipe'],
        });
        running.add(bare);
        let bareErr = '';
        bare.stderr.on('data', (d) => (bareErr += d));
        await until(() => bareErr.includes('Velmoranquist ya está abierto'), {
          ...WINDOW_WAIT,
          what: `the refusal: ${bareErr}`,
        });
        await until(() => xdotool('search', '--onlyvisible', '--name', `^${TITLE}$`).trim().split('\n').length === 2, {
          ...WINDOW_WAIT,
          what: 'the message',
        });
        await screenshot(p, { name: 'sin-bus' });
        bare.kill('SIGTERM');
        second.bare = bareErr;
        second.staged = existsSync(installed.staged) && readFileSync(installed.staged, 'utf8');
      },
    );
    assert.equal(await program.result, 'primera');
    assert.equal(second.code, 0, second.err);
    assert.doesNotMatch(second.err, /page-script/, 'the second start ran no page');
    assert.equal(second.windows, 1);
    assert.ok(
      second.bare.includes(
        `Velmoranquist ya está abierto con la carpeta de datos ${path.join(p.env.XDG_DATA_HOME, APP_ID)} (en otra ` +
          'sesión o en otro programa): ciérralo allí antes de abrirlo otra vez. No se ha cambiado nada.\n',
      ),
      second.bare,
    );
    assert.doesNotMatch(second.bare, /page-script/, 'the start without a bus ran no page');
    assert.equal(second.staged, 'a medio descomprimir', 'the update being unpacked is left as it was');
    assert.deepEqual(sql(p.env, 'SELECT notes FROM cert_meta;'), [{ notes: 'nota de la primera' }]);
    assert.equal(await closeWindow(p, program), 0);
  } finally {
    stopLeftovers();
    p.cleanup();
  }
});

test('a second start while the window is on another desktop brings it to the desktop the user is on, in front', async () => {
  const p = pc('otro-escritorio');
  const secondScript = path.join(p.home, 'second-script.js');
  writeFileSync(secondScript, `return 'segunda';`, { mode: 0o600 });
  const xprop = (...args) => run('xprop', args.map(String), { env: { ...process.env, ...x.env } });
  const cardinal = (text) => Number(/= (\d+)/.exec(text)?.[1]);
  const desktopOf = (id) => cardinal(xprop('-id', id, '_NET_WM_DESKTOP'));
  const current = () => cardinal(xprop('-root', '_NET_CURRENT_DESKTOP'));
  const active = () => Number(/window id # (0x[0-9a-f]+)/.exec(xprop('-root', '_NET_ACTIVE_WINDOW'))?.[1]);
  try {
    let seen;
    const program = start(
      p,
      `
      await until(() => h1() === 'Certificados', { what: 'the certificates page' });
      await step('en-otro-escritorio');
      return 'primera';
      `,
      async (info) => {
        if (info.name !== 'en-otro-escritorio') return;
        // The user sends the window to the second desktop and stays on the first.
        const w = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
        assert.equal(current(), 0);
        xdotool('set_desktop_for_window', w.id, 1);
        await until(() => desktopOf(w.id) === 1, { ...WINDOW_WAIT, what: 'the window on the second desktop' });
        const { code, err } = await secondStart(p, secondScript);
        assert.equal(code, 0, err);
        assert.doesNotMatch(err, /page-script/, 'the second start ran no page');
        const look = () => ({
          desktop: desktopOf(w.id),
          current: current(),
          active: active() === w.id,
          attention: /DEMANDS_ATTENTION/.test(xprop('-id', w.id, '_NET_WM_STATE')),
        });
        const want = { desktop: 0, current: 0, active: true, attention: false };
        seen = await until(() => JSON.stringify(look()) === JSON.stringify(want) && look(), {
          ...WINDOW_WAIT,
          timeout: 15000,
          what: 'the window on the user’s desktop, in front',
        }).catch(() => look());
        await screenshot(p, { name: 'traida-al-escritorio' });
      },
    );
    assert.equal(await program.result, 'primera');
    assert.deepEqual(seen, { desktop: 0, current: 0, active: true, attention: false });
    assert.equal(await closeWindow(p, program), 0);
  } finally {
    stopLeftovers();
    p.cleanup();
  }
});

// ---- A small screen -------------------------------------------------------------

/**
 * A virtual X server of `width` x `height` with its window manager and a
 * panel along the bottom that keeps `panel` pixels from the windows; stop()
 * ends them.
 */
async function smallScreen(width, height, panel) {
  const from = String(900 + (process.pid % 90));
  const hold = spawn(
    'xvfb-run',
    ['-a', '-n', from, '-s', `-screen 0 ${width}x${height}x24 -nolisten tcp`, XTOOL, 'hold'],
    {
      stdio: ['pipe', 'pipe', 'inherit'],
    },
  );
  const [display, xauthority] = await firstLines(hold.stdout, 2);
  const env = { DISPLAY: display, XAUTHORITY: xauthority };
  const home = path.join(work.home, 'pantalla-pequena');
  mkdirSync(home, { recursive: true });
  const ready = path.join(home, 'wm-ready');
  const wm = spawn('openbox', ['--sm-disable', '--startup', `touch ${ready}`], {
    env: { ...process.env, ...env, HOME: home, XDG_DATA_DIRS: SYSTEM_DATA },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  await until(() => existsSync(ready), { ...WINDOW_WAIT, what: 'the window manager', timeout: 30000 });
  const dock = spawn(XTOOL, ['panel', String(panel)], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await firstLines(dock.stdout, 1);
  const stop = () => {
    dock.stdin.end();
    wm.kill('SIGTERM');
    hold.stdin.end();
  };
  return { env, hold, wm, stop };
}

// The page's controls as a user meets them: each one scrolled into view as
// the page does, where it then lies in the view, and whether a click on its
// middle reaches it.
const REACH_LIB = String.raw`
const controls = (scope) =>
  [...scope.querySelectorAll('button, a[href], input, select, textarea, summary')].filter(
    (el) => !el.disabled && el.type !== 'hidden' && el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden',
  );
const nameOf = (el) =>
  (el.getAttribute('aria-label') || text(el) || text(el.closest('label')) || text(el.id && document.querySelector('label[for="' + el.id + '"]')) || el.placeholder || el.name || el.tagName).slice(0, 60);
const reach = (where, scope = document) =>
  controls(scope).map((el) => {
    el.scrollIntoView({ block: 'center', inline: 'nearest' });
    const r = el.getBoundingClientRect();
    // A link broken over two lines is clicked on its first line.
    const first = el.getClientRects()[0];
    const hit = document.elementFromPoint(first.left + first.width / 2, first.top + first.height / 2);
    const label = hit?.closest('label');
    const takes = Boolean(hit) && (hit === el || el.contains(hit) || Boolean(label && (label.contains(el) || (el.id && label.htmlFor === el.id))));
    return { where, name: nameOf(el), top: r.top, bottom: r.bottom, left: r.left, right: r.right, takes };
  });
`;

test('on a 1024 x 600 screen with a panel the window fits the work area, and every action of the pages and the panel can be clicked', async () => {
  const big = x;
  const small = await smallScreen(1024, 600, 32);
  const area = { x: 0, y: 0, width: 1024, height: 568 };
  x = small;
  // A shared folder of its own, without the vault that the day at the office made.
  const p = pc('pantalla-pequena');
  p.share = path.join(p.home, 'compartida');
  mkdirSync(p.share, { recursive: true });
  const { pfx } = makePkcs12(path.join(p.home, 'ficheros'));
  const xprop = (...args) => run('xprop', args.map(String), { env: { ...process.env, ...x.env } });
  try {
    let window;
    const program = start(
      p,
      `${REACH_LIB}
      const out = { controls: [] };
      await until(() => h1() === 'Certificados', { what: 'the certificates page' });
      await step('ventana', { view: { width: innerWidth, height: innerHeight } });
      out.controls.push(...reach('Certificados'));
      ${addCertificate(pfx, `out.controls.push(...reach('Añadir certificado', addDialog()));`)}
      const panel = await until(() => document.querySelector('aside.cert-panel'), { what: 'the panel' });
      await until(() => text(panel.querySelector('h2')) === ${JSON.stringify(HOLDER)}, { what: 'the holder in the panel' });
      out.controls.push(...reach('panel', panel));
      await step('panel');
      for (const [link, heading] of [['Notificaciones', 'Notificaciones'], ['Documentos', 'Documentos de DEHú'], ['Ajustes', 'Ajustes'], ['Acerca de', 'Acerca de Velmoranquist']]) {
        await go(link, heading);
        await frames();
        out.controls.push(...reach(link));
      }
      await go('Sincronización', 'Sincronización');
      await click('Elegir carpeta…');
      await step('elegir-carpeta', { choose: ${JSON.stringify(p.share)}, folder: true, title: 'Carpeta compartida de la organización' });
      await shows('Crear la bóveda de la organización');
      out.controls.push(...reach('Sincronización'));
      out.create = buttonNamed('Crear bóveda') ? nameOf(buttonNamed('Crear bóveda')) : null;
      await step('crear-boveda');
      return out;
      `,
      async (info) => {
        if (info.choose) await choose(p, info.title, info.choose, Boolean(info.folder));
        if (info.name !== 'ventana') return;
        const g = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
        const w = await until(() => /= (\d+), (\d+), (\d+), (\d+)/.exec(xprop('-id', g.id, '_NET_FRAME_EXTENTS')), {
          ...WINDOW_WAIT,
          what: 'the frame',
        });
        const [left, right, top, bottom] = w.slice(1).map(Number);
        window = { ...place(g), left, right, top, bottom, view: info.view };
      },
    );
    const out = await program.result;

    // The window with its frame lies within the work area, and the page is
    // as large as the window shows it.
    const frame = {
      x: window.x - window.left,
      y: window.y - window.top,
      right: window.x + window.width + window.right,
      bottom: window.y + window.height + window.bottom,
    };
    assert.ok(
      frame.x >= area.x && frame.y >= area.y && frame.right <= area.width && frame.bottom <= area.height,
      `the window ${JSON.stringify(window)} within the work area ${JSON.stringify(area)}`,
    );
    assert.deepEqual(window.view, { width: window.width, height: window.height });

    // Every control, once scrolled into view, lies whole in the part of the
    // page on the screen, and a click on it reaches it.
    const shown = {
      width: Math.min(window.view.width, area.width - window.x),
      height: Math.min(window.view.height, area.height - window.y),
    };
    const where = new Set(out.controls.map((c) => c.where));
    assert.deepEqual(
      [...where],
      [
        'Certificados',
        'Añadir certificado',
        'panel',
        'Notificaciones',
        'Documentos',
        'Ajustes',
        'Acerca de',
        'Sincronización',
      ],
    );
    const names = out.controls.map((c) => c.name);
    for (const wanted of ['Quitar este certificado…', 'Crear bóveda']) {
      assert.ok(
        names.some((n) => n.startsWith(wanted)),
        `${wanted} among ${names.join(' | ')}`,
      );
    }
    const missed = out.controls.filter(
      (c) => !c.takes || c.top < 0 || c.left < 0 || c.bottom > shown.height + 0.5 || c.right > shown.width + 0.5,
    );
    assert.deepEqual(missed, [], `out of reach in a view of ${shown.width} x ${shown.height}`);
    assert.equal(await closeWindow(p, program), 0);

    // The size and place a larger screen left are put back within this one's work area.
    writeFileSync(
      p.stateFile,
      JSON.stringify({ main: { width: 1400, height: 900, x: 100, y: 50, maximized: false, visible: true } }),
    );
    let again;
    const restored = start(p, `await step('restaurada'); return 'restaurada';`, async () => {
      const g = await until(geometry, { ...WINDOW_WAIT, what: 'the window' });
      const e = /= (\d+), (\d+), (\d+), (\d+)/
        .exec(xprop('-id', g.id, '_NET_FRAME_EXTENTS'))
        .slice(1)
        .map(Number);
      again = { x: g.x - e[0], y: g.y - e[2], right: g.x + g.width + e[1], bottom: g.y + g.height + e[3] };
    });
    assert.equal(await restored.result, 'restaurada');
    assert.ok(
      again.x >= 0 && again.y >= 0 && again.right <= area.width && again.bottom <= area.height,
      `the restored window ${JSON.stringify(again)} within the work area`,
    );
    assert.equal(await closeWindow(p, restored), 0);
  } finally {
    stopLeftovers();
    p.cleanup();
    x = big;
    small.stop();
  }
});
