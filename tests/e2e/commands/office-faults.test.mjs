// An office under stress, through the harness, with several PCs on one vault
// folder: removals on one PC while another pushes its edits of the same
// certificates, damaged and foreign files dropped into the share while the
// PCs edit and list, a PC killed in the middle of an import, two PCs backing
// up into one backup folder. Every acknowledged edit and removal is checked
// in each PC's replies, in its store (read by the sqlite3 program) and in the
// vault (read by the tests' own independent reader, tests/tools/vault_tool.py).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  rmSync,
  truncateSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { TESTS_DIR, installCertificate, until } from '../support.mjs';
import {
  createVault,
  metaRecord,
  OFFICE_PASSWORD,
  readVault,
  scratchRoot,
  startPc,
  tableRows,
} from '../office_support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
// A report's text for a file that does not read: it names the file and says it is damaged.
const DAMAGED = /dañado/;
const root = scratchRoot('faults-');
const pcs = [];
after(async () => {
  await Promise.all(pcs.map((pc) => pc.stop()));
  rmSync(root, { recursive: true, force: true });
});

const fingerprintOf = (i) => i.toString(16).toUpperCase().padStart(8, '0').repeat(8);
const vaultDir = (share) => path.join(share, 'velmoranquist');
const certsDir = (share) => path.join(vaultDir(share), 'certs');
const entryFile = (share, fp, kind) => path.join(certsDir(share), `${fp}.${kind}.enc`);

/**
 * Files sealed into or opened from a vault folder with its own key, by the
 * tests' independent reader (python3-nacl and python3-cryptography): each
 * operation {op: 'seal', file, label, name?, text} writes `text` as an
 * envelope, {op: 'open', file, label, name?} gives its text back (null when
 * it does not open). `name` is the vault's org_id when absent. The key is
 * derived from the office password once per folder.
 */
const vaultKeys = new Map();
function vaultFiles(share, ops) {
  const script = [
    'import json, os, sys',
    'sys.path.insert(0, sys.argv[1])',
    'import vault_tool as vt',
    'request = json.load(sys.stdin)',
    'vdir = os.path.join(request["folder"], "velmoranquist")',
    'header = json.load(open(os.path.join(vdir, "vault.json"), encoding="utf-8"))',
    'key = bytes.fromhex(request["key"]) if request["key"] else vt.derive(header["kdf"], request["password"])',
    'out = []',
    'for op in request["ops"]:',
    '    name = op.get("name") or header["org_id"]',
    '    target = os.path.join(vdir, op["file"])',
    '    if op["op"] == "seal":',
    '        with open(target, "wb") as f:',
    '            f.write(vt.seal(key, op["label"], name, op["text"].encode("utf-8")))',
    '        out.append(None)',
    '    else:',
    '        try:',
    '            with open(target, "rb") as f:',
    '                out.append(vt.open_envelope(key, op["label"], name, f.read()).decode("utf-8"))',
    '        except Exception:',
    '            out.append(None)',
    'print(json.dumps({"key": key.hex(), "out": out}, ensure_ascii=False))',
  ].join('\n');
  const r = spawnSync('/usr/bin/python3', ['-c', script, TOOLS], {
    input: JSON.stringify({ folder: share, password: OFFICE_PASSWORD, key: vaultKeys.get(share) ?? null, ops }),
    encoding: 'utf8',
    maxBuffer: 64 * 1024 * 1024,
  });
  assert.equal(r.status, 0, r.stderr);
  const { key, out } = JSON.parse(r.stdout);
  vaultKeys.set(share, key);
  return out;
}

/** A vault of metadata entries, each with its key bundle, as uploads leave them. */
function createVaultWithBundles(share, fps) {
  mkdirSync(share, { recursive: true });
  createVault(share, fps);
  vaultFiles(
    share,
    fps.map((fp) => ({
      op: 'seal',
      file: `certs/${fp}.p12.enc`,
      label: 'p12',
      name: fp,
      text: JSON.stringify({ p12_base64: Buffer.from(`PKCS#12 de ${fp}`).toString('base64'), password: 'clave' }),
    })),
  );
}

