// The office's shared files as another PC, another office or a half-synced
// cloud drive may leave them, through the harness: PCs with their own HOME on
// one vault folder made and sealed by the tests' own vault writer
// (tests/tools/vault_tool.py, which shares no code with the program), their
// databases read by the sqlite3 program. A file this PC cannot read whole is
// never rewritten by it with fewer records, and the list says which file.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { TESTS_DIR, run, saveOrgProfile } from '../support.mjs';
import {
  OFFICE_PASSWORD,
  createVault,
  metaRecord,
  scratchRoot,
  startPc,
  tableRows,
  vaultEntry,
} from '../office_support.mjs';

const TOOL = path.join(TESTS_DIR, 'tools', 'vault_tool.py');
const root = scratchRoot('shared-files-');
const pcs = [];
after(async () => {
  await Promise.all(pcs.map((pc) => pc.stop()));
  rmSync(root, { recursive: true, force: true });
});

const FP = 'C3'.repeat(32);
const vaultFile = (share, file) => path.join(share, 'velmoranquist', file);

/**
 * Seals `plaintext` as the shared file `file` of the vault in `share`, as another PC of the office writes it
 * (`name`: the name it is sealed under when it is not the vault's, an entry's fingerprint).
 */
function seal(share, file, label, plaintext, name) {
  run('/usr/bin/python3', [TOOL, 'seal', share], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, file, label, plaintext, name }),
  });
}

/** The same, with spaces after the text so that the file is `size` bytes long (the envelope adds 32). */
function sealSized(share, file, label, plaintext, size) {
  const pad = size - 32 - Buffer.byteLength(plaintext);
  run('/usr/bin/python3', [TOOL, 'seal', share], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, file, label, plaintext, pad }),
  });
}

/** The plaintext of a shared file, opened by the independent reader. */
function unseal(share, file, label, name) {
  return run('/usr/bin/python3', [TOOL, 'open', share], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, file, label, name }),
  });
}

/** A new share with a vault of one entry, and PCs on it. */
async function office(name, pcNames) {
  const share = path.join(root, name);
  mkdirSync(share);
  createVault(share, [FP]);
  const joined = [];
  for (const pcName of pcNames) {
    const pc = await startPc({ name: pcName });
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    joined.push(pc);
  }
  return { share, pcs: joined };
}

/** A new share with a vault of one entry, and one PC that has not opened it. */
async function shareAndPc(name, pcName) {
  const share = path.join(root, name);
  mkdirSync(share);
  createVault(share, [FP]);
  const pc = await startPc({ name: pcName });
  pcs.push(pc);
  return { share, pc };
}

const partText = (file, n) =>
  n === 1
    ? `el fichero ${file} de la bóveda tiene 1 registro que no se puede leer: ` +
      'se han tomado los demás y ese registro se conserva tal como está'
    : `el fichero ${file} de la bóveda tiene ${n} registros que no se pueden leer: ` +
      'se han tomado los demás y esos registros se conservan tal como están';
const unreadableText = (file) =>
  `no se ha podido leer el fichero ${file} de la bóveda (está dañado o no es de esta bóveda): ` +
  'no se ha tomado nada de él y se conserva tal como está';

const keys = (pc, sql) => tableRows(pc, sql).map((r) => Object.values(r)[0]);

