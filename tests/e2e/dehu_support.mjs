// Helpers of the suites that drive the notification commands through the
// harness against the DEHú mock program: the mock and its script, the
// harness pointed at it, certificates in a scratch HOME's user store, and
// the scratch database read and prepared with the sqlite3 tool.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, chmodSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { startHarness, APP_ID } from './support.mjs';

/**
 * Starts velmoranquist-dehu-mock. Resolves with what its first line says
 * (base, action_base, ns_base, ca_file, control, holders by name) and
 * script(rules), requests(), reset() and stop().
 */
export function startDehuMock(extraArgs = []) {
  const exe = process.env.VQ_DEHU_MOCK;
  if (!exe) throw new Error('VQ_DEHU_MOCK is not set');
  const child = spawn(exe, extraArgs, { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const hello = JSON.parse(line);
      const control = async (method, p, body) => {
        const r = await fetch(new URL(p, hello.control), {
          method,
          headers: body ? { 'content-type': 'application/json' } : {},
          body: body ? JSON.stringify(body) : undefined,
        });
        const value = await r.json();
        if (!r.ok) throw new Error(`dehu mock ${p}: ${value.error}`);
        return value;
      };
      resolve({
        ...hello,
        holder: Object.fromEntries(hello.holders.map((h) => [h.name, h])),
        script: (rules) => control('POST', '/script', { rules }),
        requests: () => control('GET', '/requests'),
        reset: () => control('POST', '/reset', {}),
        stop: () => child.stdin.end(),
      });
    });
    child.on('exit', (code, signal) => reject(new Error(`dehu mock ended (${code ?? signal}): ${err}`)));
  });
}

/** The harness of a scratch HOME with the notification client pointed at the mock. */
export function startHarnessForMock(env, mock, extraArgs = []) {
  return startHarness({ ...env, no_proxy: '127.0.0.1,localhost', NO_PROXY: '127.0.0.1,localhost' }, [
    '--dehu-base',
    mock.base,
    '--dehu-action-base',
    mock.action_base,
    '--dehu-ns-base',
    mock.ns_base,
    '--ca-file',
    mock.ca_file,
    ...extraArgs,
  ]);
}

/**
 * Writes the program's services.json in a scratch HOME: the notification
 * service at the mock, and `extra` (other services' addresses) beside it.
 * Returns the file's path.
 */
export function writeServicesFile(home, mock, extra = {}) {
  const file = path.join(home, 'services.json');
  writeFileSync(
    file,
    JSON.stringify({
      dehu_base: mock.base,
      dehu_action_base: mock.action_base,
      dehu_ns_base: mock.ns_base,
      dehu_ca_file: mock.ca_file,
      dehu_timeout_ms: 5000,
      ...extra,
    }),
    { mode: 0o600 },
  );
  return file;
}

/** Puts a test certificate with its private key into the HOME's user store. */
export function installHolder(env, holder) {
  const store = path.join(env.XDG_DATA_HOME, `${APP_ID}.certstore`);
  mkdirSync(store, { recursive: true, mode: 0o700 });
  copyFileSync(holder.der_file, path.join(store, `${holder.fingerprint}.der`));
  const key = path.join(store, `${holder.fingerprint}.key`);
  const r = spawnSync('openssl', [
    'pkcs8',
    '-topk8',
    '-nocrypt',
    '-in',
    holder.key_file,
    '-outform',
    'DER',
    '-out',
    key,
  ]);
  if (r.status !== 0) throw new Error(`openssl pkcs8: ${r.stderr}`);
  chmodSync(key, 0o600);
}

export function databasePath(env) {
  return path.join(env.XDG_DATA_HOME, APP_ID, 'velmoranquist.sqlite');
}

/** Runs SQL on the HOME's database with the sqlite3 tool; returns the rows as objects. */
export function sql(env, statements) {
  const r = spawnSync('sqlite3', ['-json', databasePath(env)], {
    input: `.timeout 5000\n${statements}\n`,
    encoding: 'utf8',
  });
  if (r.status !== 0 || r.stderr) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim() ? JSON.parse(r.stdout) : [];
}

/** A text as an SQL literal. */
export function q(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

/** Watches a certificate's notifications in the HOME's database (its metadata row, made when missing). */
export function watch(env, fingerprint) {
  sql(
    env,
    `INSERT OR REPLACE INTO cert_meta (fingerprint, updated_at, updated_by, dehu_enabled)
            VALUES (${q(fingerprint)}, 1, 'prueba', 1);`,
  );
}

/** The content element of a DEHú reply that points at a MIME part (XOP). */
export const xop = (id) =>
  `<contenido><xop:Include xmlns:xop="http://www.w3.org/2004/08/xop/include" href="cid:${id}"/></contenido>`;