/** The fingerprints of the entry files of one kind in the certs folder. */
function entryFiles(share, kind) {
  const suffix = `.${kind}.enc`;
  return readdirSync(certsDir(share))
    .filter((n) => n.endsWith(suffix))
    .map((n) => n.slice(0, -suffix.length))
    .sort();
}

/**
 * Metadata entries without their key bundle. A listing made while files are
 * renamed into the folder may miss one that came in during it: a bundle is
 * looked up again by its name before its entry counts.
 */
function entriesWithoutBundle(share) {
  const bundles = new Set(entryFiles(share, 'p12'));
  return entryFiles(share, 'meta').filter((fp) => !bundles.has(fp) && !existsSync(entryFile(share, fp, 'p12')));
}

async function joinPc(name, share, options = {}) {
  const pc = await startPc({ name, ...options });
  pcs.push(pc);
  await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  return pc;
}

const listed = (list) => list.certificates.map((row) => row.fingerprint).sort();

test('removals on one PC while another pushes its edits of the same certificates: none comes back', async (t) => {
  const share = path.join(root, 'quitar');
  const fps = Array.from({ length: 150 }, (_, i) => fingerprintOf(i + 1));
  const removed = fps.slice(0, 100);
  const kept = fps.slice(100);
  createVaultWithBundles(share, fps);
  const pcA = await joinPc('quitar-a', share);
  const pcB = await joinPc('quitar-b', share);
  const pcC = await joinPc('quitar-c', share);
  const office = [pcA, pcB, pcC];
  for (const pc of office) assert.equal((await pc.ok('certificates_list')).certificates.length, fps.length);

  // A edits every certificate; B removes most of them from the vault one
  // after another while A pushes the edits, round after round, each round a
  // new edit of every certificate (which its save pushes) and a list; C
  // lists meanwhile.
  let client = 'Cliente 0';
  assert.equal(await pcA.ok('meta_set_client', { fingerprints: fps, client }), fps.length);
  let removing = true;
  const removals = [];
  const removal = (async () => {
    try {
      for (const fingerprint of removed) {
        const body = await pcB.call('cert_delete', {
          fingerprint,
          fromSystem: false,
          fromVault: true,
          backupToVault: false,
        });
        removals.push({ fingerprint, ok: body.ok, error: body.error, at: Date.now() });
      }
    } finally {
      removing = false;
    }
  })();
  const lists = [];
  const edits = [];
  const listsOfC = [];
  const listing = (async () => {
    while (removing) listsOfC.push(await pcC.call('certificates_list'));
  })();
  let round = 0;
  while (removing) {
    const start = Date.now();
    const list = await pcA.call('certificates_list');
    lists.push({ start, end: Date.now(), ok: list.ok, error: list.error, pushed: list.value?.sync?.pushed });
    round += 1;
    client = `Cliente ${round}`;
    const edited = Date.now();
    assert.equal(await pcA.ok('meta_set_client', { fingerprints: fps, client }), fps.length);
    edits.push({ start: edited, end: Date.now() });
  }
  await removal;
  await listing;
  const pushes = [...lists, ...edits];
  const during = removals.filter((r) => pushes.some((l) => l.start <= r.at && r.at <= l.end)).length;
  t.diagnostic(
    `${lists.length} lists on A (pushed ${lists.map((l) => l.pushed).join(', ')}); ` +
      `${during} of ${removals.length} removals acknowledged while one of them ran`,
  );
  assert.deepEqual(
    removals.filter((r) => !r.ok).map((r) => r.error),
    [],
    'every removal was acknowledged',
  );
  assert.deepEqual(
    lists.filter((l) => !l.ok).map((l) => l.error),
    [],
    'every list beside the removals succeeded',
  );
  assert.deepEqual(
    listsOfC.filter((l) => !l.ok).map((l) => l.error),
    [],
    'every list of C beside the removals succeeded',
  );
  assert.ok(during >= 10, `removals ran while A pushed (${during})`);

  // The passes that follow, on both PCs, as the pages' reloads make them.
  for (let i = 0; i < 2; i += 1) for (const pc of office) await pc.ok('certificates_list');

  // The vault: no removed certificate is back, every kept one is whole.
  assert.deepEqual(
    entryFiles(share, 'meta').filter((fp) => removed.includes(fp)),
    [],
    'removed entries written again into the vault',
  );
  assert.deepEqual(
    entryFiles(share, 'p12').filter((fp) => removed.includes(fp)),
    [],
    'removed key bundles in the vault',
  );
  assert.deepEqual(entriesWithoutBundle(share), [], 'entries without their key bundle');
  const vault = readVault(share);
  assert.deepEqual(Object.keys(vault.entries).sort(), kept);
  assert.deepEqual(Object.keys(vault.bundles).sort(), kept);
  // Every PC lists what is left, with A's last edit, and stores that edit.
  for (const pc of office) {
    const list = await pc.ok('certificates_list');
    assert.equal(list.sync.errors, undefined, `${pc.name}: ${list.sync.errors}`);
    assert.deepEqual(listed(list), kept, `${pc.name} lists what is left`);
    assert.deepEqual((await pc.ok('vault_entries')).map((e) => e.fingerprint).sort(), kept, `${pc.name} vault_entries`);
    const clients = new Set(list.certificates.map((row) => row.meta?.client));
    assert.deepEqual([...clients], [client], `${pc.name} lists A's last edit`);
    const stored = tableRows(pc, 'SELECT fingerprint, client FROM cert_meta');
    const storedKept = stored.filter((r) => kept.includes(r.fingerprint));
    assert.equal(storedKept.length, kept.length, `${pc.name} stores every kept certificate`);
    assert.deepEqual([...new Set(storedKept.map((r) => r.client))], [client], `${pc.name} stores A's last edit`);
  }
  for (const fp of kept) assert.equal(vault.entries[fp].meta.client, client, `${fp} in the vault`);
  // A's own store keeps the edits it acknowledged, also of removed certificates.
  const storedA = tableRows(pcA, 'SELECT fingerprint, client FROM cert_meta');
  assert.deepEqual(
    storedA.filter((r) => removed.includes(r.fingerprint) && r.client !== client).map((r) => r.fingerprint),
    [],
  );
});

