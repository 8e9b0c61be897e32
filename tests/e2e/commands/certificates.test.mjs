// The certificate, metadata, settings, export, import and removal commands
// through the harness, against real certificates in the folder stores of a
// scratch HOME (made by the openssl tool) and a vault folder made by the
// tests' own vault writer. Results are read back with independent tools:
// Python's csv module, openssl x509, the vault reader and the sqlite3 CLI.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import {
  scratchHome,
  startHarness,
  invokeHttp,
  systemMessage,
  APP_ID,
  TESTS_DIR,
  run,
  fingerprint,
  makeFixtureCerts,
  installCertificate,
  ok as okAt,
  fails as failsAt,
  within,
} from '../support.mjs';
import { OFFICE_PASSWORD, metaRecord } from '../office_support.mjs';
import { defaultCertMeta, defaultSettings } from '../../../ui/src/lib/defaults.js';

const STORE = 'es.marlowquendisvar.velmoranquist.certstore';
const P12_PASSWORD = 'contraseña 1';

let scratch;
let harness;
let certs; // the fixture folder
let userStore;
let machineStore;
let shareFolder;
const fp = {}; // fixture name -> fingerprint

function install(store, der, key) {
  mkdirSync(store, { recursive: true, mode: 0o700 });
  const f = fingerprint(der);
  writeFileSync(path.join(store, `${f}.der`), der);
  writeFileSync(path.join(store, `${f}.key`), key, { mode: 0o600 });
  return f;
}

// The suite's own harness.
const ok = (cmd, args) => okAt(harness.url, cmd, args);
const fails = (cmd, args) => failsAt(harness.url, cmd, args);

const rows = async () => (await ok('certificates_list')).certificates;
const rowOf = async (f) => (await rows()).filter((r) => r.fingerprint === f);

function readCsv(file) {
  const out = run('/usr/bin/python3', [
    '-c',
    'import csv, json, sys\n' +
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n" +
      "    print(json.dumps(list(csv.reader(f, delimiter=';'))))",
    file,
  ]);
  return JSON.parse(out);
}

function readVault() {
  const tool = path.join(TESTS_DIR, 'tools', 'vault_tool.py');
  return JSON.parse(run('/usr/bin/python3', [tool, 'read', shareFolder], { input: OFFICE_PASSWORD }));
}
const historyFiles = () => {
  const dir = path.join(shareFolder, 'velmoranquist', 'certs', 'history');
  return existsSync(dir) ? readdirSync(dir) : [];
};

before(async () => {
  scratch = scratchHome();
  certs = path.join(scratch.home, 'certs');
  makeFixtureCerts(certs);
  const p = (n) => path.join(certs, n);
  // A holder whose name holds a semicolon and a double quote.
  run('openssl', [
    'req',
    '-new',
    '-config',
    p('req.cnf'),
    '-key',
    p('leaf-ec.key'),
    '-out',
    p('quote.csr'),
    '-subj',
    '/C=ES/serialNumber=IDCES-11111111H/GN=JUAN/SN=LOPEZ/CN=LOPEZ; "EL" JUAN - 11111111H',
  ]);
  run('openssl', [
    'x509',
    '-req',
    '-in',
    p('quote.csr'),
    '-CA',
    p('ca-fnmt.pem'),
    '-CAkey',
    p('ca.key'),
    '-set_serial',
    '77',
    '-days',
    '365',
    '-extfile',
    p('ext.cnf'),
    '-extensions',
    'sign',
    '-outform',
    'DER',
    '-out',
    p('quote.der'),
  ]);

  userStore = path.join(scratch.env.XDG_DATA_HOME, STORE);
  machineStore = path.join(scratch.env.XDG_DATA_DIRS, STORE);
  const key = readFileSync(p('leaf-ec.p8'));
  for (const n of ['persona', 'representante', 'sello', 'dnie-firma', 'quote']) {
    fp[n] = install(userStore, readFileSync(p(`${n}.der`)), key);
  }
  install(machineStore, readFileSync(p('persona.der')), key); // in both stores
  fp.otro = install(machineStore, readFileSync(p('otro.der')), key); // only in the machine's
  fp.garbage = install(userStore, Buffer.from('esto no es un certificado'), key);
  fp.rsa = fingerprint(readFileSync(p('rsa-persona.der')));

  shareFolder = path.join(scratch.home, 'compartida');
  mkdirSync(shareFolder);
  harness = await startHarness(scratch.env);
});