// One entry per shared list file, in the order of the list's passes: how this PC makes a row of its own, the key
// of a row, the local keys, and where the list sits in the file.
const FILES = [
  {
    file: 'dehu-seen.enc',
    label: 'dehu-seen',
    mine: (pc, n) => pc.ok('dehu_archive', { items: [[`N-${n}`, FP]], archived: true }),
    mineKey: (n) => `N-${n}`,
    vaultOnly: { identificador: 'N-VAULT', fingerprint: FP, seen: true, at: 1700000100, by: 'oficina@pc-c' },
    broken: { identificador: 'N-ROTO', fingerprint: FP, seen: 'sí', at: 1700000200, by: 'oficina@pc-c' },
    local: (pc) => keys(pc, 'SELECT identificador FROM dehu_seen ORDER BY identificador'),
    list: (doc) => doc,
    withList: (_doc, list) => list,
    key: (r) => r.identificador,
  },
  {
    file: 'dehu-config.enc',
    label: 'dehu-config',
    mine: (pc, n) =>
      pc.ok('dehu_client_save', { nif: `B1234567${n}`, nombre: `Cliente ${n} de A`, entidad: true, enabled: true }),
    mineKey: (n) => `B1234567${n}`,
    vaultOnly: {
      nif: 'A11111111',
      nombre: 'Solo en la bóveda',
      entidad: false,
      enabled: true,
      deleted: false,
      updated_at: 1700000100,
      updated_by: 'oficina@pc-c',
    },
    broken: {
      nif: 'B99999999',
      nombre: 'Registro roto',
      entidad: 'sí',
      enabled: true,
      updated_at: 1700000200,
      updated_by: 'oficina@pc-c',
    },
    local: (pc) => keys(pc, 'SELECT nif FROM dehu_clients ORDER BY nif'),
    list: (doc) => doc.clients,
    withList: (doc, list) => ({ ...doc, clients: list }),
    key: (r) => r.nif,
  },
  {
    file: 'dehu-downloads.enc',
    label: 'dehu-downloads',
    // A document saved on this PC (the saving itself is the DEHú suites'
    // matter), then the list's pass shares it.
    mine: async (pc, n) => {
      run('sqlite3', [
        pc.database,
        `INSERT INTO dehu_downloads (identificador, nif, rel_path, at, by) ` +
          `VALUES ('D-${n}', '12345678Z', 'Ana (12345678Z)/d${n}.pdf', ${1700000000 + n}, 'oficina@pc-a')`,
      ]);
      await pc.ok('certificates_list');
    },
    mineKey: (n) => `D-${n}`,
    vaultOnly: {
      identificador: 'D-VAULT',
      nif: '12345678Z',
      rel_path: 'Ana (12345678Z)/v.pdf',
      at: 1700000100,
      by: 'oficina@pc-c',
    },
    broken: { identificador: 'D-ROTO', nif: '12345678Z', rel_path: 'Ana (12345678Z)/r.pdf', at: 'ayer' },
    local: (pc) => keys(pc, 'SELECT identificador FROM dehu_downloads ORDER BY identificador'),
    list: (doc) => doc,
    withList: (_doc, list) => list,
    key: (r) => r.identificador,
  },
];

test('a shared file with a record that does not read: every PC takes the others, the record stays, the list names the file', async () => {
  const {
    share,
    pcs: [pcA, pcB],
  } = await office('registros', ['registros-a', 'registros-b']);
  for (const f of FILES) {
    await f.mine(pcA, 1);
    // Another PC of the office (pc-c) wrote the file with a row only it had
    // and one record that does not read.
    const doc = JSON.parse(unseal(share, f.file, f.label));
    seal(share, f.file, f.label, JSON.stringify(f.withList(doc, [...f.list(doc), f.vaultOnly, f.broken])));
  }
  // A new row on A: each file is behind A's table and is written again.
  for (const f of FILES) await f.mine(pcA, 2);

  const want = (f) => [f.mineKey(1), f.mineKey(2), f.key(f.vaultOnly)].sort();
  const texts = FILES.map((f) => partText(f.file, 1));
  for (const pc of [pcA, pcB]) {
    const listed = await pc.ok('certificates_list');
    for (const f of FILES) assert.deepEqual(f.local(pc), want(f), `${pc.name} ${f.file}`);
    assert.deepEqual(listed.sync.errors, texts, `${pc.name}: the report names each file`);
    assert.deepEqual(
      listed.certificates.map((r) => r.fingerprint),
      [FP],
    );
  }
  for (const f of FILES) {
    const list = f.list(JSON.parse(unseal(share, f.file, f.label)));
    assert.deepEqual(list.map(f.key).sort(), [...want(f), f.key(f.broken)].sort(), `${f.file}: no row lost`);
    assert.deepEqual(list.at(-1), f.broken, `${f.file}: the record that does not read is there as it was`);
  }
  assert.deepEqual((await pcB.ok('dehu_clients_list')).map((c) => c.nif).sort(), [
    'A11111111',
    'B12345671',
    'B12345672',
  ]);
});