test('exports on one PC while another removes certificates: every record holds its key bundle', async (t) => {
  const share = path.join(root, 'exportar');
  const fps = Array.from({ length: 300 }, (_, i) => fingerprintOf(i + 1001));
  createVaultWithBundles(share, fps);
  const pcA = await joinPc('exportar-a', share);
  const pcB = await joinPc('exportar-b', share);
  let removing = true;
  const removal = (async () => {
    try {
      for (const fingerprint of fps.slice(0, 250)) {
        const args = { fingerprint, fromSystem: false, fromVault: true, backupToVault: false };
        await pcB.ok('cert_delete', args);
      }
    } finally {
      removing = false;
    }
  })();
  const without = [];
  let exports = 0;
  while (removing) {
    const file = path.join(root, `exportar-${exports}.certvault`);
    assert.ok((await pcA.ok('certvault_export', { path: file, fingerprints: null, password: 'fichero de paso' })) > 0);
    const records = JSON.parse(
      spawnSync('/usr/bin/python3', [path.join(TOOLS, 'certvault_tool.py'), 'read', file], {
        input: 'fichero de paso',
        encoding: 'utf8',
        maxBuffer: 64 * 1024 * 1024,
      }).stdout,
    ).records;
    without.push(...records.filter((r) => r.bundle === null).map((r) => r.fingerprint));
    rmSync(file);
    exports += 1;
  }
  await removal;
  t.diagnostic(`${exports} exports beside 250 removals`);
  assert.ok(exports >= 3, `exports ran beside the removals (${exports})`);
  assert.deepEqual(without, [], 'records without their key bundle');
});

