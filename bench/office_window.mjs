// An office's data behind the real window, for the benches that drive the
// window program under Xvfb with a page script (VQ_TEST_PAGE_SCRIPT, a build
// with VQ_TEST_HOOKS): 40 certificates of people with long accented names in
// the user's store, a vault of those 40 and `entries` more (each with a NIF),
// and 13 notifications pending for 7 watched holders at the DEHú mock
// (velmoranquist-dehu-mock beside the program, or $VQ_DEHU_MOCK).
//
// `officeSetUpScript` is the page script's first part: it points the settings
// at the vault, opens it, watches the 7 holders and checks them once. The
// window runs on an Xvfb of its own (no window manager).
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const support = await import(pathToFileURL(path.join(repo, 'tests/e2e/support.mjs')).href);
const office = await import(pathToFileURL(path.join(repo, 'tests/e2e/office_support.mjs')).href);
const dehuSupport = await import(pathToFileURL(path.join(repo, 'tests/e2e/dehu_support.mjs')).href);

/** The command line: the options of every bench of this office and `own` (node:util's parseArgs). */
export const officeArgs = (own) => parseArgs({ options: { ...OFFICE_OPTIONS, ...own } }).values;

const OFFICE_OPTIONS = {
  program: { type: 'string', default: path.join(repo, 'build-test/velmoranquist') },
  entries: { type: 'string', default: '2000' },
  label: { type: 'string', default: '' },
  json: { type: 'string' },
};

export const CERTIFICATES = 40;
// Notifications pending per watched holder: 13 for the first 7 of the 40.
export const PENDING = [2, 2, 2, 2, 2, 2, 1];

/** The 40 certificates in the user's store (python3-cryptography, tests/tools/cert_batch.py); their fingerprints. */
function installCertificates(home) {
  const fixtures = path.join(home.home, 'fixtures');
  support.run('bash', [path.join(repo, 'tests/fixtures/make-certs.sh'), fixtures]);
  const holders = support.manyHolders(CERTIFICATES);
  const out = support.run('/usr/bin/python3', [path.join(repo, 'tests/tools/cert_batch.py')], {
    input: JSON.stringify({
      store: path.join(home.env.XDG_DATA_HOME, `${support.APP_ID}.certstore`),
      ca_cert: path.join(fixtures, 'ca-fnmt.pem'),
      ca_key: path.join(fixtures, 'ca.key'),
      key: path.join(fixtures, 'rsa.key'),
      certs: holders.map(support.personCert),
    }),
  });
  return JSON.parse(out).map((fingerprint, i) => ({ fingerprint, nif: holders[i].nif }));
}

/**
 * The office in a scratch home: `{ home, folder, installed, watched, dehu,
 * services, cleanup() }`.
 */
export async function setUpOffice({ program, entries }) {
  const home = support.scratchHome();
  const folder = path.join(home.home, 'share');
  const installed = installCertificates(home);
  office.createVault(
    folder,
    [
      ...installed.map((c) => c.fingerprint),
      ...Array.from({ length: entries }, (_, i) => i.toString(16).toUpperCase().padStart(64, '0')),
    ],
    { nifs: true },
  );
  process.env.VQ_DEHU_MOCK ??= path.join(path.dirname(program), 'tests/velmoranquist-dehu-mock');
  const dehu = await dehuSupport.startDehuMock(['--no-verify']);
  const watched = installed.slice(0, PENDING.length);
  const localiza = (items) => ({ localiza: { total: null, items } });
  await dehu.script(
    watched.flatMap(({ nif }, h) => [
      {
        nif,
        tipoEnvio: '2',
        reply: localiza(
          Array.from({ length: PENDING[h] }, (_, k) => ({
            identificador: `N-${h}-${k}`,
            codigoOrigen: `O-${h}-${k}`,
            tipoEnvio: '2',
            concepto: `Requerimiento de información sobre la declaración trimestral del ejercicio ${2020 + k}`,
            organismoEmisor: 'Agencia Estatal de Administración Tributaria',
            organismoEmisorRaiz: 'Ministerio de Hacienda',
            fechaPuestaDisposicion: support.isoDaysAgo(1 + h + k),
          })),
        ),
      },
      { nif, tipoEnvio: '1', reply: localiza([]) },
    ]),
  );
  const services = dehuSupport.writeServicesFile(home.home, dehu);
  return {
    home,
    folder,
    installed,
    watched,
    dehu,
    services,
    cleanup() {
      dehu.stop();
      home.cleanup();
    },
  };
}

/** The page script's first part: the vault opened, the 7 holders watched and checked. */
export const officeSetUpScript = (folder, watched) => `
  const invoke = window.__velmoranquist.invoke;
  const settings = await invoke('settings_get', {});
  await invoke('settings_save', { settings: { ...settings, sync_folder: ${JSON.stringify(folder)}, org_asked: true, onboarding_done: true } });
  await invoke('vault_unlock', { folder: ${JSON.stringify(folder)}, password: ${JSON.stringify(office.OFFICE_PASSWORD)}, remember: false });
  const watched = ${JSON.stringify(watched.map((c) => c.fingerprint))};
  await invoke('meta_set_dehu', { fingerprints: watched, enabled: true });
  await invoke('dehu_check', { fingerprints: watched, force: true });
`;

/**
 * Starts an Xvfb of its own and the program on it with `script` as its page
 * script; `onStep(step)` answers each of the script's pauses (its answer, a
 * string without line breaks, is handed back to the page). Resolves once the
 * script has ended or the program has; the program and Xvfb are stopped then.
 * `display` is the X display and `xenv` the environment for X tools on it.
 */
export async function runWindow({ program, office: o, script, size = '1366x768', onStep }) {
  const display = `:${500 + (process.pid % 300)}`;
  const xvfb = spawn('Xvfb', [display, '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 1500));
  const file = path.join(o.home.home, 'page-script.js');
  writeFileSync(file, script, { mode: 0o600 });
  const env = {
    ...o.home.env,
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    VQ_TEST_PAGE_SCRIPT: file,
    VQ_TEST_SERVICES: o.services,
    no_proxy: '127.0.0.1,localhost',
    NO_PROXY: '127.0.0.1,localhost',
  };
  const child = spawn(program, [], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let result;
  try {
    await new Promise((resolve, reject) => {
      createInterface({ input: child.stderr }).on('line', async (l) => {
        if (process.env.VQ_BENCH_VERBOSE) console.error(l);
        let m;
        if ((m = /^page-script-step (.*)$/.exec(l))) {
          try {
            const answer = await onStep(JSON.parse(m[1]), { child, env: { ...process.env, DISPLAY: display } });
            child.stdin.write(`${answer ?? 'ok'}\n`);
          } catch (e) {
            reject(e);
          }
        } else if ((m = /^page-script-error (.*)$/.exec(l))) {
          reject(new Error(m[1]));
        } else if ((m = /^page-script (.*)$/.exec(l))) {
          result = JSON.parse(m[1]);
          resolve();
        }
      });
      child.on('exit', resolve);
    });
  } finally {
    child.kill('SIGTERM');
    xvfb.kill('SIGTERM');
  }
  return result;
}