test('keys a newer version wrote into each shared record stay as they were when a PC of this version edits it', async () => {
  const {
    share,
    pcs: [pcA, pcB],
  } = await office('mas-nuevas', ['nuevas-a', 'nuevas-b']);
  await saveOrgProfile(pcA.harness.url, { org_name: 'Asesoría Norte SL', contact_name: 'Marta' });
  for (const f of FILES) await f.mine(pcA, 1);
  await pcA.ok('certificates_list');

  // A PC of a newer version (pc-c) adds a key with an object value to every
  // record: the entry (in each of its objects), the profile, one row of each
  // list and the configuration file beside its lists.
  const newer = (where) => ({ version: 2, donde: where, lista: [1, 'dos', null, { tres: true }] });
  const ENTRY = { file: `certs/${FP}.meta.enc`, label: 'meta', name: FP };
  const entry = JSON.parse(unseal(share, ENTRY.file, ENTRY.label, ENTRY.name));
  entry.futuro = newer('entrada');
  entry.snapshot.futuro = newer('datos');
  entry.meta.futuro = newer('metadatos');
  seal(share, ENTRY.file, ENTRY.label, JSON.stringify(entry), ENTRY.name);
  const profile = JSON.parse(unseal(share, 'org-profile.enc', 'org-profile'));
  seal(share, 'org-profile.enc', 'org-profile', JSON.stringify({ ...profile, futuro: newer('perfil') }));
  for (const f of FILES) {
    const doc = JSON.parse(unseal(share, f.file, f.label));
    const list = f.list(doc).map((r) => (f.key(r) === f.mineKey(1) ? { ...r, futuro: newer(f.file) } : r));
    const withList = f.withList(doc, list);
    if (!Array.isArray(withList)) withList.futuro = newer('configuración');
    seal(share, f.file, f.label, JSON.stringify(withList));
  }

  // The second PC edits each record, and both pass.
  await pcB.ok('certificates_list');
  await pcB.ok('meta_save', { meta: metaRecord(FP, { alias: 'editado en B' }) });
  await pcB.ok('dehu_client_save', { nif: FILES[1].mineKey(1), nombre: 'Editado en B', entidad: false, enabled: true });
  await pcB.ok('dehu_archive', { items: [[FILES[0].mineKey(1), FP]], archived: false });
  run('sqlite3', [
    pcB.database,
    `UPDATE dehu_downloads SET at = at + 5, by = 'oficina@pc-b' WHERE identificador = 'D-1'`,
  ]);
  await saveOrgProfile(pcB.harness.url, { org_name: 'Asesoría Norte SL', contact_name: 'Editado en B' });
  for (const pc of [pcB, pcA, pcB]) await pc.ok('certificates_list');

  const after = JSON.parse(unseal(share, ENTRY.file, ENTRY.label, ENTRY.name));
  assert.equal(after.meta.alias, 'editado en B');
  assert.deepEqual(
    [after.futuro, after.snapshot.futuro, after.meta.futuro],
    [newer('entrada'), newer('datos'), newer('metadatos')],
  );
  assert.deepEqual(Object.keys(after.meta).at(-1), 'futuro', 'after the known keys');
  const profileAfter = JSON.parse(unseal(share, 'org-profile.enc', 'org-profile'));
  assert.equal(profileAfter.contact_name, 'Editado en B');
  assert.deepEqual(profileAfter.futuro, newer('perfil'));
  const edited = { 'dehu-seen.enc': ['seen', false], 'dehu-config.enc': ['nombre', 'Editado en B'] };
  for (const f of FILES) {
    const doc = JSON.parse(unseal(share, f.file, f.label));
    const row = f.list(doc).find((r) => f.key(r) === f.mineKey(1));
    if (edited[f.file]) assert.equal(row[edited[f.file][0]], edited[f.file][1], `${f.file}: B's edit is in`);
    else assert.equal(row.by, 'oficina@pc-b', `${f.file}: B's edit is in`);
    assert.deepEqual(row.futuro, newer(f.file), `${f.file}: the newer key is kept`);
    if (!Array.isArray(doc)) assert.deepEqual(doc.futuro, newer('configuración'));
  }
});