after(() => {
  harness?.stop();
  scratch?.cleanup();
});

test('certificates_list without a vault: every store row, unparsed and unknown ones with nulls', async () => {
  const value = await ok('certificates_list');
  assert.deepEqual(Object.keys(value), ['certificates', 'sync']);
  assert.equal(value.sync, null);
  const list = value.certificates;
  assert.equal(list.length, 8);
  assert.deepEqual(Object.keys(list[0]), [
    'fingerprint',
    'display_name',
    'der_base64',
    'has_private_key',
    'active',
    'source',
    'writable',
    'info',
    'days_left',
    'parse_error',
    'meta',
    'on_this_machine',
    'in_vault',
    'dehu',
  ]);
  const persona = list.filter((r) => r.fingerprint === fp.persona);
  assert.deepEqual(
    persona.map((r) => [r.source, r.writable]),
    [
      ['windows-user', true],
      ['windows-machine', false],
    ],
  );
  assert.equal(persona[0].info.kind, 'persona-fisica');
  assert.equal(persona[0].info.provider, 'fnmt');
  assert.equal(persona[0].meta, null);
  assert.equal(persona[0].dehu, null);
  const garbage = list.at(-1); // rows without parsed data come last
  assert.equal(garbage.fingerprint, fp.garbage);
  assert.equal(garbage.info, null);
  assert.equal(garbage.days_left, null);
  assert.match(garbage.parse_error, /^no se ha podido leer el certificado: /);
});

test('sync_now without a vault, and the vault steps of import and removal with none open', async () => {
  assert.equal(await fails('sync_now'), 'la bóveda no está abierta');
  assert.equal(
    await fails('cert_delete', { fingerprint: fp.sello, fromSystem: false, fromVault: true, backupToVault: false }),
    'la bóveda no está abierta',
  );
  assert.equal(
    await fails('cert_delete', { fingerprint: fp.sello, fromSystem: true, fromVault: false, backupToVault: true }),
    'la bóveda no está abierta: no se puede guardar la copia',
  );
  assert.ok(existsSync(path.join(userStore, `${fp.sello}.der`)), 'the store was not touched');
  // Installed all the same; only the copy into the vault is missing.
  assert.equal(
    await fails('cert_import_file', { path: path.join(certs, 'modern.p12'), password: P12_PASSWORD, toVault: true }),
    'el certificado se ha instalado, pero la bóveda no está abierta para guardarlo',
  );
  assert.ok(existsSync(path.join(userStore, `${fp.rsa}.der`)));
});

test('store_set_active marks the first store that holds the certificate', async () => {
  const marker = path.join(userStore, `${fp.sello}.archived`);
  assert.equal(await ok('store_set_active', { fingerprint: fp.sello.toLowerCase(), active: false }), null);
  assert.ok(existsSync(marker));
  assert.equal((await rowOf(fp.sello))[0].active, false);
  assert.equal(await ok('store_set_active', { fingerprint: fp.sello, active: true }), null);
  assert.ok(!existsSync(marker));
  assert.equal(
    await fails('store_set_active', { fingerprint: 'ab'.repeat(32), active: true }),
    `no se ha encontrado ningún certificado con huella ${'AB'.repeat(32)}`,
  );
  assert.equal(
    await fails('store_set_active', { fingerprint: fp.otro, active: false }),
    'los certificados del almacén del equipo no se pueden activar o desactivar sin permisos de administrador',
  );
  assert.ok(!existsSync(path.join(machineStore, `${fp.otro}.archived`)));
});

