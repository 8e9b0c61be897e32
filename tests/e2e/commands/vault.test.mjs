// The vault, transfer-file, backup, history and client commands through the
// harness, with the real core behind POST /__invoke. Two harnesses with their
// own HOME play two PCs of an office sharing one vault folder; the vault files
// are checked with the independent readers of tests/tools (libsodium's
// Argon2id, the cryptography package's AES-256-GCM), the remembered password
// in the Secret Service of the test session with secret-tool, and the settings
// with the sqlite3 program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import {
  systemMessage,
  TESTS_DIR,
  run,
  installCertificate,
  installCertificateWithBundle,
  within,
} from '../support.mjs';
import { OFFICE_PASSWORD, scratchRoot, startPc, vaultEntry } from '../office_support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
const PYTHON = '/usr/bin/python3';
const READ_ONLY_TEXT =
  'error de acceso a la carpeta de la bóveda: la carpeta compartida es de solo lectura para este equipo; ' +
  'pide permisos de escritura o usa otro equipo para modificar la bóveda';
// Only the scratch keyring of scripts/test-session is written to.
const KEYRING = Boolean(process.env.VQ_TEST_KEYRING);

let root; // everything of this suite: the shared folders, the files, the PCs' homes
let share; // the office's shared folder (the vault is share/velmoranquist)
let pcA;
let pcB;

// A program run to its end whatever its exit status: the whole result.
function attempt(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 120000 });
  if (r.error) throw r.error;
  return r;
}

const VAULT_TOOL = path.join(TOOLS, 'vault_tool.py');
const vaultRead = (folder, password) => JSON.parse(run(PYTHON, [VAULT_TOOL, 'read', folder], { input: password }));
const vaultCreate = (folder, spec) =>
  run(PYTHON, [VAULT_TOOL, 'create', folder], { input: JSON.stringify(spec) }).trim();
const certvaultRead = (file, password) =>
  JSON.parse(run(PYTHON, [path.join(TOOLS, 'certvault_tool.py'), 'read', file], { input: password }));
const certvaultWrite = (file, spec) =>
  run(PYTHON, [path.join(TOOLS, 'certvault_tool.py'), 'write', file], { input: JSON.stringify(spec) });

// The decrypted content of a shared file of the vault, read independently.
function sharedRead(folder, password, name, label) {
  const script = `
import json, os, sys
sys.path.insert(0, ${JSON.stringify(TOOLS)})
from vault_tool import derive, open_envelope
vdir = os.path.join(${JSON.stringify(folder)}, "velmoranquist")
header = json.load(open(os.path.join(vdir, "vault.json"), encoding="utf-8"))
key = derive(header["kdf"], sys.stdin.read())
data = open(os.path.join(vdir, ${JSON.stringify(name)}), "rb").read()
print(open_envelope(key, ${JSON.stringify(label)}, header["org_id"], data).decode("utf-8"))
`;
  return JSON.parse(run(PYTHON, ['-c', script], { input: password }));
}

// The remembered password of an organisation in the Secret Service, or null.
function remembered(orgId) {
  const r = attempt([
    'secret-tool',
    'lookup',
    'target',
    `${orgId}.es.marlowquendisvar.velmoranquist.vault`,
    'user',
    orgId,
  ]);
  return r.status === 0 ? r.stdout : null;
}