test('a damaged or foreign shared file: the list shows everything and names it; the file stays byte for byte', async () => {
  const {
    share,
    pcs: [pcA, pcB],
  } = await office('danados', ['danados-a', 'danados-b']);
  const foreign = path.join(root, 'otra-oficina');
  mkdirSync(foreign);
  createVault(foreign, [FP]);
  for (const f of FILES) await f.mine(pcA, 1);
  const damages = [
    { what: 'cut short, as a half-synced copy', make: (bytes) => bytes.subarray(0, bytes.length - 7) },
    {
      what: "another office's file",
      make: (_bytes, f) => {
        seal(foreign, f.file, f.label, '[]');
        return readFileSync(vaultFile(foreign, f.file));
      },
    },
  ];
  let n = 2;
  for (const damage of damages) {
    const planted = {};
    for (const f of FILES) {
      planted[f.file] = damage.make(readFileSync(vaultFile(share, f.file)), f);
      writeFileSync(vaultFile(share, f.file), planted[f.file]);
    }
    // A has a row the files lack (a share that could not take it says so).
    await pcA.call('dehu_client_save', { nif: `B1234567${n}`, nombre: 'Otro', entidad: true, enabled: true });
    await pcA.call('dehu_archive', { items: [[`N-${n}`, FP]], archived: true });
    assert.ok(FILES[1].local(pcA).includes(`B1234567${n}`), 'the client is kept on A');
    for (const pc of [pcA, pcB]) {
      const listed = await pc.ok('certificates_list');
      assert.deepEqual(
        listed.sync.errors,
        FILES.map((f) => unreadableText(f.file)),
        `${damage.what}, ${pc.name}`,
      );
      assert.deepEqual(
        listed.certificates.map((r) => r.fingerprint),
        [FP],
      );
    }
    for (const f of FILES)
      assert.ok(readFileSync(vaultFile(share, f.file)).equals(planted[f.file]), `${damage.what}: ${f.file} untouched`);
    n += 1;
  }
});

// The most bytes each file of the vault folder may hold: the header and the profile a few KiB, the list files
// fitted to an office of 20,000 certificates with ten years of marks (two notification items a certificate a year).
const BOUNDS = {
  'vault.json': 16 * 1024,
  'org-profile.enc': 16 * 1024,
  'dehu-config.enc': 20000 * 1024 + 64 * 1024,
  'dehu-seen.enc': 400000 * 256 + 64 * 1024,
  'dehu-downloads.enc': 400000 * 512 + 64 * 1024,
};

/** Garbage of `size` bytes that takes no room on the disk, as a member may plant it. */
function plantSparse(file, size) {
  rmSync(file, { force: true });
  writeFileSync(file, '');
  truncateSync(file, size);
}