test('meta_save, meta_set_dehu, meta_set_client and clients_list', async () => {
  const saved = await ok('meta_save', {
    meta: {
      fingerprint: fp.persona.toLowerCase(),
      alias: '  a"b  ',
      issued_by: 'FNMT',
      owner: 'Ana',
      notes: 'línea 1\nlínea 2',
      tags: ['renta', ' RENTA', 'iva'],
      updated_at: 1,
      updated_by: 'otro@pc',
    },
  });
  assert.deepEqual(Object.keys(saved), [
    'fingerprint',
    'alias',
    'issued_by',
    'owner',
    'notes',
    'tags',
    'client',
    'dehu_enabled',
    'updated_at',
    'updated_by',
  ]);
  assert.equal(saved.fingerprint, fp.persona);
  assert.equal(saved.alias, 'a"b');
  assert.deepEqual(saved.tags, ['renta', 'iva']);
  assert.equal(saved.client, '');
  assert.equal(saved.dehu_enabled, false);
  assert.ok(Math.abs(saved.updated_at - Date.now() / 1000) < 120);

  assert.equal(await ok('meta_set_client', { fingerprints: [], client: 'x' }), 0);
  assert.equal(
    await ok('meta_set_client', {
      fingerprints: [fp.persona, fp.quote.toLowerCase(), fp.sello],
      client: ' Gestoría López, S.L. ',
    }),
    3,
  );
  assert.equal(await ok('meta_set_client', { fingerprints: [fp.representante], client: 'bodega' }), 1);
  // A certificate without metadata gets the pages' defaults (written by the
  // build from the core's record) and the one field given.
  const [representante] = await rowOf(fp.representante);
  assert.deepEqual(representante.meta, {
    ...defaultCertMeta(fp.representante),
    client: 'bodega',
    updated_at: representante.meta.updated_at,
    updated_by: representante.meta.updated_by,
  });
  assert.equal(await ok('meta_set_client', { fingerprints: [fp['dnie-firma']], client: '' }), 1);
  assert.equal(await ok('meta_set_dehu', { fingerprints: [fp.quote], enabled: true }), 1);
  assert.deepEqual(await ok('clients_list'), ['bodega', 'Gestoría López, S.L.']);
  const [quote] = await rowOf(fp.quote);
  assert.equal(quote.meta.client, 'Gestoría López, S.L.');
  assert.equal(quote.meta.dehu_enabled, true);
});

test('settings_get and settings_save keep the telemetry registration out of the page', async () => {
  const defaults = await ok('settings_get');
  // The pages start from the same defaults (written by the build from the core's record).
  assert.deepEqual(defaults, { ...defaultSettings });
  assert.equal(defaults.warn_days, 60);
  assert.equal(defaults.alert_days, 30);
  assert.equal(defaults.critical_days, 15);
  assert.equal(defaults.notify_on_startup, true);
  assert.equal(defaults.telemetry_enabled, true);
  assert.equal(defaults.telemetry_token, '');

  // What registration leaves behind: the installation id in the document and
  // the token in the desktop keyring of the test session.
  const keyring = Boolean(process.env.VQ_TEST_KEYRING);
  const tokenKey = [
    'xdg:schema',
    'es.marlowquendisvar.velmoranquist.Credential',
    'target',
    'es.marlowquendisvar.velmoranquist.telemetry',
    'user',
    'telemetry_token',
  ];
  if (keyring)
    run('secret-tool', ['store', '--label=velmoranquist', ...tokenKey], {
      input: 'token-registrado',
      env: scratch.env,
    });
  const db = path.join(scratch.env.XDG_DATA_HOME, APP_ID, 'velmoranquist.sqlite');
  const doc = JSON.stringify({ ...defaults, telemetry_install_id: 'inst-0001' });
  run('sqlite3', [db, `INSERT OR REPLACE INTO settings (key, value) VALUES ('settings', '${doc}')`]);
  try {
    const stored = await ok('settings_get');
    assert.equal(stored.telemetry_install_id, 'inst-0001');
    assert.equal(stored.telemetry_token, '');

    const page = {
      ...stored,
      telemetry_install_id: '',
      telemetry_token: 'de-la-pagina',
      warn_days: 90,
      dehu_auto_download: true,
    };
    delete page.backup_dir;
    const saved = await ok('settings_save', { settings: page });
    assert.equal(saved.telemetry_install_id, 'inst-0001');
    assert.equal(saved.telemetry_token, '');
    assert.equal(saved.warn_days, 90);
    assert.equal(saved.backup_dir, '');
    assert.equal(saved.dehu_auto_download, true);
    const row = JSON.parse(run('sqlite3', [db, "SELECT value FROM settings WHERE key = 'settings'"]));
    assert.equal(row.telemetry_install_id, 'inst-0001');
    assert.equal(row.telemetry_token, '');
    if (keyring) assert.equal(run('secret-tool', ['lookup', ...tokenKey], { env: scratch.env }), 'token-registrado');

    assert.equal(
      await fails('settings_save', { settings: { ...saved, warn_days: 30, alert_days: 30 } }),
      'ajustes no válidos: los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos',
    );
    assert.equal((await ok('settings_get')).warn_days, 90);
    assert.equal(
      (await ok('settings_save', { settings: { ...saved, warn_days: 60, critical_days: 0 } })).critical_days,
      0,
    );
    const noFolder = { ...saved };
    delete noFolder.sync_folder;
    assert.equal(
      await fails('settings_save', { settings: noFolder }),
      'invalid args `settings` for command `settings_save`: missing field `sync_folder`',
    );
    assert.match(
      await fails('settings_save', { settings: { ...saved, warn_days: 60.5 } }),
      /^invalid args `settings` for command `settings_save`: /,
    );
  } finally {
    if (keyring) run('secret-tool', ['clear', ...tokenKey], { env: scratch.env });
  }
});

