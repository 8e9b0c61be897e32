// The PCs of an office through the harness, each a harness with its own HOME
// (startPc, the one PC helper of the suites that play PCs), and the office
// password. An office of many PCs (officeRun): each with its own host name,
// so each has its own author in the shared files, all on one vault folder
// made by the tests' own vault writer. The
// PCs edit certificate metadata, clients and archive marks at random and run
// the certificate list (the periodic synchronisation) now and then; then
// every PC runs the list in turn until all hold the same rows. Used by
// tests/e2e/commands/shared-folder.test.mjs (a short run) and bench/office_convergence.mjs
// (the full minute).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { scratchHome, startHarness, invokeHttp, APP_ID, TESTS_DIR, run } from './support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
export const OFFICE_PASSWORD = 'contraseña de la oficina';

/**
 * The vault folder as the tests' own reader (tests/tools/vault_tool.py) sees
 * it, with the office password: its entries, key bundles and shared files.
 */
export function readVault(folder) {
  const r = spawnSync('/usr/bin/python3', [path.join(TOOLS, 'vault_tool.py'), 'read', folder], {
    input: OFFICE_PASSWORD,
    encoding: 'utf8',
    maxBuffer: 256 * 1024 * 1024,
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

/** A scratch folder for one office: the share and the PCs' homes. */
export function scratchRoot(prefix) {
  const base = process.env.VQ_SCRATCH || tmpdir();
  mkdirSync(base, { recursive: true });
  return mkdtempSync(path.join(base, prefix));
}

/** A certificate's metadata record as `meta_save` takes it: every field blank but those given. */
export const metaRecord = (fingerprint, fields = {}) => ({
  fingerprint,
  alias: '',
  issued_by: '',
  owner: '',
  notes: '',
  tags: [],
  client: '',
  dehu_enabled: false,
  updated_at: 0,
  updated_by: '',
  ...fields,
});

/**
 * The vault entry of fingerprint `fp`, the `i`-th of a test's list: a person's
 * certificate «TITULAR i» expiring in 2031, with the metadata record of
 * `meta` (see metaRecord).
 */
export function vaultEntry(fp, i, meta = {}) {
  return {
    fingerprint: fp,
    snapshot: {
      holder: `TITULAR ${i}`,
      nif: null,
      organization: null,
      organization_id: null,
      kind: 'persona-fisica',
      provider: 'fnmt',
      issuer_cn: 'AC FNMT Usuarios',
      not_after: '2031-01-01T00:00:00Z',
      not_after_ts: 1924992000 + i,
    },
    meta: metaRecord(fp, meta),
  };
}

/**
 * A vault in `folder` holding one metadata entry per fingerprint, stamped
 * `updated_at` (Unix seconds) by "oficina@pc-00"; with `bundles`, each with a
 * key bundle too (bytes that are no real PKCS#12: enough for what lists,
 * removes or copies entries), else none; with `nifs`, each certificate with a
 * NIF of its own, as an office's are.
 */
export function createVault(folder, fingerprints, { updated_at = 1700000000, bundles = false, nifs = false } = {}) {
  const entries = fingerprints.map((fp, i) => {
    const e = vaultEntry(fp, i, { alias: 'inicial', updated_at, updated_by: 'oficina@pc-00' });
    if (nifs) e.snapshot.nif = nifOf(10000000 + i);
    return e;
  });
  return run('/usr/bin/python3', [path.join(TOOLS, 'vault_tool.py'), 'create', folder], {
    input: JSON.stringify({
      password: OFFICE_PASSWORD,
      entries,
      bundles: bundles
        ? Object.fromEntries(
            fingerprints.map((fp) => [fp, { p12_base64: 'AAEC', password: `clave ${fp.slice(0, 8)}` }]),
          )
        : {},
      profile: null,
    }),
  }).trim();
}

/**
 * One PC: a harness with its own HOME, against the real core. Options, all
 * optional: `name`, its host name (so that it is its own author in the
 * shared files); `home`, a scratchHome() the caller made and removes (else
 * one of its own, removed by stop()); `env`, more variables; `args`, more
 * options of the harness; `prefix`, a command that runs it (see
 * startHarness); `harness`, another program than VQ_HARNESS; `prepare(env)`,
 * which fills the PC's folders (its certificate store, say) before it starts.
 *
 * The PC has `call` (the reply envelope), `ok` (the value; a failure fails the
 * test), `fails` (the error text; a success fails the test), `restart()`
 * (the same home again) and `stop()`, which waits for the harness to end. A
 * request sent just as the bridge closed its idle connection is sent again
 * and counted in `retries`.
 */
export async function startPc({ name, home, env = {}, args = [], prefix = [], harness, prepare } = {}) {
  const owned = !home;
  const scratch = home ?? scratchHome();
  const fullEnv = { ...scratch.env, ...(name ? { USER: 'oficina', HOSTNAME: name } : {}), ...env };
  prepare?.(fullEnv);
  const start = () => {
    // startHarness starts the program it finds in VQ_HARNESS at once.
    const saved = process.env.VQ_HARNESS;
    if (harness) process.env.VQ_HARNESS = harness;
    const starting = startHarness(fullEnv, args, prefix);
    if (saved === undefined) delete process.env.VQ_HARNESS;
    else process.env.VQ_HARNESS = saved;
    return starting;
  };
  const data = path.join(scratch.env.XDG_DATA_HOME, APP_ID);
  const pc = {
    name,
    home: scratch,
    env: fullEnv,
    harness: await start(),
    get url() {
      return this.harness.url;
    },
    data,
    database: path.join(data, 'velmoranquist.sqlite'),
    storeDir: path.join(scratch.env.XDG_DATA_HOME, `${APP_ID}.certstore`),
    retries: 0,
    async call(cmd, callArgs = {}) {
      let r;
      try {
        r = await invokeHttp(this.harness.url, cmd, callArgs);
      } catch (e) {
        // The bridge closes a connection idle for a second; a request sent on
        // it at that moment never reached the program: sent again, counted.
        if (!['UND_ERR_SOCKET', 'ECONNRESET', 'EPIPE'].includes(e?.cause?.code)) throw e;
        this.retries += 1;
        r = await invokeHttp(this.harness.url, cmd, callArgs);
      }
      assert.equal(r.status, 200, `${name ?? 'PC'} ${cmd}`);
      return r.body;
    },
    async ok(cmd, callArgs = {}) {
      const body = await this.call(cmd, callArgs);
      assert.equal(body.ok, true, `${cmd}: ${body.error}`);
      return body.value;
    },
    async fails(cmd, callArgs = {}) {
      const body = await this.call(cmd, callArgs);
      assert.equal(body.ok, false, `${cmd} answered ${JSON.stringify(body.value)}`);
      assert.equal(typeof body.error, 'string', cmd);
      return body.error;
    },
    async halt() {
      if (this.harness.child.exitCode !== null || this.harness.child.signalCode !== null) return;
      const exited = new Promise((resolve) => this.harness.child.once('exit', resolve));
      this.harness.stop();
      await exited;
    },
    async restart() {
      await this.halt();
      this.harness = await start();
    },
    async stop() {
      await this.halt();
      if (owned) scratch.cleanup();
    },
  };
  return pc;
}

/** The rows of one table of a PC's database, as the sqlite3 program reads them. */
export function tableRows(pc, sql) {
  const out = run('sqlite3', ['-json', pc.database, sql]);
  return out.trim() === '' ? [] : JSON.parse(out);
}

/** What a PC holds of the shared data: metadata, clients and marks, each by key. */
export function pcState(pc) {
  const byKey = (rows, key) => Object.fromEntries(rows.map((r) => [r[key], JSON.stringify(r)]));
  return {
    meta: byKey(
      tableRows(
        pc,
        'SELECT fingerprint, alias, issued_by, owner, notes, tags, client, dehu_enabled, ' +
          'updated_at, updated_by FROM cert_meta ORDER BY fingerprint',
      ),
      'fingerprint',
    ),
    clients: byKey(
      tableRows(
        pc,
        'SELECT nif, nombre, entidad, enabled, deleted, updated_at, updated_by ' + 'FROM dehu_clients ORDER BY nif',
      ),
      'nif',
    ),
    seen: byKey(
      tableRows(pc, 'SELECT identificador, fingerprint, seen, at, by FROM dehu_seen ORDER BY identificador'),
      'identificador',
    ),
  };
}

/** Per kind, the keys whose row is not the same on every PC (a key some PC lacks counts too). */
export function divergence(states) {
  const out = {};
  for (const kind of ['meta', 'clients', 'seen']) {
    const keys = new Set(states.flatMap((s) => Object.keys(s[kind])));
    const differing = [...keys].filter((k) => new Set(states.map((s) => s[kind][k] ?? null)).size > 1);
    out[kind] = { keys: keys.size, diverging: differing.length, sample: differing.slice(0, 3) };
  }
  return out;
}

// The order of versions in the shared files: the later time, then the later
// author, then the greater content, texts byte for byte.
const bytes = (s) => Buffer.from(String(s), 'utf8');
function compareFields(a, b, fields) {
  for (const f of fields) {
    const x = a[f];
    const y = b[f];
    let c;
    if (typeof x === 'number' || typeof x === 'boolean') c = Number(x) - Number(y);
    else if (Array.isArray(x)) c = Buffer.compare(bytes(JSON.stringify(x)), bytes(JSON.stringify(y)));
    else c = Buffer.compare(bytes(x), bytes(y));
    if (c !== 0) return c;
  }
  return 0;
}
// The fields of that order, by its rule: the stamp, the author, then every
// other column of the record's table in the order the program's reply lists
// them, the key left out.
export function versionOrder(pc, table, key, record) {
  const columns = tableRows(pc, `SELECT name FROM pragma_table_info('${table}')`).map((c) => c.name);
  const rest = Object.keys(record).filter(
    (k) => columns.includes(k) && k !== key && k !== 'updated_at' && k !== 'updated_by',
  );
  return ['updated_at', 'updated_by', ...rest];
}
export const latest = (versions, fields) =>
  versions.reduce((best, v) => (best === null || compareFields(v, best, fields) > 0 ? v : best), null);

const NIF_LETTERS = 'TRWAGMYFPDXBNJZSQVHLCKE';
const nifOf = (n) => `${String(n).padStart(8, '0')}${NIF_LETTERS[n % 23]}`;

/**
 * The whole run: `pcs` PCs editing for `seconds`, `certs` vault certificates,
 * `clients` clients and `items` items to archive. Returns the figures and the
 * final states. `harness` is the harness program to run (VQ_HARNESS when absent).
 */
export async function officeRun({
  pcs: pcCount,
  seconds,
  certs = 8,
  clients = 8,
  items = 8,
  harness,
  log = () => {},
  maxRounds = 5,
  seed = 1,
}) {
  const root = scratchRoot('office-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const fingerprints = Array.from({ length: certs }, (_, i) =>
    i.toString(16).toUpperCase().padStart(4, '0').repeat(16),
  );
  const nifs = Array.from({ length: clients }, (_, i) => nifOf(10000000 + i * 7919));
  const ids = Array.from({ length: items }, (_, i) => `ITEM-${i}`);
  createVault(share, fingerprints);

  let state = seed >>> 0;
  const random = () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const pick = (list) => list[Math.floor(random() * list.length)];

  const pcs = [];
  try {
    const t0 = Date.now();
    for (let i = 0; i < pcCount; i += 4) {
      const batch = await Promise.all(
        Array.from({ length: Math.min(4, pcCount - i) }, (_, j) =>
          startPc({ name: `pc-${String(i + j).padStart(2, '0')}`, harness }),
        ),
      );
      pcs.push(...batch);
      await Promise.all(batch.map((pc) => pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD })));
    }
    log(`${pcCount} PCs started and unlocked in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

    // Every version a PC stored, by key: the meta_save reply, the client row of
    // the dehu_client_save reply.
    const metaVersions = Object.fromEntries(fingerprints.map((f) => [f, []]));
    const clientVersions = Object.fromEntries(nifs.map((n) => [n, []]));
    const counts = { meta_save: 0, dehu_client_save: 0, dehu_archive: 0, certificates_list: 0, failures: 0 };
    const end = Date.now() + seconds * 1000;

    async function work(pc, index) {
      // A PC often edits one certificate twice within a second of its clock:
      // its second edit is the later one.
      let n = 0;
      while (Date.now() < end) {
        n += 1;
        const r = random();
        try {
          if (r < 0.4) {
            const fp = pick(fingerprints);
            const saved = await pc.ok('meta_save', {
              meta: metaRecord(fp, { alias: `alias ${index}-${n}`, owner: pick(['Ana', 'Luis', 'Eva']) }),
            });
            metaVersions[fp].push(saved);
            counts.meta_save += 1;
          } else if (r < 0.7) {
            const nif = pick(nifs);
            const list = await pc.ok('dehu_client_save', {
              nif,
              nombre: `Cliente ${index}-${n}`,
              entidad: random() < 0.5,
              enabled: true,
            });
            const row = list.find((c) => c.nif === nif);
            if (row) clientVersions[nif].push(row);
            counts.dehu_client_save += 1;
          } else if (r < 0.85) {
            // An item always belongs to the same holder.
            const item = Math.floor(random() * ids.length);
            await pc.ok('dehu_archive', { items: [[ids[item], fingerprints[item % certs]]], archived: random() < 0.6 });
            counts.dehu_archive += 1;
          } else {
            await pc.ok('certificates_list');
            counts.certificates_list += 1;
          }
        } catch (e) {
          // Two PCs rewriting a shared file at once is normal; a failed call
          // is counted, never hidden.
          counts.failures += 1;
          if (counts.failures <= 5) log(`${e.message ?? e}${e.cause ? ` (${e.cause.code ?? e.cause})` : ''}`);
        }
      }
    }
    const editStart = Date.now();
    await Promise.all(pcs.map((pc, i) => work(pc, i)));
    const editSeconds = (Date.now() - editStart) / 1000;
    counts.resent = pcs.reduce((n, pc) => n + pc.retries, 0);
    log(`edits: ${JSON.stringify(counts)} in ${editSeconds.toFixed(1)} s`);

    // The final passes: every PC runs the list in turn, round after round,
    // until all hold the same rows.
    const rounds = [];
    let states = pcs.map(pcState);
    let diverging = divergence(states);
    const before = diverging;
    const passStart = Date.now();
    for (let round = 1; round <= maxRounds; round += 1) {
      const t = Date.now();
      for (const pc of pcs) await pc.ok('certificates_list');
      states = pcs.map(pcState);
      diverging = divergence(states);
      rounds.push({
        round,
        seconds: (Date.now() - t) / 1000,
        diverging: Object.fromEntries(Object.entries(diverging).map(([k, v]) => [k, v.diverging])),
      });
      log(`round ${round}: ${JSON.stringify(rounds.at(-1))}`);
      if (Object.values(diverging).every((d) => d.diverging === 0)) break;
    }
    const passSeconds = (Date.now() - passStart) / 1000;

    // What should have won: the latest of every version stored anywhere.
    const orderOf = (table, key, versions) => {
      const record = Object.values(versions).flat()[0];
      return record ? versionOrder(pcs[0], table, key, record) : [];
    };
    const metaOrder = orderOf('cert_meta', 'fingerprint', metaVersions);
    const clientOrder = orderOf('dehu_clients', 'nif', clientVersions);
    const expected = {
      meta: Object.fromEntries(fingerprints.map((f) => [f, latest(metaVersions[f], metaOrder)])),
      clients: Object.fromEntries(nifs.map((n) => [n, latest(clientVersions[n], clientOrder)])),
    };
    return {
      pcs: pcCount,
      seconds,
      editSeconds,
      counts,
      before,
      rounds,
      passSeconds,
      final: diverging,
      states,
      expected,
    };
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
}