test('a shared file past its bound is refused before it is read: named, taken nothing of, kept as it is; at its bound it reads, and the other files still work', async () => {
  const {
    share,
    pcs: [pcA, pcB],
  } = await office('cotas', ['cotas-a', 'cotas-b']);
  for (const f of FILES) await f.mine(pcA, 1);
  await pcB.ok('certificates_list');
  for (const f of FILES) {
    const file = vaultFile(share, f.file);
    const bound = BOUNDS[f.file];
    const doc = JSON.parse(unseal(share, f.file, f.label));
    const text = JSON.stringify(f.withList(doc, [...f.list(doc), f.vaultOnly]));
    const vaultKey = f.key(f.vaultOnly);

    // A whole file of the office one byte past its bound, and garbage one byte past it and of 1 GiB less a byte.
    // Whole files of the marks' bounds (100 and 200 MiB) would take minutes to seal and read here: at and past
    // their bounds they are the unit tests' (RootFiles), and their garbage is planted here.
    const whole = bound <= 32 * 1024 * 1024;
    for (const [what, plant] of [
      ...(whole ? [['sealed, one byte past', () => sealSized(share, f.file, f.label, text, bound + 1)]] : []),
      ['sparse garbage, one byte past', () => plantSparse(file, bound + 1)],
      ['sparse garbage of 1 GiB', () => plantSparse(file, 2 ** 30 - 1)],
    ]) {
      plant();
      const planted = statSync(file);
      for (const pc of [pcA, pcB]) {
        const listed = await pc.ok('certificates_list');
        assert.deepEqual(listed.sync.errors, [unreadableText(f.file)], `${f.file} ${what}, ${pc.name}`);
        assert.deepEqual(
          listed.certificates.map((r) => r.fingerprint),
          [FP],
        );
        assert.ok(!f.local(pc).includes(vaultKey), `${f.file} ${what}: nothing taken by ${pc.name}`);
      }
      const kept = statSync(file);
      assert.deepEqual([kept.ino, kept.size, kept.mtimeMs], [planted.ino, planted.size, planted.mtimeMs], what);
    }

    // Whole again (of its very bound where that is small), it is the office's file.
    sealSized(share, f.file, f.label, text, whole ? bound : Buffer.byteLength(text) + 32);
    const listed = await pcB.ok('certificates_list');
    assert.deepEqual(listed.sync.errors ?? [], [], `${f.file} at its bound`);
    assert.ok(f.local(pcB).includes(vaultKey), `${f.file} at its bound: taken`);
  }

  // The profile: at its bound a new PC takes it; past it, a new PC takes nothing, the list names it, and a PC with a
  // name leaves it as it is.
  const profile = JSON.stringify({
    org_name: 'Asesoría Norte SL',
    contact_name: 'Luis',
    contact_email: 'luis@norte.es',
    contact_phone: '911',
    consent_contact: true,
  });
  const bound = BOUNDS['org-profile.enc'];
  sealSized(share, 'org-profile.enc', 'org-profile', profile, bound);
  const newPc = async (name) => {
    const pc = await startPc({ name });
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    return pc;
  };
  assert.equal((await (await newPc('cotas-c')).ok('settings_get')).org_name, 'Asesoría Norte SL');
  const file = vaultFile(share, 'org-profile.enc');
  for (const [what, plant] of [
    ['sealed, one byte past', () => sealSized(share, 'org-profile.enc', 'org-profile', profile, bound + 1)],
    ['sparse garbage of 1 GiB', () => plantSparse(file, 2 ** 30 - 1)],
  ]) {
    plant();
    const planted = statSync(file);
    const pcD = await newPc(`cotas-d-${planted.size}`);
    assert.equal((await pcD.ok('settings_get')).org_name, '', what);
    assert.deepEqual((await pcD.ok('certificates_list')).sync.unread, [unreadableText('org-profile.enc')], what);
    await pcA.ok('vault_lock');
    await saveOrgProfile(pcA.harness.url, { org_name: 'Asesoría de A' });
    await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    const kept = statSync(file);
    assert.deepEqual([kept.ino, kept.size, kept.mtimeMs], [planted.ino, planted.size, planted.mtimeMs], what);
  }
});