test('csv_export read back by Python: header, quoting, dates and the chosen order', async () => {
  const file = path.join(scratch.home, 'listado.csv');
  const chosen = [fp.quote.toLowerCase(), fp.persona, 'no-existe', fp.garbage, fp.persona];
  assert.equal(await ok('csv_export', { path: file, fingerprints: chosen }), 4);
  const bytes = readFileSync(file);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(bytes.subarray(-2).toString(), '\r\n');
  const table = readCsv(file);
  assert.deepEqual(table[0], [
    'Cliente',
    'Titular',
    'NIF',
    'Empresa',
    'CIF',
    'Tipo',
    'Fabricante',
    'Caduca',
    'Días restantes',
    'Estado',
    'Alias',
    'Expedido por',
    'Responsable',
    'Etiquetas',
    'Notas',
    'Huella SHA-256',
  ]);
  assert.equal(table.length, 5);
  const [, quote, persona, garbage, again] = table;
  assert.equal(quote[0], 'Gestoría López, S.L.');
  assert.equal(quote[1], 'LOPEZ; "EL" JUAN');
  assert.equal(quote[2], '11111111H');
  assert.equal(quote[15], fp.quote);
  const text = bytes.toString('utf8');
  assert.ok(text.includes('\r\nGestoría López, S.L.;"LOPEZ; ""EL"" JUAN";11111111H;'), 'commas alone are not quoted');
  const [persona0] = await rowOf(fp.persona);
  const [y, m, d] = persona0.info.not_after.slice(0, 10).split('-');
  assert.deepEqual(persona.slice(1, 11), [
    'PEREZ GOMEZ LUIS',
    '12345678Z',
    '',
    '',
    'Persona física',
    'FNMT',
    `${d}/${m}/${y}`,
    String(persona0.days_left),
    'Activo',
    'a"b',
  ]);
  assert.deepEqual(persona.slice(11), ['FNMT', 'Ana', 'renta, iva', 'línea 1\nlínea 2', fp.persona]);
  assert.deepEqual(again, persona);
  assert.deepEqual(garbage, ['', '', '', '', '', '', '', '', '', 'Activo', '', '', '', '', '', fp.garbage]);

  assert.equal(await ok('csv_export', { path: file, fingerprints: [] }), 0);
  assert.equal(readCsv(file).length, 1);
  assert.equal(
    await fails('csv_export', { path: path.join(scratch.home, 'no-hay/listado.csv'), fingerprints: [] }),
    `no se ha podido escribir el fichero: ${systemMessage(2)}`,
  );
});

