// Hostile arguments through the harness: texts that are no certificate
// fingerprint, paths with a NUL inside, a blank vault folder, a transfer file
// far too large, and the modes of what the program keeps and writes. Every
// refusal comes before anything is stored, shared or written; the store is
// read back with the sqlite3 program, the files with stat.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync,
  closeSync,
  existsSync,
  mkdirSync,
  openSync,
  readdirSync,
  statSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { scratchHome, TESTS_DIR, run, installCertificate } from '../support.mjs';
import { OFFICE_PASSWORD, startPc } from '../office_support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
const BAD_FP = 'huella de certificado no válida: deben ser 64 dígitos hexadecimales';
const NUL_PATH = 'ruta no válida: contiene un carácter nulo';
const NO_FOLDER = 'no se ha indicado la carpeta de la bóveda';
const TOO_LARGE = 'el fichero es demasiado grande para ser un fichero .certvault (el máximo es 256 MiB)';
const MiB = 1024 * 1024;

let pc;
let share;
let cwd; // the harness's working folder: a blank vault folder would name it

// The harness runs under umask 022 (the usual one, which gives 0755 and 0644)
// in a working folder of its own.
const PREFIX = ['/bin/sh', '-c', 'umask 022 && cd "$VQ_CWD" && exec "$0" "$@"'];

const sql = (db, statement) => run('sqlite3', [db, statement]).trim();
const mode = (file) => (statSync(file).mode & 0o7777).toString(8);

// A PC on the given home, in the harness's own working folder.
const pcOn = (home) => startPc({ home, env: { VQ_CWD: cwd }, prefix: PREFIX });

let home;
let fp;

before(async () => {
  home = scratchHome();
  cwd = path.join(home.home, 'trabajo');
  mkdirSync(cwd);
  share = path.join(home.home, 'compartida');
  fp = installCertificate(
    path.join(home.env.XDG_DATA_HOME, 'es.marlowquendisvar.velmoranquist.certstore'),
    path.join(home.home, 'cert'),
    { key: 'ec' },
  );
  pc = await pcOn(home);
  await pc.ok('vault_create', { folder: share, password: OFFICE_PASSWORD, remember: false });
});

after(async () => {
  await pc?.stop();
  home?.cleanup();
});

const meta = (fingerprint) => ({
  fingerprint,
  alias: 'a',
  issued_by: '',
  owner: '',
  notes: '',
  tags: [],
  client: 'cliente hostil',
  dehu_enabled: false,
  updated_at: 0,
  updated_by: '',
});

test('every command that stores or shares by fingerprint refuses a text that is none, and stores nothing', async () => {
  const hostile = [
    '',
    'ab',
    '../../etc/shadow',
    'A'.repeat(63),
    'A'.repeat(65),
    'G'.repeat(64),
    `${'A'.repeat(63)}\0`,
    `${'A'.repeat(32)}\0${'A'.repeat(31)}`,
    ` ${'A'.repeat(64)}`,
    `${'A'.repeat(64)}\n`,
    'Á'.repeat(32),
    'x'.repeat(7 * MiB),
  ];
  const settings = await pc.ok('settings_get');
  const commands = [
    ['meta_save', (f) => ({ meta: meta(f) })],
    ['meta_set_dehu', (f) => ({ fingerprints: [fp, f], enabled: true })],
    ['meta_set_client', (f) => ({ fingerprints: [f], client: 'cliente hostil' })],
    ['dehu_gestoria_set', (f) => ({ fingerprints: [f] })],
    ['store_set_active', (f) => ({ fingerprint: f, active: false })],
    ['vault_upload', (f) => ({ fingerprint: f })],
    ['cert_delete', (f) => ({ fingerprint: f, fromSystem: true, fromVault: true, backupToVault: true })],
  ];
  for (const [cmd, args] of commands) {
    for (const f of hostile) {
      assert.equal(await pc.fails(cmd, args(f)), BAD_FP, `${cmd} with ${JSON.stringify(f.slice(0, 70))}`);
    }
  }
  // The settings form never takes the agency's choice, hostile or not.
  for (const f of hostile) await pc.ok('settings_save', { settings: { ...settings, dehu_gestoria_certs: [f] } });
  assert.equal(sql(pc.database, 'SELECT count(*) FROM cert_meta;'), '0');
  assert.deepEqual((await pc.ok('settings_get')).dehu_gestoria_certs, []);
  assert.deepEqual(await pc.ok('clients_list'), []);
  assert.deepEqual(await pc.ok('vault_entries'), []);
  assert.ok(
    readdirSync(path.join(home.env.XDG_DATA_HOME, 'es.marlowquendisvar.velmoranquist.certstore')).every((n) =>
      n.startsWith(fp),
    ),
    'no marker under another name',
  );

  // Either case is a fingerprint; it is kept upper-cased, as before.
  const lower = fp.toLowerCase();
  assert.equal((await pc.ok('meta_save', { meta: meta(lower) })).fingerprint, fp);
  assert.equal(await pc.ok('meta_set_dehu', { fingerprints: [lower], enabled: true }), 1);
  assert.equal(await pc.ok('meta_set_client', { fingerprints: [lower], client: 'bodega' }), 1);
  assert.deepEqual((await pc.ok('dehu_gestoria_set', { fingerprints: [lower] })).dehu_gestoria_certs, [fp]);
  assert.equal(await pc.ok('store_set_active', { fingerprint: lower, active: true }), null);
  assert.equal(await pc.ok('vault_upload', { fingerprint: lower }), null);
  assert.equal(sql(pc.database, 'SELECT fingerprint FROM cert_meta;'), fp);
  // The count of agency certificates is still checked first.
  assert.equal(
    await pc.fails('dehu_gestoria_set', { fingerprints: ['a', 'b', 'c'] }),
    'DEHú admite como mucho 2 certificados por titular: marca uno o dos.',
  );
});