const NIF_LETTERS = 'TRWAGMYFPDXBNJZSQVHLCKE';
const nifOf = (n) => `${String(n).padStart(8, '0')}${NIF_LETTERS[n % 23]}`;

test('damaged and foreign files dropped into the share while PCs edit: every list shows what can be read, nothing is lost', async (t) => {
  const share = path.join(root, 'danada');
  const foreign = path.join(root, 'otra-oficina');
  const fps = Array.from({ length: 12 }, (_, i) => fingerprintOf(0x100 + i));
  const foreignFp = fingerprintOf(0x900);
  for (const [folder, entries] of [
    [share, fps],
    [foreign, [foreignFp]],
  ]) {
    mkdirSync(folder);
    createVault(folder, entries);
  }
  // The other office's shared files, sealed under its own key.
  const mark = (identificador, fingerprint) => ({
    identificador,
    fingerprint,
    seen: true,
    at: 1700000000,
    by: 'oficina@otra',
  });
  vaultFiles(foreign, [
    {
      op: 'seal',
      file: 'dehu-config.enc',
      label: 'dehu-config',
      text: JSON.stringify({ gestoria_certs: [], gestoria_updated_at: 0, clients: [] }),
    },
    { op: 'seal', file: 'dehu-seen.enc', label: 'dehu-seen', text: JSON.stringify([mark('OTRA-1', foreignFp)]) },
    { op: 'seal', file: 'dehu-downloads.enc', label: 'dehu-downloads', text: '[]' },
  ]);

  const workDir = path.join(root, 'danada-cert');
  let ownFp;
  const pcA = await joinPc('danada-a', share, {
    prepare: (env) => {
      ownFp = installCertificate(path.join(env.XDG_DATA_HOME, 'es.marlowquendisvar.velmoranquist.certstore'), workDir, {
        key: 'ec',
      });
    },
  });
  const pcB = await joinPc('danada-b', share);
  for (const pc of [pcA, pcB]) await pc.ok('certificates_list');

  // The office's shared files as B leaves them: three clients and two marks.
  const nifs = [nifOf(10000001), nifOf(10000002), nifOf(10000003)];
  for (const [i, nif] of nifs.entries()) {
    await pcB.ok('dehu_client_save', { nif, nombre: `Cliente ${i}`, entidad: i === 0, enabled: true });
  }
  assert.equal(
    await pcB.ok('dehu_archive', {
      items: [
        ['N-1', fps[0]],
        ['N-2', fps[1]],
      ],
      archived: true,
    }),
    2,
  );
  for (const pc of [pcA, pcB]) await pc.ok('certificates_list');
  for (const name of ['dehu-config.enc', 'dehu-seen.enc'])
    assert.ok(existsSync(path.join(vaultDir(share), name)), `${name} in the share`);

  // Meanwhile both PCs edit the metadata of their own certificates of the
  // vault, each its last acknowledged edit the one that must stand, and
  // list now and then.
  const lastAlias = {};
  const failures = [];
  let editing = true;
  const editor = (pc, mine) =>
    (async () => {
      let n = 0;
      while (editing) {
        n += 1;
        const fp = mine[n % mine.length];
        const alias = `${pc.name} ${n}`;
        const body = await pc.call('meta_save', { meta: metaRecord(fp, { alias }) });
        if (body.ok) lastAlias[fp] = alias;
        else failures.push(`${pc.name} meta_save: ${body.error}`);
        if (n % 4 === 0) {
          const list = await pc.call('certificates_list');
          if (!list.ok) failures.push(`${pc.name} certificates_list: ${list.error}`);
        }
      }
    })();
  const editors = [editor(pcA, fps.slice(6, 9)), editor(pcB, fps.slice(9, 12))];

  const original = (name) => {
    const file = path.join(vaultDir(share), name);
    return existsSync(file) ? readFileSync(file) : null;
  };
  const foreignFile = (name) => readFileSync(path.join(vaultDir(foreign), name));
  const truncated = (bytes) => bytes.subarray(0, Math.floor(bytes.length / 2));
  const flipped = (bytes) => {
    const copy = Buffer.from(bytes);
    copy[copy.length - 20] ^= 0x01;
    return copy;
  };
  const damaged = (what, file, names, bytes, unreadable = []) => ({ what, file, names, bytes, unreadable });
  const cases = [
    damaged(
      'a byte flipped in a metadata entry',
      `certs/${fps[3]}.meta.enc`,
      fps[3],
      () => flipped(original(`certs/${fps[3]}.meta.enc`)),
      [fps[3]],
    ),
    damaged("a metadata entry from another office's vault", `certs/${foreignFp}.meta.enc`, foreignFp, () =>
      foreignFile(`certs/${foreignFp}.meta.enc`),
    ),
    damaged('a truncated dehu-config.enc', 'dehu-config.enc', 'dehu-config', () =>
      truncated(original('dehu-config.enc')),
    ),
    damaged('the dehu-config.enc of another office', 'dehu-config.enc', 'dehu-config', () =>
      foreignFile('dehu-config.enc'),
    ),
    damaged('a truncated dehu-seen.enc', 'dehu-seen.enc', 'dehu-seen', () => truncated(original('dehu-seen.enc'))),
    damaged('the dehu-seen.enc of another office', 'dehu-seen.enc', 'dehu-seen', () => foreignFile('dehu-seen.enc')),
    damaged('a truncated dehu-downloads.enc', 'dehu-downloads.enc', 'dehu-downloads', () =>
      truncated(foreignFile('dehu-downloads.enc')),
    ),
    damaged('the dehu-downloads.enc of another office', 'dehu-downloads.enc', 'dehu-downloads', () =>
      foreignFile('dehu-downloads.enc'),
    ),
  ];
  const problems = [];
  const problem = (text) => problems.push(text.length > 220 ? `${text.slice(0, 220)}…` : text);
  const csv = path.join(root, 'danada.csv');
  // Each PC lists and synchronises; A exports the CSV of what it lists.
  async function everyPcLists(what, readable, reported) {
    for (const pc of [pcA, pcB]) {
      const body = await pc.call('certificates_list');
      if (!body.ok) {
        problem(`${what}: ${pc.name} certificates_list failed: ${body.error}`);
        continue;
      }
      const errors = body.value.sync.errors ?? [];
      if (!errors.some(reported)) problem(`${what}: ${pc.name} reports ${JSON.stringify(errors)}`);
      const rows = listed(body.value);
      const missing = readable.filter((fp) => !rows.includes(fp));
      if (pc === pcA && !rows.includes(ownFp)) missing.push(`this PC's own ${ownFp}`);
      if (missing.length) problem(`${what}: ${pc.name} lists without ${missing.length}: ${missing[0]}`);
      const synced = await pc.call('sync_now');
      if (!synced.ok) problem(`${what}: ${pc.name} sync_now failed: ${synced.error}`);
    }
    const exported = await pcA.call('csv_export', { path: csv, fingerprints: [ownFp, ...readable] });
    if (!exported.ok) problem(`${what}: csv_export failed: ${exported.error}`);
  }
  for (const k of cases) {
    const file = path.join(vaultDir(share), k.file);
    const before = original(k.file);
    const dropped = k.bytes();
    writeFileSync(file, dropped);
    // A damage that has stayed: older than a file still arriving.
    const longAgo = new Date(Date.now() - 5 * 60 * 1000);
    utimesSync(file, longAgo, longAgo);
    const readable = fps.filter((fp) => !k.unreadable.includes(fp));
    await everyPcLists(k.what, readable, (e) => DAMAGED.test(e) && e.includes(k.names));
    // The damaged file is left as it is: never removed, never replaced with less.
    if (!existsSync(file) || !readFileSync(file).equals(dropped)) problem(`${k.what}: the file was replaced`);
    // The share mended by hand.
    if (before) writeFileSync(file, before);
    else rmSync(file, { force: true });
  }

  // Another PC's shared files that open but hold one record this PC cannot
  // read, beside one record that is only in the vault: the readable one
  // comes in, neither goes out of the file.
  const [configText, seenText] = vaultFiles(share, [
    { op: 'open', file: 'dehu-config.enc', label: 'dehu-config' },
    { op: 'open', file: 'dehu-seen.enc', label: 'dehu-seen' },
  ]);
  const onlyNif = nifOf(10000099);
  const badNif = nifOf(10000098);
  const config = JSON.parse(configText);
  config.clients.push(
    {
      nif: onlyNif,
      nombre: 'Solo en la bóveda',
      entidad: false,
      enabled: true,
      deleted: false,
      updated_at: 1700000000,
      updated_by: 'oficina@pc-z',
    },
    {
      nif: badNif,
      nombre: 'Ilegible',
      entidad: 'sí',
      enabled: true,
      deleted: false,
      updated_at: 1700000000,
      updated_by: 'oficina@pc-z',
    },
  );
  const seen = [...JSON.parse(seenText), mark('V-1', fps[2]), { ...mark('V-2', fps[2]), seen: 'sí' }];
  const downloads = [
    { identificador: 'D-1', nif: nifs[0], rel_path: `${nifs[0]}/D-1.pdf`, at: 1700000000, by: 'oficina@pc-z' },
    { identificador: 'D-2', nif: nifs[0], rel_path: `${nifs[0]}/D-2.pdf`, at: 'ayer', by: 'oficina@pc-z' },
  ];
  vaultFiles(share, [
    { op: 'seal', file: 'dehu-config.enc', label: 'dehu-config', text: JSON.stringify(config) },
    { op: 'seal', file: 'dehu-seen.enc', label: 'dehu-seen', text: JSON.stringify(seen) },
    { op: 'seal', file: 'dehu-downloads.enc', label: 'dehu-downloads', text: JSON.stringify(downloads) },
  ]);
  await everyPcLists('records that do not parse', fps, (e) => /dehu-(config|seen|downloads)/.test(e));
  for (const pc of [pcA, pcB]) {
    const has = (sql) => tableRows(pc, sql).length === 1;
    if (!has(`SELECT nif FROM dehu_clients WHERE nif = '${onlyNif}'`)) problem(`${pc.name} lacks the vault's client`);
    if (!has("SELECT 1 FROM dehu_seen WHERE identificador = 'V-1'")) problem(`${pc.name} lacks the vault's mark`);
    if (!has("SELECT 1 FROM dehu_downloads WHERE identificador = 'D-1'")) problem(`${pc.name} lacks the download mark`);
  }
  editing = false;
  await Promise.all(editors);
  t.diagnostic(`${cases.length} damaged files; ${Object.keys(lastAlias).length} certificates edited beside them`);
  assert.equal(problems.length, 0, problems.join('\n'));
  assert.deepEqual(failures.slice(0, 5), [], `${failures.length} edits or lists failed beside the damaged files`);

  // Every acknowledged edit stands on both PCs, in their stores and in the
  // vault; the clients and marks of the shared files are all still there.
  for (let i = 0; i < 2; i += 1) for (const pc of [pcA, pcB]) await pc.ok('certificates_list');
  const vault = readVault(share);
  assert.deepEqual(Object.keys(vault.entries).sort(), fps);
  for (const pc of [pcA, pcB]) {
    const rows = Object.fromEntries((await pc.ok('certificates_list')).certificates.map((r) => [r.fingerprint, r]));
    const stored = Object.fromEntries(
      tableRows(pc, 'SELECT fingerprint, alias FROM cert_meta').map((r) => [r.fingerprint, r.alias]),
    );
    for (const [fp, alias] of Object.entries(lastAlias)) {
      assert.equal(rows[fp]?.meta?.alias, alias, `${pc.name} lists ${fp}`);
      assert.equal(stored[fp], alias, `${pc.name} stores ${fp}`);
      assert.equal(vault.entries[fp].meta.alias, alias, `the vault holds ${fp}`);
    }
    assert.deepEqual(
      tableRows(pc, 'SELECT nif FROM dehu_clients WHERE deleted = 0 ORDER BY nif').map((r) => r.nif),
      [...nifs, onlyNif].sort(),
      `${pc.name} clients`,
    );
    assert.deepEqual(
      tableRows(pc, 'SELECT identificador FROM dehu_seen WHERE seen = 1 ORDER BY identificador').map(
        (r) => r.identificador,
      ),
      ['N-1', 'N-2', 'V-1'],
      `${pc.name} marks`,
    );
  }
  // The files keep every record, the one that does not parse too.
  const [configAfter, downloadsAfter] = vaultFiles(share, [
    { op: 'open', file: 'dehu-config.enc', label: 'dehu-config' },
    { op: 'open', file: 'dehu-downloads.enc', label: 'dehu-downloads' },
  ]);
  assert.deepEqual(
    JSON.parse(configAfter)
      .clients.map((c) => c.nif)
      .sort(),
    [...nifs, onlyNif, badNif].sort(),
  );
  assert.deepEqual(vault.dehu_seen.map((m) => m.identificador).sort(), ['N-1', 'N-2', 'V-1', 'V-2']);
  assert.deepEqual(
    JSON.parse(downloadsAfter)
      .map((m) => m.identificador)
      .sort(),
    ['D-1', 'D-2'],
  );
});