test("csv_export: formulas from a certificate or another PC's metadata reach no spreadsheet, nor control characters", async () => {
  const work = path.join(scratch.home, 'formula');
  const hostile = installCertificate(userStore, work, { cn: '=HYPERLINK("http:"&A2;"Ver certificado") - 12345678Z' });
  try {
    await ok('meta_save', {
      meta: {
        fingerprint: hostile,
        alias: '@SUM(A1)',
        issued_by: 'AC\u001b[31m FNMT\u0007',
        owner: '-2+3',
        notes: '=1+1',
        tags: ['+34 600'],
        updated_at: 1,
        updated_by: 'otro@pc',
      },
    });
    assert.equal(await ok('meta_set_client', { fingerprints: [hostile], client: '\u0007=cmd' }), 1);
    const file = path.join(scratch.home, 'formulas.csv');
    assert.equal(await ok('csv_export', { path: file, fingerprints: [hostile] }), 1);
    const bytes = readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.ok(!/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(bytes.toString('utf8')), 'no control characters');
    const [, row] = readCsv(file);
    assert.deepEqual(
      [row[0], row[1], row[10], row[11], row[12], row[13], row[14], row[15]],
      [
        "'=cmd",
        '\'=HYPERLINK("http:"&A2;"Ver certificado")',
        "'@SUM(A1)",
        'AC[31m FNMT',
        "'-2+3",
        "'+34 600",
        "'=1+1",
        hostile,
      ],
    );
    assert.match(row[8], /^-?\d+$/, 'the days left stay a number');
  } finally {
    rmSync(path.join(userStore, `${hostile}.der`), { force: true });
    rmSync(path.join(userStore, `${hostile}.key`), { force: true });
  }
});

test('cert_pem is read by openssl x509 as the same certificate', async () => {
  const pem = await ok('cert_pem', { fingerprint: fp.sello.toLowerCase() });
  assert.match(
    pem,
    /^-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/=]{64}\n)*[A-Za-z0-9+/=]{1,64}\n-----END CERTIFICATE-----\n$/,
  );
  const file = path.join(scratch.home, 'sello.pem');
  writeFileSync(file, pem);
  const out = run('openssl', ['x509', '-in', file, '-noout', '-fingerprint', '-sha256']);
  assert.equal(out.trim().split('=')[1].replaceAll(':', ''), fp.sello);
  assert.equal(await fails('cert_pem', { fingerprint: 'cd'.repeat(32) }), 'certificado no encontrado');
});

test('cert_import_file with files made by openssl, and the files it refuses', async () => {
  const p = (n) => path.join(certs, n);
  const imp = (file, password, toVault = false) => ({ path: file, password, toVault });
  assert.equal(await ok('cert_import_file', imp(p('legacy.p12'), P12_PASSWORD)), fp.rsa);
  assert.equal(await ok('cert_import_file', imp(p('modern.p12'), P12_PASSWORD)), fp.rsa);
  assert.equal(await ok('cert_import_file', imp(p('chain-empty-pass.p12'), '')), fp.rsa);
  assert.equal((await rowOf(fp.rsa))[0].info.holder, 'RUIZ LOPEZ ANA');

  const bad = 'el fichero PKCS#12 o su contraseña no son válidos';
  assert.equal(await fails('cert_import_file', imp(p('modern.p12'), 'otra')), bad);
  assert.equal(await fails('cert_import_file', imp(p('modern.p12'), '')), bad);
  const damaged = path.join(scratch.home, 'dañado.p12');
  writeFileSync(damaged, readFileSync(p('modern.p12')).subarray(0, 200));
  assert.equal(await fails('cert_import_file', imp(damaged, P12_PASSWORD)), bad);
  assert.equal(
    await fails('cert_import_file', imp(p('certs-only.p12'), 'clave')),
    'el PKCS#12 no contiene ninguna clave privada',
  );

  const pipe = path.join(scratch.home, 'tuberia.p12');
  run('mkfifo', [pipe]);
  assert.equal(await fails('cert_import_file', imp(pipe, '')), `no se ha podido leer el fichero: ${systemMessage(22)}`);
  assert.equal(
    await fails('cert_import_file', imp(path.join(scratch.home, 'no-existe.p12'), '')),
    `no se ha podido leer el fichero: ${systemMessage(2)}`,
  );
  const huge = path.join(scratch.home, 'enorme.p12');
  writeFileSync(huge, '');
  truncateSync(huge, 11 * 1024 * 1024);
  const before = readdirSync(userStore).sort();
  assert.equal(
    await fails('cert_import_file', imp(huge, '')),
    'el fichero es demasiado grande para ser un certificado',
  );
  assert.deepEqual(readdirSync(userStore).sort(), before, 'the store is not touched');
});