test('rows stored earlier under keys that are no fingerprints are set aside whole at start-up', async () => {
  // As an earlier version let them in: a key of 7 MiB, a path, one with a NUL.
  await pc.stop();
  const huge = 'x'.repeat(7 * MiB);
  const file = path.join(pc.home.home, 'huge.txt');
  writeFileSync(file, huge);
  sql(
    pc.database,
    "INSERT INTO cert_meta (fingerprint, alias, updated_at, client) VALUES (CAST(readfile('" +
      file +
      "') AS TEXT), " +
      "'enorme', 1, 'cliente fantasma');" +
      "INSERT INTO cert_meta (fingerprint, updated_at) VALUES ('../../etc/shadow', 2);" +
      "INSERT INTO cert_meta (fingerprint, updated_at) VALUES ('" +
      'A'.repeat(32) +
      "' || char(0) || '" +
      'A'.repeat(31) +
      "', 3);",
  );
  assert.equal(sql(pc.database, 'SELECT count(*) FROM cert_meta;'), '4');
  pc = await pcOn(home);

  assert.equal(sql(pc.database, 'SELECT fingerprint FROM cert_meta;'), fp, 'only the certificate stays');
  assert.equal(
    sql(
      pc.database,
      "SELECT group_concat(length(CAST(fingerprint AS BLOB)) || ':' || updated_at, ' ') FROM " +
        '(SELECT * FROM cert_meta_set_aside ORDER BY updated_at);',
    ),
    `${7 * MiB}:1 16:2 64:3`,
    'kept whole',
  );
  assert.equal(
    sql(pc.database, "SELECT alias || '/' || client FROM cert_meta_set_aside WHERE updated_at = 1;"),
    'enorme/cliente fantasma',
  );
  // They reach no reply and no vault; writes go on.
  assert.deepEqual(await pc.ok('clients_list'), ['bodega']);
  await pc.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
  for (let i = 0; i < 50; i++) {
    await pc.ok('meta_set_client', { fingerprints: [fp], client: `c${i}` });
  }
  await pc.ok('sync_now');
  assert.deepEqual(
    (await pc.ok('vault_entries')).map((e) => e.fingerprint),
    [fp],
  );

  // A second start finds nothing more to move.
  await pc.stop();
  pc = await pcOn(home);
  assert.equal(sql(pc.database, 'SELECT count(*) FROM cert_meta_set_aside;'), '3');
  await pc.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
});

test('a vault entry under a name that is no fingerprint never becomes a row of this PC', async () => {
  const folder = path.join(home.home, 'ajena');
  const entry = (fingerprint, alias) => ({
    fingerprint,
    snapshot: {
      holder: 'TITULAR',
      nif: null,
      organization: null,
      organization_id: null,
      kind: 'persona-fisica',
      provider: 'fnmt',
      issuer_cn: 'AC',
      not_after: '2030-01-01T00:00:00Z',
      not_after_ts: 1893456000,
    },
    meta: { ...meta(fingerprint), alias, client: '', updated_at: 10, updated_by: 'otro@pc' },
  });
  const good = 'C'.repeat(64);
  run('/usr/bin/python3', [path.join(TOOLS, 'vault_tool.py'), 'create', folder], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, entries: [entry('JUNK', 'ajena'), entry(good, 'buena')] }),
  });
  await pc.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: false });
  const report = await pc.ok('sync_now');
  assert.equal(report.pulled, 1);
  assert.equal(sql(pc.database, `SELECT count(*) FROM cert_meta WHERE fingerprint IN ('JUNK', '${good}');`), '1');
  assert.equal(sql(pc.database, "SELECT count(*) FROM cert_meta WHERE fingerprint = 'JUNK';"), '0');
  await pc.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
});