test('a PC killed in the middle of an import: no entry is left without its key bundle, and the import done again completes it', async (t) => {
  const share = path.join(root, 'importar');
  const source = path.join(root, 'origen');
  const own = Array.from({ length: 4 }, (_, i) => fingerprintOf(0x300 + i));
  const incoming = Array.from({ length: 150 }, (_, i) => fingerprintOf(0x400 + i));
  createVaultWithBundles(share, own);
  createVaultWithBundles(source, incoming);
  const exporter = await joinPc('origen-a', source);
  const file = path.join(root, 'traspaso.certvault');
  const filePassword = 'contraseña del traspaso';
  assert.equal(
    await exporter.ok('certvault_export', { path: file, fingerprints: null, password: filePassword }),
    incoming.length,
  );
  const pc = await joinPc('importar-a', share);

  const kills = [];
  for (let round = 1; round <= 2; round += 1) {
    const known = new Set(readdirSync(certsDir(share)));
    const fresh = () => readdirSync(certsDir(share)).filter((n) => n.endsWith('.enc') && !known.has(n));
    const child = pc.harness.child;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const reply = pc.call('certvault_import', { path: file, password: filePassword }).then(
      (body) => (body.ok ? 'answered' : body.error),
      () => 'cut off',
    );
    await until(() => fresh().length > 0, { interval: 1, what: 'the import writing into the vault' });
    // From its first write on, the folder is watched without a pause: the PC
    // is killed as soon as a new entry shows without its key bundle, else
    // once a few more certificates are in.
    const wanted = round * 4;
    const end = Date.now() + 20000;
    for (;;) {
      const names = readdirSync(certsDir(share));
      const bundles = new Set(names.filter((n) => n.endsWith('.p12.enc')).map((n) => n.slice(0, -8)));
      const metas = names.filter((n) => n.endsWith('.meta.enc'));
      const half = metas
        .map((n) => n.slice(0, -9))
        .some((fp) => !bundles.has(fp) && !existsSync(entryFile(share, fp, 'p12')));
      if (half || metas.filter((n) => !known.has(n)).length >= wanted || Date.now() > end) break;
    }
    child.kill('SIGKILL');
    await exited;
    kills.push({ round, reply: await reply, written: fresh().length, half: entriesWithoutBundle(share) });
    await pc.restart();
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  }
  t.diagnostic(kills.map((k) => `kill ${k.round}: ${k.reply}, ${k.written} files written`).join('; '));
  assert.deepEqual(
    kills.filter((k) => k.reply !== 'cut off').map((k) => k.reply),
    [],
    'every kill met the import running',
  );
  assert.deepEqual(
    kills.filter((k) => k.half.length > 0).map((k) => `kill ${k.round}: ${k.half.length}, ${k.half[0]}`),
    [],
    'entries left without their key bundle by a kill',
  );

  // Done again, the import completes the vault; every PC lists it all.
  const report = await pc.ok('certvault_import', { path: file, password: filePassword });
  assert.equal(report.updated, 0);
  assert.equal(report.added + report.skipped, incoming.length, JSON.stringify(report));
  const all = [...own, ...incoming].sort();
  assert.deepEqual(entryFiles(share, 'meta'), all);
  assert.deepEqual(entryFiles(share, 'p12'), all);
  const vault = readVault(share);
  assert.deepEqual(Object.keys(vault.entries).sort(), all);
  assert.deepEqual(Object.keys(vault.bundles).sort(), all);
  const list = await pc.ok('certificates_list');
  assert.deepEqual(listed(list), all);
  assert.ok(list.certificates.every((row) => row.in_vault));
  assert.equal(tableRows(pc, 'SELECT fingerprint FROM cert_meta').length, all.length);
});