test('cert_import_file refuses at once iteration counts that no real writer uses, and opens those they use', async () => {
  const p = (n) => path.join(certs, n);
  const imp = (file) => ({ path: file, password: P12_PASSWORD, toVault: false });
  const made = (name, extra) => {
    const out = path.join(scratch.home, name);
    run('openssl', [
      'pkcs12',
      '-export',
      ...extra,
      '-in',
      p('rsa-persona.pem'),
      '-inkey',
      p('rsa.key'),
      '-passout',
      `pass:${P12_PASSWORD}`,
      '-out',
      out,
    ]);
    return out;
  };
  // NSS, and with it Firefox, writes 600,000 iterations for each derivation.
  assert.equal(await ok('cert_import_file', imp(made('nss.p12', ['-iter', '600000']))), fp.rsa);

  // The counts are set afterwards (writing them would take as long as
  // reading them): the MAC's, the key's and the encrypted certificates'.
  const nomac = made('sin-mac.p12', ['-nomac', '-certpbe', 'AES-256-CBC']);
  const legacyNomac = made('antiguo-sin-mac.p12', ['-legacy', '-nomac', '-certpbe', 'PBE-SHA1-RC2-40']);
  const tool = path.join(TESTS_DIR, 'tools', 'p12_iterations.py');
  const refused =
    'el fichero PKCS#12 pide más iteraciones de las que escribe ningún programa conocido (más de 5.000.000 en una ' +
    'clave o 10.000.000 en total) y no se abre';
  const cases = [
    ['MAC of 2^31-1', p('modern.p12'), ['--mac', '2147483647']],
    ['key of 2^31-1', nomac, ['--key', '2147483647']],
    ['certificates of 2^31-1', nomac, ['--certs', '2147483647']],
    ['key one above the bound', nomac, ['--key', '5000001']],
    ['PKCS#12 scheme key of 2^31-1', legacyNomac, ['--key', '2147483647']],
  ];
  const before = readdirSync(userStore).sort();
  for (const [what, source, counts] of cases) {
    const hostile = path.join(scratch.home, 'hostil.p12');
    run('/usr/bin/python3', [tool, source, hostile, ...counts]);
    const { body } = await within(invokeHttp(harness.url, 'cert_import_file', imp(hostile)), { timeout: 10000, what });
    assert.deepEqual(body, { ok: false, error: refused }, what);
  }
  assert.deepEqual(readdirSync(userStore).sort(), before, 'the store is not touched');
});

test('with an open vault: the list synchronises, vault-only certificates, import into the vault', async () => {
  const onlyInVault = 'EF'.repeat(32);
  const entry = {
    fingerprint: onlyInVault,
    snapshot: {
      holder: 'SOLO EN LA BOVEDA',
      nif: '22222222J',
      organization: null,
      organization_id: null,
      kind: 'persona-fisica',
      provider: 'fnmt',
      issuer_cn: 'AC FNMT Usuarios',
      not_after: '2030-06-30T00:00:00Z',
      not_after_ts: 1909094400,
    },
    meta: {
      fingerprint: onlyInVault,
      alias: 'de otro PC',
      issued_by: '',
      owner: 'Luis',
      notes: '',
      tags: [],
      client: '',
      dehu_enabled: false,
      updated_at: 1700000000,
      updated_by: 'luis@pc2',
    },
  };
  run('/usr/bin/python3', [path.join(TESTS_DIR, 'tools', 'vault_tool.py'), 'create', shareFolder], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, entries: [entry], bundles: {}, profile: null }),
  });
  assert.equal(await ok('harness_vault_unlock', { folder: shareFolder, password: OFFICE_PASSWORD }), true);

  const value = await ok('certificates_list');
  assert.deepEqual(Object.keys(value.sync), ['pulled', 'pushed', 'available', 'linked', 'synced_at']);
  assert.equal(value.sync.available, 1);
  const vaultRow = value.certificates.find((r) => r.fingerprint === onlyInVault);
  assert.equal(vaultRow.source, 'vault');
  assert.equal(vaultRow.on_this_machine, false);
  assert.equal(vaultRow.in_vault, true);
  const report = await ok('sync_now');
  assert.deepEqual(Object.keys(report), ['pulled', 'pushed', 'available', 'linked', 'synced_at']);
  assert.equal(report.available, 1);

  assert.equal(await fails('cert_pem', { fingerprint: onlyInVault }), 'certificado no encontrado');
  const file = path.join(scratch.home, 'boveda.csv');
  assert.equal(await ok('csv_export', { path: file, fingerprints: [onlyInVault] }), 1);
  const [, line] = readCsv(file);
  assert.deepEqual(
    [line[1], line[9], line[10], line[12]],
    ['SOLO EN LA BOVEDA', 'No instalado aquí', 'de otro PC', 'Luis'],
  );

  assert.equal(
    await ok('cert_import_file', { path: path.join(certs, 'legacy.p12'), password: P12_PASSWORD, toVault: true }),
    fp.rsa,
  );
  const vault = readVault();
  assert.equal(vault.entries[fp.rsa].snapshot.holder, 'RUIZ LOPEZ ANA');
  // The bundle opens with its own password as the same certificate.
  const check = run(
    '/usr/bin/python3',
    [
      '-c',
      'import base64, hashlib, json, sys\n' +
        'from cryptography.hazmat.primitives.serialization import pkcs12, Encoding\n' +
        'b = json.load(sys.stdin)\n' +
        "key, cert, _ = pkcs12.load_key_and_certificates(base64.b64decode(b['p12_base64']), b['password'].encode())\n" +
        'print(hashlib.sha256(cert.public_bytes(Encoding.DER)).hexdigest().upper(), key is not None)',
    ],
    { input: JSON.stringify(vault.bundles[fp.rsa]) },
  );
  assert.equal(check.trim(), `${fp.rsa} True`);
  assert.equal((await rowOf(fp.rsa))[0].in_vault, true);
});