// Changes one field of a PC's stored settings document, as the settings page would.
function setSetting(pc, key, value) {
  const literal = JSON.stringify(value).replace(/"/g, "'");
  run('sqlite3', [
    pc.database,
    `UPDATE settings SET value = json_set(value, '$.${key}', ${literal}) WHERE key = 'settings';`,
  ]);
}

const status = (folder, exists, unlocked, orgId, isRemembered) => ({
  folder,
  exists,
  unlocked,
  org_id: orgId,
  remembered: isRemembered,
});

// The reply of vault_create and vault_unlock: the status and why the password
// was not remembered (null when nothing failed).
const opened = (folder, orgId, isRemembered, rememberFailure = null) => ({
  ...status(folder, true, true, orgId, isRemembered),
  remember_failure: rememberFailure,
});

before(async () => {
  root = scratchRoot('vault-');
  share = path.join(root, 'compartida', 'oficina');
  mkdirSync(share, { recursive: true });
  pcA = await startPc();
  pcB = await startPc();
});

after(async () => {
  await pcA?.stop();
  await pcB?.stop();
  if (root) rmSync(root, { recursive: true, force: true });
});

let orgId;
let fp;

test('create: the header the independent reader opens, the password remembered in the Secret Service', async () => {
  assert.deepEqual(await pcA.ok('vault_probe', { folder: share }), status(share, false, false, null, false));
  assert.equal(
    await pcA.fails('vault_create', { folder: share, password: 'ñññññññ', remember: false }),
    'la contraseña de la organización debe tener al menos 8 caracteres',
  );
  assert.equal(existsSync(path.join(share, 'velmoranquist')), false);

  const created = await pcA.ok('vault_create', { folder: share, password: OFFICE_PASSWORD, remember: KEYRING });
  orgId = created.org_id;
  assert.match(orgId, /^[0-9a-f]{32}$/);
  assert.deepEqual(created, opened(share, orgId, KEYRING));

  const text = readFileSync(path.join(share, 'velmoranquist', 'vault.json'), 'utf8');
  const header = JSON.parse(text);
  assert.deepEqual(Object.keys(header), ['version', 'kdf', 'org_id', 'created_at', 'check']);
  assert.deepEqual(Object.keys(header.kdf), ['algorithm', 'm_cost', 't_cost', 'p_cost', 'salt']);
  assert.equal(text, JSON.stringify(header, null, 2));
  const read = vaultRead(share, OFFICE_PASSWORD);
  assert.equal(read.org_id, orgId);
  assert.deepEqual(
    { ...read.kdf, salt: read.kdf.salt.length },
    {
      algorithm: 'argon2id',
      m_cost: 65536,
      t_cost: 3,
      p_cost: 1,
      salt: 24,
    },
  );
  assert.deepEqual(read.entries, {});
  if (KEYRING) assert.equal(remembered(orgId), OFFICE_PASSWORD);

  assert.equal(
    await pcA.fails('vault_create', { folder: share, password: 'otra contraseña', remember: false }),
    'ya existe una bóveda en esa carpeta',
  );
  assert.deepEqual(await pcA.ok('vault_status'), status(share, true, true, orgId, KEYRING));
});

test('without a Secret Service, «remember» still creates and opens the vault and says why it was not remembered', async () => {
  // A session bus address where nothing listens: no keyring on this desktop.
  const lone = await startPc({ env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(root, 'sin-bus')}` } });
  const noKeyring =
    'No se ha recordado la contraseña en este equipo: este escritorio no tiene un gestor de credenciales ' +
    '(Secret Service) que pueda guardarla. La bóveda está abierta; la próxima vez habrá que escribir la contraseña.';
  try {
    const folder = path.join(root, 'sin-llavero');
    mkdirSync(folder);
    const created = await lone.ok('vault_create', { folder, password: OFFICE_PASSWORD, remember: true });
    assert.deepEqual(created, opened(folder, created.org_id, false, noKeyring));
    assert.equal(vaultRead(folder, OFFICE_PASSWORD).org_id, created.org_id);
    assert.deepEqual(await lone.ok('vault_status'), status(folder, true, true, created.org_id, false));
    // Pressed again: the vault is there, nothing is created twice.
    assert.equal(
      await lone.fails('vault_create', { folder, password: OFFICE_PASSWORD, remember: true }),
      'ya existe una bóveda en esa carpeta',
    );
    // Opened after a lock with the box still ticked: opened, said again.
    await lone.ok('vault_lock');
    assert.deepEqual(
      await lone.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: true }),
      opened(folder, created.org_id, false, noKeyring),
    );
    assert.equal((await lone.ok('vault_entries')).length, 0);
    // A wrong password is still refused as before.
    await lone.ok('vault_lock');
    assert.equal(
      await lone.fails('vault_unlock', { folder, password: 'no es esta', remember: true }),
      'la contraseña de la organización no es correcta',
    );
  } finally {
    await lone.stop();
  }
});

test('lock, unlock by the remembered password after a restart, forget', async (t) => {
  if (!KEYRING) return t.skip('no scratch Secret Service: run under scripts/test-session');
  assert.deepEqual(await pcA.ok('vault_lock'), status(share, true, false, orgId, true));
  // lock never reopens by itself; vault_status does, silently.
  assert.deepEqual(await pcA.ok('vault_lock'), status(share, true, false, orgId, true));
  await pcA.restart();
  assert.deepEqual(await pcA.ok('vault_status'), status(share, true, true, orgId, true));

  // Unlocking without remember leaves the remembered password alone.
  await pcA.ok('vault_lock');
  assert.deepEqual(
    await pcA.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false }),
    opened(share, orgId, true),
  );
  assert.equal(remembered(orgId), OFFICE_PASSWORD);

  assert.deepEqual(await pcA.ok('vault_forget_password'), status(share, true, false, orgId, false));
  assert.equal(remembered(orgId), null);
  await pcA.restart();
  assert.deepEqual(await pcA.ok('vault_status'), status(share, true, false, orgId, false));
  assert.deepEqual(await pcA.ok('vault_forget_password'), status(share, true, false, orgId, false));
});

test('wrong password, a folder without a vault, a vault.json from a newer version', async () => {
  await pcA.ok('vault_lock');
  assert.equal(
    await pcA.fails('vault_unlock', { folder: share, password: 'no es esta', remember: true }),
    'la contraseña de la organización no es correcta',
  );
  assert.deepEqual(await pcA.ok('vault_status'), status(share, true, false, orgId, false));
  if (KEYRING) assert.equal(remembered(orgId), null);

  const empty = path.join(root, 'sin-boveda');
  mkdirSync(empty);
  assert.deepEqual(await pcA.ok('vault_probe', { folder: empty }), status(empty, false, false, null, false));
  assert.equal(
    await pcA.fails('vault_unlock', { folder: empty, password: OFFICE_PASSWORD, remember: false }),
    'no hay ninguna bóveda en esa carpeta',
  );

  const newer = path.join(root, 'futura');
  const newerOrg = vaultCreate(newer, { password: OFFICE_PASSWORD, entries: [] });
  const headerPath = path.join(newer, 'velmoranquist', 'vault.json');
  writeFileSync(headerPath, readFileSync(headerPath, 'utf8').replace('"version": 1', '"version": 2'));
  assert.deepEqual(await pcA.ok('vault_probe', { folder: newer }), status(newer, true, false, newerOrg, false));
  assert.equal(
    await pcA.fails('vault_unlock', { folder: newer, password: OFFICE_PASSWORD, remember: false }),
    'formato de bóveda no reconocido: versión 2 (esta app entiende la 1)',
  );

  // The office's vault again.
  assert.deepEqual(
    await pcA.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false }),
    opened(share, orgId, false),
  );
});

test('upload, entries, history after edits, install on the second PC', async () => {
  assert.equal(
    await pcA.fails('vault_upload', { fingerprint: 'A'.repeat(64) }),
    'ese certificado no está instalado en este equipo',
  );
  fp = installCertificate(pcA.storeDir, mkdtempSync(path.join(root, 'cert-')), { cn: 'GARCIA ANA - 12345678Z' });
  assert.equal(await pcA.ok('vault_upload', { fingerprint: fp.toLowerCase() }), null);

  const entries = await pcA.ok('vault_entries');
  assert.equal(entries.length, 1);
  assert.deepEqual(Object.keys(entries[0]), ['fingerprint', 'snapshot', 'meta']);
  assert.equal(entries[0].fingerprint, fp);
  assert.equal(entries[0].snapshot.holder, 'GARCIA ANA');
  const read = vaultRead(share, OFFICE_PASSWORD);
  assert.deepEqual(read.entries[fp], entries[0]);
  assert.deepEqual(Object.keys(read.bundles[fp]), ['p12_base64', 'password']);

  assert.deepEqual(await pcA.ok('vault_history', { fingerprint: fp }), []);
  // Uploading again rewrites both files; the earlier ones go to the history.
  assert.equal(await pcA.ok('vault_upload', { fingerprint: fp }), null);
  const history = await pcA.ok('vault_history', { fingerprint: fp.toLowerCase() });
  assert.deepEqual(history.map(([kind]) => kind).sort(), ['meta', 'p12']);
  const stamp = history[0][1];
  assert.ok(Math.abs(stamp - Date.now() / 1000) < 600, String(stamp));
  const names = readdirSync(path.join(share, 'velmoranquist', 'certs', 'history')).sort();
  assert.deepEqual(
    names,
    [
      `${fp}.meta.enc.${history.find(([k]) => k === 'meta')[1]}`,
      `${fp}.p12.enc.${history.find(([k]) => k === 'p12')[1]}`,
    ].sort(),
  );
  // Texts that are no certificate digest list nothing, whatever the folder holds.
  writeFileSync(path.join(share, 'velmoranquist', 'certs', 'history', '...meta.enc.5'), 'x');
  for (const odd of ['..', '', '../certs', fp.slice(1)]) {
    assert.deepEqual(await pcA.ok('vault_history', { fingerprint: odd }), [], odd);
  }

  // The second PC opens the same vault and installs the certificate.
  assert.equal(await pcB.fails('vault_install', { fingerprint: fp }), 'la bóveda no está abierta');
  assert.deepEqual(
    await pcB.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false }),
    opened(share, orgId, false),
  );
  assert.equal(await pcB.ok('vault_install', { fingerprint: fp.toLowerCase() }), fp);
  assert.ok(statSync(path.join(pcB.storeDir, `${fp}.key`)).isFile());
  assert.equal(await pcB.ok('vault_install', { fingerprint: fp }), fp); // again: replaced
  const missing = 'B'.repeat(64);
  assert.equal(
    await pcB.fails('vault_install', { fingerprint: missing.toLowerCase() }),
    `no se ha encontrado el certificado ${missing} en la bóveda`,
  );
  assert.equal(
    await pcB.fails('vault_install', { fingerprint: '../../x' }),
    'no se ha encontrado el certificado ../../X en la bóveda',
  );
});

test('a client saved on one PC reaches the second PC', async () => {
  const saved = await pcA.ok('dehu_client_save', {
    nif: ' b-1234567.8 ',
    nombre: ' Zeta SL ',
    entidad: true,
    enabled: true,
  });
  assert.equal(saved.length, 1);
  assert.deepEqual(Object.keys(saved[0]), [
    'nif',
    'nombre',
    'entidad',
    'enabled',
    'deleted',
    'updated_at',
    'updated_by',
    'key',
    'dehu',
  ]);
  assert.deepEqual(
    { ...saved[0], updated_at: 0, updated_by: '' },
    {
      nif: 'B12345678',
      nombre: 'Zeta SL',
      entidad: true,
      enabled: true,
      deleted: false,
      updated_at: 0,
      updated_by: '',
      key: 'NIF:B12345678',
      dehu: null,
    },
  );
  const shared = sharedRead(share, OFFICE_PASSWORD, 'dehu-config.enc', 'dehu-config');
  assert.deepEqual(
    shared.clients.map((c) => c.nif),
    ['B12345678'],
  );

  // The second PC's next change merges the shared file: its reply holds both.
  const both = await pcB.ok('dehu_client_save', {
    nif: '12345678z',
    nombre: 'Alfa Pérez',
    entidad: false,
    enabled: true,
  });
  assert.deepEqual(
    both.map((c) => c.nif),
    ['12345678Z', 'B12345678'],
  );
  assert.deepEqual(await pcB.ok('dehu_clients_list'), both);

  assert.equal(
    await pcA.fails('dehu_client_save', { nif: '1234567', nombre: 'X', entidad: false, enabled: true }),
    'El NIF no parece válido: deben ser 9 caracteres, como 12345678Z o B12345678.',
  );
  assert.equal(
    await pcA.fails('dehu_client_save', { nif: 'B12345678', nombre: '  ', entidad: false, enabled: true }),
    'Pon el nombre del titular.',
  );

  // A removal travels the same way.
  assert.deepEqual(
    (await pcA.ok('dehu_client_delete', { nif: ' b12345678 ' })).map((c) => c.nif),
    ['12345678Z'],
  );
  assert.deepEqual(
    (await pcB.ok('dehu_client_delete', { nif: 'B-12345678' })).map((c) => c.nif),
    ['12345678Z', 'B12345678'],
  ); // written differently: not found, nothing merged
  const after = sharedRead(share, OFFICE_PASSWORD, 'dehu-config.enc', 'dehu-config');
  assert.deepEqual(
    after.clients.map((c) => [c.nif, c.deleted]),
    [
      ['12345678Z', false],
      ['B12345678', true],
    ],
  );

  assert.equal(
    await pcA.fails('dehu_gestoria_set', { fingerprints: ['a', 'b', 'c'] }),
    'DEHú admite como mucho 2 certificados por titular: marca uno o dos.',
  );
  const settings = await pcA.ok('dehu_gestoria_set', { fingerprints: [fp.toLowerCase()] });
  assert.deepEqual(settings.dehu_gestoria_certs, [fp]);
  assert.equal(settings.telemetry_token, '');
  assert.deepEqual(sharedRead(share, OFFICE_PASSWORD, 'dehu-config.enc', 'dehu-config').gestoria_certs, [fp]);
});

test('export and import between two vaults: added, updated, skipped', async () => {
  const file = path.join(root, 'traspaso.certvault');
  assert.equal(
    await pcA.fails('certvault_export', { path: file, password: 'corta' }),
    'la contraseña del fichero debe tener al menos 8 caracteres',
  );
  assert.equal(await pcA.ok('certvault_export', { path: file, fingerprints: null, password: 'fichero de paso' }), 1);
  const exported = certvaultRead(file, 'fichero de paso');
  assert.deepEqual(
    exported.records.map((r) => r.fingerprint),
    [fp],
  );
  const template = exported.records[0].entry;
  assert.deepEqual(template, vaultRead(share, OFFICE_PASSWORD).entries[fp]);
  const exportOf = (fingerprints) => ({ path: file, fingerprints, password: 'fichero de paso' });
  assert.equal(await pcA.ok('certvault_export', exportOf(['no-existe'])), 0);
  assert.equal(certvaultRead(file, 'fichero de paso').records.length, 0);
  assert.equal(await pcA.ok('certvault_export', exportOf([fp.toLowerCase()])), 1);

  // A second office's vault, written by the independent writer.
  const entry = (fingerprint, updatedAt, alias) => ({
    ...template,
    fingerprint,
    meta: { ...template.meta, fingerprint, alias, updated_at: updatedAt },
  });
  const [fpNew, fpNewer, fpSame] = ['C', 'D', 'E'].map((c) => c.repeat(64));
  const second = path.join(root, 'segunda');
  vaultCreate(second, {
    password: 'segunda oficina',
    entries: [entry(fpNewer, 100, 'antigua'), entry(fpSame, 200, 'la misma')],
  });
  const crafted = path.join(root, 'preparado.certvault');
  certvaultWrite(crafted, {
    password: 'fichero de paso',
    records: [
      { entry: entry(fpNew, 50, 'nueva'), bundle: null, fingerprint: fpNew.toLowerCase() },
      { entry: entry(fpNewer, 150, 'más nueva'), bundle: null },
      { entry: entry(fpSame, 200, 'otra igual'), bundle: { p12_base64: 'AAAA', password: 'x' } },
    ],
  });

  assert.deepEqual(
    await pcB.ok('vault_unlock', { folder: second, password: 'segunda oficina', remember: false }),
    opened(second, vaultRead(second, 'segunda oficina').org_id, false),
  );
  assert.equal(
    await pcB.fails('certvault_import', { path: crafted, password: 'no es esta' }),
    'la contraseña de la organización no es correcta',
  );
  assert.deepEqual(await pcB.ok('certvault_import', { path: crafted, password: 'fichero de paso' }), {
    added: 1,
    updated: 1,
    skipped: 1,
  });
  let read = vaultRead(second, 'segunda oficina');
  assert.equal(read.entries[fpNew].meta.alias, 'nueva');
  assert.equal(read.entries[fpNew].fingerprint, fpNew); // stored under the upper-case fingerprint
  assert.equal(read.entries[fpNewer].meta.alias, 'más nueva');
  assert.equal(read.entries[fpSame].meta.alias, 'la misma');
  assert.deepEqual(read.bundles[fpSame], { p12_base64: 'AAAA', password: 'x' }); // the vault had none

  assert.deepEqual(await pcB.ok('certvault_import', { path: file, password: 'fichero de paso' }), {
    added: 1,
    updated: 0,
    skipped: 0,
  });
  assert.deepEqual(await pcB.ok('certvault_import', { path: file, password: 'fichero de paso' }), {
    added: 0,
    updated: 0,
    skipped: 1,
  });
  read = vaultRead(second, 'segunda oficina');
  assert.deepEqual(read.entries[fp], template);
  assert.deepEqual(read.bundles[fp], exported.records[0].bundle);

  // Files that are no transfer file, or of another version.
  const notes = path.join(root, 'notas.certvault');
  writeFileSync(notes, '{"format": "otra cosa"}');
  assert.equal(
    await pcB.fails('certvault_import', { path: notes, password: 'fichero de paso' }),
    'formato de bóveda no reconocido: no es un fichero .certvault',
  );
  const v2 = path.join(root, 'v2.certvault');
  writeFileSync(v2, readFileSync(crafted, 'utf8').replace('"version": 1', '"version": 2'));
  assert.equal(
    await pcB.fails('certvault_import', { path: v2, password: 'no se llega a probar' }),
    'formato de bóveda no reconocido: velmoranquist-certvault v2',
  );
  assert.equal(
    await pcB.fails('certvault_import', { path: path.join(root, 'no-hay.certvault'), password: 'x' }),
    `no se ha podido leer el fichero: ${systemMessage(2)}`,
  );
  await pcB.ok('vault_lock');
  assert.equal(
    await pcB.fails('certvault_import', { path: file, password: 'fichero de paso' }),
    'la bóveda no está abierta',
  );
  assert.deepEqual(
    await pcB.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false }),
    opened(share, orgId, false),
  );
});

test("what stands at the chosen name is the user's file, named as such and never blamed on the vault", async () => {
  const folder = path.join(root, 'elegidos');
  mkdirSync(folder, { recursive: true });
  const fifo = path.join(folder, 'tuberia.certvault');
  run('mkfifo', [fifo]);
  const inFolder = path.join(folder, 'carpeta.certvault');
  mkdirSync(inFolder);
  const zero = path.join(folder, 'cero.certvault');
  symlinkSync('/dev/zero', zero);
  const read = (errno) => `no se ha podido leer el fichero: ${systemMessage(errno)}`;
  const written = (errno) => `no se ha podido escribir el fichero: ${systemMessage(errno)}`;
  const exportTo = (file) => ({ path: file, fingerprints: null, password: 'fichero de paso' });
  const cases = [
    ['certvault_import', { path: fifo, password: 'fichero de paso' }, read(22)],
    ['certvault_import', { path: inFolder, password: 'fichero de paso' }, read(21)],
    ['certvault_import', { path: zero, password: 'fichero de paso' }, read(22)],
    ['certvault_export', exportTo(inFolder), written(21)],
    ['certvault_export', exportTo(path.join(folder, 'no-hay', 'x.certvault')), written(2)],
  ];
  for (const [command, args, expected] of cases) {
    assert.equal(await pcA.fails(command, args), expected, `${command} ${args.path}`);
  }
  assert.deepEqual(readdirSync(inFolder), []);
  assert.equal(existsSync(path.join(folder, 'no-hay')), false);
  assert.deepEqual(readdirSync(folder).sort(), ['carpeta.certvault', 'cero.certvault', 'tuberia.certvault']);
});

test('a transfer file with one record that does not open is refused whole: nothing of it is written', async () => {
  const folder = path.join(root, 'sin-escribir');
  const entryOf = (fingerprint, alias) => {
    const entry = vaultEntry(fingerprint, 0, { alias, updated_at: 1700000000, updated_by: 'otro@pc' });
    entry.snapshot.holder = alias.toUpperCase();
    return entry;
  };
  const kept = 'F1'.repeat(32);
  vaultCreate(folder, { password: OFFICE_PASSWORD, entries: [entryOf(kept, 'la que había')], bundles: {} });
  await pcB.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: false });
  const before = vaultRead(folder, OFFICE_PASSWORD);
  const fps = ['F2', 'F3', 'F4'].map((c) => c.repeat(32));
  const crafted = path.join(root, 'una-dañada.certvault');
  certvaultWrite(crafted, {
    password: 'fichero de paso',
    records: fps.map((fingerprint, i) => ({
      entry: entryOf(fingerprint, `nueva ${i}`),
      bundle: { p12_base64: 'AAAA', password: 'x' },
    })),
  });
  const whole = readFileSync(crafted, 'utf8');
  // One character of the last record's sealed text changed, as a bit flipped in transit leaves it.
  const flipped = (kind) => {
    const doc = JSON.parse(whole);
    const text = doc.records[2][kind];
    const at = Math.floor(text.length / 2);
    doc.records[2][kind] = text.slice(0, at) + (text[at] === 'A' ? 'B' : 'A') + text.slice(at + 1);
    return JSON.stringify(doc, null, 2);
  };
  for (const kind of ['meta', 'p12']) {
    writeFileSync(crafted, flipped(kind));
    assert.equal(
      await pcB.fails('certvault_import', { path: crafted, password: 'fichero de paso' }),
      `el fichero ${fps[2]}.${kind}.enc está dañado o ha sido manipulado; el fichero no se puede leer entero y no ` +
        'se ha importado ninguno de sus certificados',
    );
    assert.deepEqual(vaultRead(folder, OFFICE_PASSWORD), before, `${kind}: the vault as it was`);
  }
  await pcB.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
});

test("a transfer file's Argon2 costs: refused above four times the program's own, derived outside the vault lock", async () => {
  // Costs that would take minutes and a GiB are set in the text (deriving
  // them to write the file would take as long): refused before any work.
  const file = path.join(root, 'costes.certvault');
  certvaultWrite(file, { password: 'fichero de paso', records: [] });
  const withKdf = (costs) => {
    const doc = JSON.parse(readFileSync(file, 'utf8'));
    doc.kdf = { ...doc.kdf, ...costs };
    const out = path.join(root, 'costoso.certvault');
    writeFileSync(out, JSON.stringify(doc));
    return { path: out, password: 'fichero de paso' };
  };
  const params = 'formato de bóveda no reconocido: parámetros argon2: ';
  const cases = [
    [{ m_cost: 1048576, t_cost: 64 }, `${params}coste de memoria por encima de 256 MiB`],
    [{ m_cost: 65536, t_cost: 13 }, `${params}más de 12 pasadas`],
    [{ m_cost: 262144, t_cost: 12 }, `${params}memoria por pasadas por encima de 4 veces 64 MiB con 3 pasadas`],
  ];
  for (const [costs, text] of cases) {
    assert.equal(await within(pcB.fails('certvault_import', withKdf(costs)), { timeout: 5000, what: text }), text);
  }

  // At the bound the file is read, and its derivation holds no other call
  // of the vault: the status answers while the import still derives.
  const heaviest = path.join(root, 'limite.certvault');
  certvaultWrite(heaviest, {
    password: 'fichero de paso',
    kdf: { algorithm: 'argon2id', m_cost: 262144, t_cost: 3, p_cost: 1 },
    records: [],
  });
  let imported = false;
  const importing = pcB.ok('certvault_import', { path: heaviest, password: 'fichero de paso' }).then((r) => {
    imported = true;
    return r;
  });
  assert.equal((await pcB.ok('vault_status')).unlocked, true);
  assert.equal(imported, false, 'vault_status answered only after the derivation');
  assert.deepEqual(await importing, { added: 0, updated: 0, skipped: 0 });
});

test('backup_if_due twice in a day, backup_now and the rotation', async () => {
  assert.equal(await pcA.ok('backup_if_due'), null); // no backup folder chosen yet
  assert.equal(await pcA.fails('backup_now'), 'elige primero la carpeta de copias de seguridad en Ajustes');

  const backups = path.join(root, 'copias');
  setSetting(pcA, 'backup_dir', backups);
  const first = await pcA.ok('backup_if_due');
  const day = new Date().toISOString().slice(0, 10);
  assert.equal(first, path.join(backups, `velmoranquist-backup-${day}.certvault`));
  // Sealed with the vault's own key: the organisation password opens it.
  const inside = certvaultRead(first, OFFICE_PASSWORD);
  assert.deepEqual(inside.kdf, vaultRead(share, OFFICE_PASSWORD).kdf);
  assert.deepEqual(
    inside.records.map((r) => r.fingerprint),
    [fp],
  );
  const firstText = readFileSync(first, 'utf8');
  assert.equal(await pcA.ok('backup_if_due'), null); // the same day: not due
  assert.equal(readFileSync(first, 'utf8'), firstText);

  // Older backups of other days and a file that is not a backup.
  for (let d = 1; d <= 15; d += 1) {
    writeFileSync(path.join(backups, `velmoranquist-backup-2020-01-${String(d).padStart(2, '0')}.certvault`), 'x');
  }
  writeFileSync(path.join(backups, 'notas.txt'), 'x');
  assert.equal(await pcA.ok('backup_now'), first);
  assert.notEqual(readFileSync(first, 'utf8'), firstText); // written again
  const kept = readdirSync(backups)
    .filter((n) => n.startsWith('velmoranquist-backup-'))
    .sort();
  assert.equal(kept.length, 14);
  assert.equal(kept[0], 'velmoranquist-backup-2020-01-03.certvault');
  assert.equal(kept[13], path.basename(first));
  assert.ok(existsSync(path.join(backups, 'notas.txt')));

  await pcA.ok('vault_lock');
  assert.equal(await pcA.fails('backup_now'), 'la bóveda no está abierta');
  setSetting(pcA, 'last_backup_at', 0);
  assert.equal(await pcA.ok('backup_if_due'), null); // due, but no vault open
  await pcA.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false });
});

test('backup_now on a PC whose clock is a year back: the backup it names is there and opens, 14 whole stay', async () => {
  const now = Math.floor(Date.now() / 1000);
  const yearBack = now - 365 * 86400;
  const dayOf = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 10);
  const nameOf = (day) => `velmoranquist-backup-${day}.certvault`;
  const pcC = await startPc({ args: ['--clock', String(yearBack)] });
  try {
    await pcC.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    // The whole backups of the last fourteen days, made by PCs whose clocks are right.
    const backups = path.join(root, 'copias-reloj-atrasado');
    mkdirSync(backups);
    const recent = Array.from({ length: 14 }, (_, i) => nameOf(dayOf(now - i * 86400)));
    for (const name of recent) writeFileSync(path.join(backups, name), 'x');
    setSetting(pcC, 'backup_dir', backups);

    const made = await pcC.ok('backup_now');
    assert.equal(made, path.join(backups, nameOf(dayOf(yearBack))));
    assert.ok(existsSync(made), 'the backup the reply names is in the folder');
    assert.deepEqual(
      certvaultRead(made, OFFICE_PASSWORD)
        .records.map((r) => r.fingerprint)
        .sort(),
      Object.keys(vaultRead(share, OFFICE_PASSWORD).entries).sort(),
    );
    const kept = readdirSync(backups).sort();
    assert.deepEqual(kept, [path.basename(made), ...recent.slice(0, 13)].sort(), 'the new one and the 13 newest');
  } finally {
    await pcC.stop();
  }
});

// A PC that may read the share but not write it. As root, folder permissions
// do not stop the program: the share is bound read-only into a mount namespace
// of that PC's own. Otherwise the share is made read-only for the time of the test.
test('a read-only share: the vault opens, every write is refused with the read-only text', async (t) => {
  const readOnlyRoot = path.join(root, 'compartida');
  let prefix = [];
  let restore = () => {};
  if (process.getuid() === 0) {
    const bind = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"';
    const probe = attempt(['unshare', '-m', 'sh', '-c', bind, readOnlyRoot]);
    if (probe.status !== 0) {
      return t.skip(`running as root and no read-only bind mount is possible: ${probe.stderr.trim()}`);
    }
    prefix = ['unshare', '-m', 'sh', '-c', `${bind} && exec "$@"`, readOnlyRoot];
  } else {
    const walk = (dir, mode) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        if (statSync(p).isDirectory()) walk(p, mode);
      }
      chmodSync(dir, mode);
    };
    walk(readOnlyRoot, 0o555);
    restore = () => walk(readOnlyRoot, 0o755);
  }
  const pcC = await startPc({ prefix });
  try {
    const fresh = path.join(readOnlyRoot, 'vacia');
    assert.equal(
      await pcC.fails('vault_create', { folder: fresh, password: OFFICE_PASSWORD, remember: false }),
      READ_ONLY_TEXT,
    );
    assert.deepEqual(
      await pcC.ok('vault_unlock', { folder: share, password: OFFICE_PASSWORD, remember: false }),
      opened(share, orgId, false),
    );
    assert.equal((await pcC.ok('vault_entries')).length, 1);
    const own = installCertificate(pcC.storeDir, mkdtempSync(path.join(root, 'cert-')), {
      cn: 'SOLO LECTURA - 87654321X',
    });
    assert.equal(await pcC.fails('vault_upload', { fingerprint: own }), READ_ONLY_TEXT);
    // Records this vault lacks would be added: refused.
    const crafted = path.join(root, 'preparado.certvault');
    assert.equal(await pcC.fails('certvault_import', { path: crafted, password: 'fichero de paso' }), READ_ONLY_TEXT);
    const exportTo = (file) => ({ path: file, password: 'fichero de paso' });
    // A folder of the user's that this PC cannot write is the user's file's failure, not the vault's.
    assert.equal(
      await pcC.fails('certvault_export', exportTo(path.join(readOnlyRoot, 'x.certvault'))),
      `no se ha podido escribir el fichero: ${systemMessage(process.getuid() === 0 ? 30 : 13)}`,
    );
    assert.equal(await pcC.ok('certvault_export', exportTo(path.join(root, 'desde-c.certvault'))), 1);
    // The client is kept on this PC; sharing it fails.
    const client = { nif: 'A1234567B', nombre: 'Cliente C', entidad: false, enabled: true };
    assert.equal(await pcC.fails('dehu_client_save', client), READ_ONLY_TEXT);
    assert.ok((await pcC.ok('dehu_clients_list')).some((c) => c.nif === 'A1234567B'));
    assert.equal(existsSync(path.join(share, 'velmoranquist', 'certs', `${own}.meta.enc`)), false);
  } finally {
    await pcC.stop();
    restore();
  }
});

// Two PCs of an office and two certificates with their PKCS#12 bundles made
// by the openssl tool (`bArgs`: more of its options for B's), for `body`.
async function withTwoPcs(prefix, bArgs, body) {
  const pcs = [await startPc(), await startPc()];
  try {
    const work = mkdtempSync(path.join(root, prefix));
    const a = installCertificateWithBundle(work, 'a', 'GARCIA ANA - 12345678Z');
    const b = installCertificateWithBundle(work, 'b', 'PEREZ LUIS - 87654321X', bArgs);
    await body({ pcs, work, a, b });
  } finally {
    for (const pc of pcs) await pc.stop();
  }
}
const entryByAnother = (fingerprint) => vaultEntry(fingerprint, 0, { updated_at: 1700000000, updated_by: 'otro@pc' });

test("a bundle of another certificate under an entry: each PC's backup is incomplete and names it, the whole ones all stay", async () => {
  await withTwoPcs('copia-cambiada-', [], async ({ pcs, a, b }) => {
    const entry = entryByAnother;
    // A member with the key put B's bundle under A's entry.
    const folder = path.join(root, 'cambiada-copias');
    vaultCreate(folder, {
      password: OFFICE_PASSWORD,
      entries: [entry(a.fp), entry(b.fp)],
      bundles: { [a.fp]: b.bundle, [b.fp]: b.bundle },
    });
    const day = new Date().toISOString().slice(0, 10);
    for (const [i, pc] of pcs.entries()) {
      await pc.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: false });
      const backups = path.join(root, `copias-cambiada-${i}`);
      mkdirSync(backups);
      const whole = Array.from(
        { length: 14 },
        (_, d) => `velmoranquist-backup-2026-01-${String(d + 1).padStart(2, '0')}.certvault`,
      );
      for (const name of whole) writeFileSync(path.join(backups, name), 'entera');
      setSetting(pc, 'backup_dir', backups);
      const incomplete = path.join(backups, `velmoranquist-backup-${day}-incompleta.certvault`);
      const text =
        `la copia de seguridad ${incomplete} está incompleta: se ha guardado con 1 certificado; falta 1 certificado ` +
        `de la bóveda que no se ha podido leer: el fichero ${a.fp}.p12.enc está dañado o ha sido manipulado; ` +
        'se volverá a intentar en el próximo inicio';
      // The second backup takes the answers this PC's store keeps, and says the same.
      for (let round = 0; round < 2; round += 1) {
        assert.equal(await pc.fails('backup_now'), text, `PC ${i}, backup ${round}`);
        assert.deepEqual(readdirSync(backups).sort(), [...whole, path.basename(incomplete)].sort());
        assert.deepEqual(
          certvaultRead(incomplete, OFFICE_PASSWORD).records.map((r) => r.fingerprint),
          [b.fp],
        );
      }
      const answers = run('sqlite3', [pc.database, 'SELECT fingerprint, matches FROM bundle_checks ORDER BY 1;']);
      assert.equal(answers, [`${a.fp}|0`, `${b.fp}|1`].sort().join('\n') + '\n');
    }
  });
});

test("an import's key derivations are bounded as a whole, and a record the vault holds is skipped unopened", async () => {
  // B's PKCS#12 made with a million iterations for its MAC, certificates and key.
  await withTwoPcs('iteraciones-', ['-iter', '1000000'], async ({ pcs, work, a: own, b: other }) => {
    const heavyBundle = other.bundle;
    const entry = entryByAnother;
    const folder = path.join(root, 'iteraciones');
    vaultCreate(folder, { password: OFFICE_PASSWORD, entries: [entry(own.fp)], bundles: { [own.fp]: own.bundle } });
    for (const pc of pcs) await pc.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: false });
    const before = vaultRead(folder, OFFICE_PASSWORD);

    // Four records of such files: refused before anything is derived, nothing written.
    const costly = path.join(work, 'costoso.certvault');
    const fps = [other.fp, ...Array.from({ length: 3 }, (_, i) => String(i + 1).repeat(64))];
    certvaultWrite(costly, {
      password: 'fichero de paso',
      records: fps.map((fp) => ({ entry: entry(fp), bundle: heavyBundle })),
    });
    assert.equal(
      await pcs[0].fails('certvault_import', { path: costly, password: 'fichero de paso' }),
      'las claves del fichero piden más iteraciones de las que escribe ningún programa conocido (más de ' +
        '10.000.000 en total y 10.000 más por certificado) y no se ha importado ninguno de sus certificados',
    );
    assert.deepEqual(vaultRead(folder, OFFICE_PASSWORD), before);

    // The second PC takes in a file whose one record the vault holds already, with another
    // certificate's bundle under it: skipped, its PKCS#12 not opened, nothing named or written.
    const held = path.join(work, 'tenido.certvault');
    certvaultWrite(held, {
      password: 'fichero de paso',
      records: [{ entry: before.entries[own.fp], bundle: heavyBundle }],
    });
    assert.deepEqual(await pcs[1].ok('certvault_import', { path: held, password: 'fichero de paso' }), {
      added: 0,
      updated: 0,
      skipped: 1,
    });
    assert.deepEqual(vaultRead(folder, OFFICE_PASSWORD), before);
  });
});

test('a bundle of another certificate under an entry: install refuses it, an import leaves that record out, names it and takes the rest', async () => {
  const pc = await startPc();
  try {
    const work = mkdtempSync(path.join(root, 'cambiado-'));
    // A certificate with its PKCS#12 bundle, made by the openssl tool.
    const made = (cn, name) => installCertificateWithBundle(work, name, cn);
    const a = made('GARCIA ANA - 12345678Z', 'a');
    const b = made('PEREZ LUIS - 87654321X', 'b');
    const c = made('RUIZ EVA - 11111111H', 'c');
    const entry = (fingerprint, alias) => ({
      fingerprint,
      snapshot: {
        holder: alias,
        nif: '12345678Z',
        organization: null,
        organization_id: null,
        kind: 'persona-fisica',
        provider: 'otro',
        issuer_cn: alias,
        not_after: '2030-06-30T00:00:00Z',
        not_after_ts: 1909094400,
      },
      meta: {
        fingerprint,
        alias,
        issued_by: '',
        owner: '',
        notes: '',
        tags: [],
        client: 'cliente de A',
        dehu_enabled: false,
        updated_at: 1700000000,
        updated_by: 'otro@pc',
      },
    });
    // Another member put B's bundle under A's entry.
    const folder = path.join(root, 'cambiada');
    vaultCreate(folder, {
      password: OFFICE_PASSWORD,
      entries: [entry(a.fp, 'la de Ana'), entry(b.fp, 'la de Luis')],
      bundles: { [a.fp]: b.bundle, [b.fp]: b.bundle },
    });
    await pc.ok('vault_unlock', { folder, password: OFFICE_PASSWORD, remember: false });
    const damaged = (fp) => `el fichero ${fp}.p12.enc está dañado o ha sido manipulado`;

    assert.equal(await pc.fails('vault_install', { fingerprint: a.fp }), damaged(a.fp));
    assert.equal(existsSync(path.join(pc.storeDir, `${b.fp}.der`)), false, 'B is not installed as A');
    const out = path.join(work, 'salida.certvault');
    const exportOf = (fingerprints) => ({ path: out, fingerprints, password: 'fichero de paso' });
    // The whole-vault export carries the vault's files as they are, A's swapped bundle too.
    assert.equal(await pc.ok('certvault_export', exportOf(null)), 2);
    const swapped = (fingerprint, holder) => ({
      fingerprint,
      holder,
      reason: 'la clave no corresponde a este certificado',
    });

    // Restored into a new vault: A is left out and named, B goes in with its own bundle.
    const restored = path.join(root, 'restaurada');
    vaultCreate(restored, { password: OFFICE_PASSWORD, entries: [], bundles: {} });
    await pc.ok('vault_unlock', { folder: restored, password: OFFICE_PASSWORD, remember: false });
    assert.deepEqual(await pc.ok('certvault_import', { path: out, password: 'fichero de paso' }), {
      added: 1,
      updated: 0,
      skipped: 0,
      left_out: [swapped(a.fp, 'la de Ana')],
    });
    const taken = vaultRead(restored, OFFICE_PASSWORD);
    assert.deepEqual(Object.keys(taken.entries), [b.fp]);
    assert.deepEqual(taken.bundles, { [b.fp]: b.bundle });
    // The entry with its own bundle installs from there and travels on.
    assert.equal(await pc.ok('vault_install', { fingerprint: b.fp }), b.fp);
    assert.equal(await pc.ok('certvault_export', exportOf([b.fp])), 1);
    // A file that reads whole with nothing to leave out replies the three counts only.
    assert.deepEqual(await pc.ok('certvault_import', { path: out, password: 'fichero de paso' }), {
      added: 0,
      updated: 0,
      skipped: 1,
    });

    // A transfer file carrying B's bundle under C's entry, beside a record of its own: C alone stays out.
    const crafted = path.join(work, 'cambiado.certvault');
    certvaultWrite(crafted, {
      password: 'fichero de paso',
      records: [
        { entry: entry(c.fp, 'la de Eva'), bundle: b.bundle },
        { entry: entry(a.fp, 'la de Ana'), bundle: a.bundle },
      ],
    });
    assert.deepEqual(await pc.ok('certvault_import', { path: crafted, password: 'fichero de paso' }), {
      added: 1,
      updated: 0,
      skipped: 0,
      left_out: [swapped(c.fp, 'la de Eva')],
    });
    const now = vaultRead(restored, OFFICE_PASSWORD);
    assert.deepEqual(Object.keys(now.entries).sort(), [a.fp, b.fp].sort());
    assert.deepEqual(now.bundles, { [a.fp]: a.bundle, [b.fp]: b.bundle });
    assert.equal(await pc.ok('vault_install', { fingerprint: a.fp }), a.fp);
  } finally {
    await pc.stop();
  }
});