const BACKUP_NAME = /^velmoranquist-backup-\d{4}-\d{2}-\d{2}\.certvault$/;

test('two PCs backing up into one backup folder: every backup succeeds and the folder holds whole backups only', async (t) => {
  const share = path.join(root, 'copias-oficina');
  const fps = Array.from({ length: 40 }, (_, i) => fingerprintOf(0x600 + i));
  createVaultWithBundles(share, fps);
  const backups = path.join(root, 'copias');
  mkdirSync(backups);
  const office = [await joinPc('copias-a', share), await joinPc('copias-b', share)];
  for (const pc of office) {
    const settings = await pc.ok('settings_get');
    await pc.ok('settings_save', { settings: { ...settings, backup_dir: backups } });
  }
  const replies = [];
  await Promise.all(
    office.map(async (pc) => {
      for (let i = 0; i < 20; i += 1) replies.push({ pc: pc.name, ...(await pc.call('backup_now')) });
    }),
  );
  const failed = replies.filter((r) => !r.ok);
  t.diagnostic(`${replies.length} backups, ${failed.length} failed`);
  assert.deepEqual(
    failed.slice(0, 3).map((r) => `${r.pc}: ${r.error}`),
    [],
    `${failed.length} of ${replies.length} backups failed`,
  );
  // Nothing but backups is left in the folder, each a whole one.
  const names = readdirSync(backups).sort();
  assert.deepEqual(
    names.filter((n) => !BACKUP_NAME.test(n)),
    [],
    'files other than backups left in the folder',
  );
  for (const r of replies) assert.ok(names.includes(path.basename(r.value)), `${r.value} is there`);
  for (const name of names) {
    const doc = JSON.parse(readFileSync(path.join(backups, name), 'utf8'));
    assert.equal(doc.records.length, fps.length, name);
    assert.deepEqual(doc.records.map((r) => r.fingerprint).sort(), fps, name);
    assert.ok(
      doc.records.every((r) => typeof r.p12 === 'string'),
      `${name}: every record has its key bundle`,
    );
  }
  for (const pc of office) assert.ok((await pc.ok('settings_get')).last_backup_at > 0, pc.name);
});