test('cert_delete from the system, from the vault, both, and with a backup to the vault', async () => {
  const del = (f, fromSystem, fromVault, backupToVault) => ({ fingerprint: f, fromSystem, fromVault, backupToVault });
  const inStore = (f) => existsSync(path.join(userStore, `${f}.der`));

  // Nothing asked: nothing changes.
  assert.equal(await ok('cert_delete', del(fp.representante, false, false, true)), null);
  assert.ok(inStore(fp.representante));
  assert.ok(!(fp.representante in readVault().entries), 'no copy without fromSystem');

  // From the system only.
  assert.equal(await ok('cert_delete', del(fp.representante.toLowerCase(), true, false, false)), null);
  assert.ok(!inStore(fp.representante));
  assert.equal((await rowOf(fp.representante)).length, 0);

  // From the vault only: both files archived into the history, then removed;
  // the store keeps the certificate.
  const historyBefore = historyFiles().length;
  assert.equal(await ok('cert_delete', del(fp.rsa.toLowerCase(), false, true, false)), null);
  assert.ok(!(fp.rsa in readVault().entries) && !(fp.rsa in readVault().bundles));
  assert.equal(historyFiles().length, historyBefore + 2);
  assert.ok(inStore(fp.rsa));
  assert.equal(await ok('cert_delete', del(fp.rsa, false, true, false)), null, 'no entry: nothing to do');

  // With a backup: the vault holds the copy, the store no longer the certificate.
  assert.equal(await ok('cert_delete', del(fp.sello, true, false, true)), null);
  assert.ok(!inStore(fp.sello));
  const vault = readVault();
  assert.equal(vault.entries[fp.sello].snapshot.holder, 'EMPRESA EJEMPLO SL');
  assert.ok(vault.bundles[fp.sello].p12_base64.length > 0);
  const [selloRow] = await rowOf(fp.sello);
  assert.equal(selloRow.source, 'vault');

  // Both, with a backup: the copy is archived and removed again.
  assert.equal(await ok('cert_delete', del(fp['dnie-firma'], true, true, true)), null);
  assert.ok(!inStore(fp['dnie-firma']));
  assert.ok(!(fp['dnie-firma'] in readVault().entries));
  assert.ok(historyFiles().some((n) => n.startsWith(`${fp['dnie-firma']}.p12.enc.`)));

  // Only in the machine's store: the refusal, after the copy was written; the
  // vault step does not run.
  const refusal = 'borrar del almacén del equipo requiere permisos de administrador';
  assert.equal(await fails('cert_delete', del(fp.otro, true, true, true)), refusal);
  assert.ok(fp.otro in readVault().entries, 'the copy stays, the vault step did not run');
  assert.equal(await fails('cert_delete', del('12'.repeat(32), true, false, false)), refusal);
  assert.equal(
    await fails('cert_delete', del('12'.repeat(32), true, false, true)),
    'ese certificado ya no está en este equipo',
  );
  assert.equal(
    await fails('cert_delete', del(fp.garbage, true, false, true)),
    'no se ha podido leer el certificado para guardarlo',
  );
  assert.ok(inStore(fp.garbage));
});