test('a blank vault folder is refused and nothing is made in the working folder', async () => {
  for (const folder of ['', ' ', '\t\n ', '\u00a0']) {
    for (const cmd of ['vault_create', 'vault_unlock']) {
      assert.equal(await pc.fails(cmd, { folder, password: OFFICE_PASSWORD, remember: false }), NO_FOLDER, cmd);
    }
  }
  assert.deepEqual(readdirSync(cwd), []);
  assert.equal((await pc.ok('settings_get')).sync_folder, share, 'the vault in use stays');
});

test('a NUL inside any path argument is refused before anything is read or written', async () => {
  const out = path.join(home.home, 'salida');
  mkdirSync(out);
  const cut = (name) => `${path.join(out, name)}\0.pdf`;
  const settings = await pc.ok('settings_get');
  const cases = [
    ['certvault_export', { path: cut('out.certvault'), fingerprints: null, password: 'contraseña larga' }],
    ['certvault_import', { path: cut('out.certvault'), password: 'contraseña larga' }],
    ['csv_export', { path: cut('lista.csv'), fingerprints: [fp] }],
    ['cert_import_file', { path: cut('c.p12'), password: 'x', toVault: false }],
    ['vault_create', { folder: cut('boveda'), password: OFFICE_PASSWORD, remember: false }],
    ['vault_unlock', { folder: `${share}\0/otra`, password: OFFICE_PASSWORD, remember: false }],
    ['vault_probe', { folder: `${share}\0` }],
    ['dehu_file_open', { path: cut('doc') }],
    ['dehu_comparecer', { clave: fp, identificador: 'N1', confirmo: 'N1', carpeta: cut('docs') }],
    ['settings_save', { settings: { ...settings, sync_folder: `${share}\0x` } }],
    ['settings_save', { settings: { ...settings, backup_dir: cut('copias') } }],
    ['settings_save', { settings: { ...settings, dehu_docs_dir: cut('documentos') } }],
  ];
  for (const [cmd, args] of cases) assert.equal(await pc.fails(cmd, args), NUL_PATH, cmd);
  assert.deepEqual(readdirSync(out), [], 'nothing written under the cut name');
  assert.deepEqual(await pc.ok('settings_get'), settings, 'the settings stay');
});

test('a transfer file over 256 MiB is refused before it is read', async () => {
  const big = path.join(home.home, 'enorme.certvault');
  closeSync(openSync(big, 'w'));
  for (const size of [256 * MiB + 1, 1024 * MiB]) {
    truncateSync(big, size); // sparse: nothing is written to disk
    assert.equal(await pc.fails('certvault_import', { path: big, password: 'contraseña larga' }), TOO_LARGE);
  }
  // A small file that is no transfer file goes on to be read.
  truncateSync(big, 10);
  assert.equal(
    await pc.fails('certvault_import', { path: big, password: 'contraseña larga' }),
    'formato de bóveda no reconocido: no es un fichero .certvault',
  );
});

test("the store, the backups and the exports are the user's alone under umask 022", async () => {
  // A store as earlier versions left it: folder 0755, files 0644.
  await pc.stop();
  for (const suffix of ['-wal', '-shm']) {
    const f = pc.database + suffix;
    if (!existsSync(f)) writeFileSync(f, '');
  }
  chmodSync(pc.data, 0o755);
  for (const suffix of ['', '-wal', '-shm']) chmodSync(pc.database + suffix, 0o644);
  pc = await pcOn(home);
  await pc.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
  assert.equal(mode(pc.data), '700');
  for (const suffix of ['', '-wal', '-shm']) assert.equal(mode(pc.database + suffix), '600', suffix || 'main');

  // What the program writes for the user.
  const out = path.join(home.home, 'exportes');
  mkdirSync(out);
  const settings = await pc.ok('settings_get');
  await pc.ok('settings_save', { settings: { ...settings, backup_dir: path.join(out, 'copias') } });
  const backup = await pc.ok('backup_now');
  await pc.ok('certvault_export', {
    path: path.join(out, 'todo.certvault'),
    fingerprints: null,
    password: 'contraseña larga',
  });
  await pc.ok('csv_export', { path: path.join(out, 'lista.csv'), fingerprints: [fp] });
  for (const f of [backup, path.join(out, 'todo.certvault'), path.join(out, 'lista.csv')]) {
    assert.equal(mode(f), '600', f);
  }

  // A profile that starts fresh under the same umask.
  const fresh = scratchHome();
  const other = await pcOn(fresh);
  try {
    await other.ok('meta_set_dehu', { fingerprints: [fp], enabled: true });
    assert.equal(mode(other.data), '700');
    for (const suffix of ['', '-wal', '-shm']) assert.equal(mode(other.database + suffix), '600', suffix || 'main');
  } finally {
    await other.stop();
    fresh.cleanup();
  }
});