test('vault.json past its bound or a link is refused without reading through it, and no error quotes a byte of the file', async () => {
  const { share, pc } = await shareAndPc('cabecera', 'cabecera-a');
  const header = vaultFile(share, 'vault.json');
  const original = readFileSync(header, 'utf8');
  const orgId = JSON.parse(original).org_id;
  const damaged = 'el fichero vault.json está dañado o ha sido manipulado';
  const unlock = { folder: share, password: OFFICE_PASSWORD, remember: false };
  const probe = async () => (await pc.ok('vault_probe', { folder: share })).org_id;
  const padded = (n) => original + ' '.repeat(BOUNDS['vault.json'] + n - Buffer.byteLength(original));

  // At its bound it opens.
  writeFileSync(header, padded(0));
  assert.equal(await probe(), orgId);
  await pc.ok('vault_unlock', unlock);
  await pc.ok('vault_lock');

  // Another office's header, or a victim's JSON file, behind a link.
  const elsewhere = path.join(root, 'otra-cabecera');
  mkdirSync(elsewhere);
  createVault(elsewhere, [FP]);
  const secret = 'dato de la víctima 7f3a';
  const victim = path.join(root, 'victima.json');
  writeFileSync(victim, JSON.stringify({ version: secret, token: secret }));
  for (const [what, plant] of [
    ['one byte past its bound', () => writeFileSync(header, padded(1))],
    ['sparse garbage of 1 GiB', () => plantSparse(header, 2 ** 30 - 1)],
    ['a link to a header elsewhere', () => symlinkSync(path.join(elsewhere, 'velmoranquist', 'vault.json'), header)],
    ["a link to a victim's JSON file", () => symlinkSync(victim, header)],
  ]) {
    rmSync(header);
    plant();
    assert.equal(await probe(), null, what);
    assert.equal(await pc.fails('vault_unlock', unlock), damaged, what);
  }
  assert.equal(readFileSync(victim, 'utf8'), JSON.stringify({ version: secret, token: secret }));

  // A header of the victim's bytes in the folder itself: the error says what is wrong, never a value or a token read.
  const kdf = JSON.parse(original).kdf;
  for (const [text, expected] of [
    [JSON.stringify({ version: secret }), 'invalid type: string, expected u32'],
    [JSON.stringify({ version: 98765432109 }), 'invalid value: integer, expected u32'],
    [`{"version": 1, "kdf": ${secret}}`, 'syntax error while parsing value - invalid literal at line 1 column 23'],
    [`{"${secret}": 1, "${secret}": 2}`, 'duplicate field'],
    [JSON.stringify({ ...JSON.parse(original), kdf: { ...kdf, algorithm: secret } }), 'kdf distinto de argon2id'],
  ]) {
    rmSync(header);
    writeFileSync(header, text);
    assert.equal(await pc.fails('vault_unlock', unlock), `formato de bóveda no reconocido: ${expected}`, text);
  }
  rmSync(header);
  writeFileSync(header, original);
  await pc.ok('vault_unlock', unlock);
});

test('an organisation profile file that does not read is left as it is when a PC with a name opens the vault', async () => {
  const { share, pc } = await shareAndPc('perfil', 'perfil-a');
  await saveOrgProfile(pc.harness.url, { org_name: 'Asesoría de este equipo', contact_name: 'Marta' });
  const file = vaultFile(share, 'org-profile.enc');
  seal(
    share,
    'org-profile.enc',
    'org-profile',
    JSON.stringify({
      org_name: 'Asesoría Norte SL',
      contact_name: 'Luis',
      contact_email: 'luis@norte.es',
      contact_phone: '911',
      consent_contact: true,
    }),
  );
  const whole = readFileSync(file);
  const damaged = [
    { what: 'cut short', bytes: whole.subarray(0, whole.length - 5) },
    { what: 'without a key it needs', plaintext: JSON.stringify({ org_name: 'Asesoría Norte SL' }) },
  ];
  for (const d of damaged) {
    if (d.bytes) writeFileSync(file, d.bytes);
    else seal(share, 'org-profile.enc', 'org-profile', d.plaintext);
    const before = readFileSync(file);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    assert.ok(readFileSync(file).equals(before), `${d.what}: not replaced by this PC's profile`);
    assert.equal((await pc.ok('settings_get')).org_name, 'Asesoría de este equipo');
    // The list names it as it names the other shared files.
    assert.deepEqual((await pc.ok('certificates_list')).sync.unread, [unreadableText('org-profile.enc')], d.what);
    await pc.ok('vault_lock');
  }
  // With no file at all, the PC with a name writes it.
  rmSync(file);
  await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  assert.equal(JSON.parse(unseal(share, 'org-profile.enc', 'org-profile')).org_name, 'Asesoría de este equipo');
  assert.equal((await pc.ok('certificates_list')).sync.unread, undefined);
});