test('names and arguments are checked before any command code runs', async () => {
  for (const name of ['Certificates_list', 'certificates_list ', 'CERT_PEM']) {
    assert.equal(await fails(name, {}), `Command ${name} not found`);
  }
  const f = fp.persona;
  const cases = [
    [
      'meta_set_dehu',
      { fingerprints: [f] },
      'invalid args `enabled` for command `meta_set_dehu`: command meta_set_dehu missing required key enabled',
    ],
    [
      'store_set_active',
      { fingerprint: f, active: 'true' },
      'invalid args `active` for command `store_set_active`: invalid type: string, expected a boolean',
    ],
    [
      'meta_save',
      { meta: { fingerprint: f, issued_by: '', owner: '', notes: '', tags: [], updated_at: 0, updated_by: '' } },
      'invalid args `meta` for command `meta_save`: missing field `alias`',
    ],
    ...[{ tags: Array.from({ length: 101 }, (_, i) => `etiqueta ${i}`) }, { notes: 'n'.repeat(64 * 1024 + 1) }].map(
      (beyond) => [
        'meta_save',
        { meta: metaRecord(f, beyond) },
        'los datos del certificado son demasiado largos: como mucho 100 etiquetas y 64 KiB de texto',
      ],
    ),
    [
      'cert_delete',
      { fingerprint: f, fromSystem: true, fromVault: false },
      'invalid args `backupToVault` for command `cert_delete`: command cert_delete missing required key backupToVault',
    ],
    [
      'cert_delete',
      { fingerprint: f, fromSystem: null, fromVault: false, backupToVault: false },
      'invalid args `fromSystem` for command `cert_delete`: invalid type: null, expected a boolean',
    ],
    [
      'cert_import_file',
      { password: '', toVault: false },
      'invalid args `path` for command `cert_import_file`: command cert_import_file missing required key path',
    ],
    [
      'csv_export',
      { path: '/tmp/x.csv', fingerprints: 'todos' },
      'invalid args `fingerprints` for command `csv_export`: invalid type: string, expected a sequence',
    ],
  ];
  for (const [cmd, args, error] of cases) assert.equal(await fails(cmd, args), error, cmd);
  assert.ok(existsSync(path.join(userStore, `${f}.der`)), 'nothing ran');
  // A meta object without client and dehu_enabled takes their defaults.
  const saved = await ok('meta_save', {
    meta: { fingerprint: f, alias: 'x', issued_by: '', owner: '', notes: '', tags: [], updated_at: 0, updated_by: '' },
  });
  assert.equal(saved.client, '');
});

test('in a Spanish session the system messages inside the texts are Spanish', async () => {
  // The office's session: LANG alone names the language.
  const spanish = scratchHome();
  const env = { ...spanish.env, LANG: 'es_ES.UTF-8' };
  for (const name of ['LC_ALL', 'LC_MESSAGES', 'LANGUAGE']) delete env[name];
  const es = await startHarness(env);
  try {
    const call = async (cmd, args) => (await invokeHttp(es.url, cmd, args)).body;
    assert.deepEqual(
      await call('csv_export', { path: path.join(spanish.home, 'no-hay/listado.csv'), fingerprints: [] }),
      {
        ok: false,
        error: 'no se ha podido escribir el fichero: No existe el fichero o el directorio',
      },
    );
    assert.deepEqual(await call('cert_import_file', { path: spanish.home, password: '', toVault: false }), {
      ok: false,
      error: 'no se ha podido leer el fichero: Es un directorio',
    });
  } finally {
    es.stop();
    spanish.cleanup();
  }
});