test('a vault entry stamped at the largest 64-bit time is refused as damaged; the edits of it and every read of the store go on', async () => {
  const share = path.join(root, 'sello');
  mkdirSync(share);
  const [far, usual] = ['F1'.repeat(32), 'E2'.repeat(32)];
  const entry = (fp, i) =>
    vaultEntry(fp, i, { alias: `de la bóveda ${i}`, updated_at: 1700000000 + i, updated_by: 'oficina@pc-c' });
  // JSON numbers of JavaScript cannot hold 2^63 - 1: the stamp goes in as text.
  const spec = JSON.stringify({ password: OFFICE_PASSWORD, entries: [entry(far, 0), entry(usual, 1)], bundles: {} });
  run('/usr/bin/python3', [TOOL, 'create', share], {
    input: spec.replace('"updated_at":1700000000,', '"updated_at":9223372036854775807,'),
  });
  const entryFile = path.join(share, 'velmoranquist', 'certs', `${far}.meta.enc`);
  const planted = readFileSync(entryFile);
  const pc = await startPc({ name: 'sello-a' });
  pcs.push(pc);
  await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  // The list names the stamp's key it refused, in its report or as its failure.
  const texts = async () => {
    const r = await pc.call('certificates_list');
    return r.ok ? (r.value.sync.errors ?? []) : [r.error];
  };
  const refused = 'la fecha `updated_at` es posterior al año 9999';
  assert.ok(
    (await texts()).some((t) => t.includes(refused)),
    'the entry is refused',
  );

  await pc.ok('meta_set_dehu', { fingerprints: [far], enabled: true });
  await pc.ok('meta_set_client', { fingerprints: [far], client: 'Cliente SL' });
  await pc.ok('meta_save', { meta: metaRecord(usual, { alias: 'editado aquí' }) });
  const rows = tableRows(pc, 'SELECT fingerprint, typeof(updated_at) AS kind, updated_at FROM cert_meta');
  assert.ok(rows.length >= 2, JSON.stringify(rows));
  for (const row of rows) {
    assert.equal(row.kind, 'integer', JSON.stringify(row));
    assert.ok(row.updated_at <= 253402300799, JSON.stringify(row));
  }
  const texts2 = await texts();
  assert.ok(
    texts2.every((t) => !t.includes('no es un entero')),
    texts2.join('\n'),
  );
  assert.ok(
    texts2.some((t) => t.includes(refused)),
    'still refused, never pulled',
  );
  // The refused bytes are kept: as they are, or in the history once this PC's
  // own row has been written over them.
  const history = path.join(path.dirname(entryFile), 'history');
  const kept = [entryFile, ...(existsSync(history) ? readdirSync(history).map((n) => path.join(history, n)) : [])];
  assert.ok(
    kept.some((f) => existsSync(f) && readFileSync(f).equals(planted)),
    'the damaged entry is kept byte for byte',
  );
});

test("a page's copy of the settings saved after an equal-stamp agency choice was pulled keeps the pulled choice", async () => {
  const {
    share,
    pcs: [pc],
  } = await office('ajustes', ['ajustes-a']);
  const [mine, theirs] = ['A'.repeat(64), 'B'.repeat(64)];
  const chosen = await pc.ok('dehu_gestoria_set', { fingerprints: [mine] });
  const stamp = chosen.dehu_gestoria_updated_at;
  const page = await pc.ok('settings_get'); // what the settings page holds
  // Another PC chose in the same second; at equal stamps the greater list
  // wins on every PC, so this PC takes it.
  seal(
    share,
    'dehu-config.enc',
    'dehu-config',
    JSON.stringify({ gestoria_certs: [theirs], gestoria_updated_at: stamp, clients: [] }),
  );
  await pc.ok('certificates_list');
  const pulled = await pc.ok('settings_get');
  assert.deepEqual([pulled.dehu_gestoria_certs, pulled.dehu_gestoria_updated_at], [[theirs], stamp]);

  const saved = await pc.ok('settings_save', { settings: { ...page, warn_days: 70 } });
  assert.equal(saved.warn_days, 70, 'the form changed what it edits');
  for (const s of [saved, await pc.ok('settings_get')])
    assert.deepEqual([s.dehu_gestoria_certs, s.dehu_gestoria_updated_at], [[theirs], stamp], 'the choice stays');
  await pc.ok('certificates_list');
  const shared = JSON.parse(unseal(share, 'dehu-config.enc', 'dehu-config'));
  assert.deepEqual([shared.gestoria_certs, shared.gestoria_updated_at], [[theirs], stamp], 'the office keeps it');
});
