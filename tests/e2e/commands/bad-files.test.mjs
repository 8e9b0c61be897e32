// One bad file in the shared folder, the share out of reach, a full local
// disk: through the harness, with PCs of their own HOME on one vault folder
// made by the tests' own vault writer. Damaged files are made by flipping a
// byte, by truncating, or by copying the file of another vault; the vault,
// the transfer files and the backups are read back with the independent
// readers of tests/tools, the settings with the sqlite3 program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  renameSync,
  rmSync,
  statSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import {
  APP_ID,
  answerShellPlugins,
  TESTS_DIR,
  filesUnder,
  fingerprint,
  installCertificate,
  launchBrowser,
  makeFixtureCerts,
  run,
  saveOrgProfile,
  scratchHome,
  smallShare,
  systemMessage,
  until,
} from '../support.mjs';
import { OFFICE_PASSWORD, metaRecord, readVault, scratchRoot, startPc, vaultEntry } from '../office_support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
const PYTHON = '/usr/bin/python3';
const VAULT_TOOL = path.join(TOOLS, 'vault_tool.py');
const certvaultRead = (file, password) =>
  JSON.parse(run(PYTHON, [path.join(TOOLS, 'certvault_tool.py'), 'read', file], { input: password }));

const FP = { a: 'A1'.repeat(32), b: 'B2'.repeat(32), c: 'C3'.repeat(32) };
const LEFT_OUT = 'se ha dejado fuera de la lista un certificado de la bóveda: ';
const SHOWN_AS_BEFORE = 'un certificado de la bóveda se muestra como se leyó la última vez: ';
const damagedText = (fp) => `el fichero ${fp}.meta.enc está dañado o ha sido manipulado`;

const entryOf = (fp, i, fields = {}) =>
  vaultEntry(fp, i, { alias: `alias ${i}`, updated_at: 1700000000, updated_by: 'oficina@pc-00', ...fields });

/** A vault in `folder` with a metadata entry and a key bundle per fingerprint. */
function makeVault(folder, fps, password = OFFICE_PASSWORD) {
  const entries = fps.map((fp, i) => entryOf(fp, i));
  const bundles = Object.fromEntries(
    fps.map((fp) => [fp, { p12_base64: Buffer.from(`pkcs12 de ${fp}`).toString('base64'), password: 'clave' }]),
  );
  return run(PYTHON, [VAULT_TOOL, 'create', folder], {
    input: JSON.stringify({ password, entries, bundles, profile: null }),
  }).trim();
}

const certsDir = (share) => path.join(share, 'velmoranquist', 'certs');
const entryFile = (share, fp, kind = 'meta') => path.join(certsDir(share), `${fp}.${kind}.enc`);

function flipByte(file, at = 40) {
  const bytes = readFileSync(file);
  bytes[at] ^= 0x01;
  writeFileSync(file, bytes);
}

/** A PC with a certificate of its own in its store; `own` gets its fingerprint. */
async function pcWithOwnCert(name, root, cn) {
  const pc = {};
  pc.value = await startPc({
    name,
    prepare: (env) => {
      pc.own = installCertificate(path.join(env.XDG_DATA_HOME, `${APP_ID}.certstore`), path.join(root, name), { cn });
    },
  });
  pc.value.own = pc.own;
  return pc.value;
}

const fingerprintsOf = (listed) => listed.certificates.map((r) => r.fingerprint).sort();

/**
 * The certificates page of a PC in headless Chromium: the head, the unread
 * lines and the rows' fingerprints; with `open`, that row's panel is opened
 * and its vault line read.
 */
async function certificatesPage(browser, pc, open = null) {
  const page = await browser.newPage();
  try {
    await answerShellPlugins(page);
    await page.goto(pc.harness.url);
    const head = page.getByTestId('head-counts');
    await head.waitFor();
    const unread = page.getByTestId('vault-unread');
    let vaultState = null;
    if (open !== null) {
      await page.locator(`tr.cert-row[data-fingerprint="${open}"]`).click();
      vaultState = await page.getByTestId('vault-state').textContent();
    }
    return {
      vaultState,
      head: await head.textContent(),
      unread: (await unread.count()) ? await unread.locator('li').allTextContents() : [],
      csvEnabled: await page.getByRole('button', { name: 'Exportar CSV' }).isEnabled(),
      rows: await page.locator('tr[data-fingerprint]').evaluateAll((trs) => trs.map((t) => t.dataset.fingerprint)),
    };
  } finally {
    await page.close();
  }
}

test('a damaged and a foreign entry: every PC lists all else, names the two, and leaves the files as they were', async () => {
  const root = scratchRoot('bad-entry-');
  const share = path.join(root, 'compartida');
  const other = path.join(root, 'otra-oficina');
  mkdirSync(share);
  mkdirSync(other);
  const pcs = [];
  try {
    makeVault(share, [FP.a, FP.b, FP.c]);
    // The same certificate in another office's vault: its file is sealed under another key.
    makeVault(other, [FP.c], 'contraseña de otra oficina');
    const pcA = await pcWithOwnCert('pc-a', root, 'GARCIA ANA - 12345678Z');
    const pcB = await pcWithOwnCert('pc-b', root, 'LOPEZ LUIS - 87654321X');
    pcs.push(pcA, pcB);
    for (const pc of pcs) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });

    flipByte(entryFile(share, FP.b));
    writeFileSync(entryFile(share, FP.c), readFileSync(entryFile(other, FP.c)));
    const damaged = [FP.b, FP.c].map((fp) => readFileSync(entryFile(share, fp)));
    const expectedUnread = [LEFT_OUT + damagedText(FP.b), LEFT_OUT + damagedText(FP.c)];

    for (const pc of pcs) {
      const listed = await pc.ok('certificates_list');
      assert.deepEqual(fingerprintsOf(listed), [FP.a, pc.own].sort(), `${pc.name}: its own and the readable entry`);
      assert.equal(listed.certificates.find((r) => r.fingerprint === FP.a).meta.alias, 'alias 0');
      assert.deepEqual(listed.sync.unread, expectedUnread);
      assert.deepEqual(listed.sync.errors, expectedUnread, 'what could not be read is in the errors too');
      assert.equal(listed.sync.available, 1);

      // The button's pass replies its report with the same texts.
      const report = await pc.ok('sync_now');
      assert.deepEqual(report.unread, expectedUnread);

      // The CSV holds the rows that can be read.
      const csv = path.join(root, `${pc.name}.csv`);
      assert.equal(await pc.ok('csv_export', { path: csv, fingerprints: [pc.own, FP.a, FP.b] }), 2);
      const lines = readFileSync(csv, 'utf8').trim().split('\r\n');
      assert.equal(lines.length, 3);
      assert.ok(lines[2].includes('alias 0') || lines[1].includes('alias 0'), lines.join('\n'));

      // The entry's own commands keep saying what is wrong with it.
      assert.equal(await pc.fails('vault_install', { fingerprint: FP.b }), damagedText(FP.b));
      // The vault's own list holds every entry that reads.
      assert.deepEqual(
        (await pc.ok('vault_entries')).map((e) => e.fingerprint),
        [FP.a],
      );
    }

    // The damaged files are still there as they were; nothing else changed.
    assert.deepEqual(
      [FP.b, FP.c].map((fp) => readFileSync(entryFile(share, fp))),
      damaged,
    );
    assert.deepEqual(readdirSync(certsDir(share)).filter((n) => n.endsWith('.enc')).length, 6);

    // An edit of the readable entry still goes from one PC to the other.
    await pcA.ok('meta_save', { meta: metaRecord(FP.a, { alias: 'cambiado en A' }) });
    // The save wrote the entry: the list has nothing left to push.
    assert.equal((await pcA.ok('certificates_list')).sync.pushed, 0);
    const onB = await pcB.ok('certificates_list');
    assert.equal(onB.certificates.find((r) => r.fingerprint === FP.a).meta.alias, 'cambiado en A');
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

/** The metadata entry of `entry` sealed under the vault's key as the program seals it. */
function sealedEntry(share, entry) {
  const file = `certs/${entry.fingerprint}.meta.enc`;
  run(PYTHON, [VAULT_TOOL, 'seal', share], {
    input: JSON.stringify({
      password: OFFICE_PASSWORD,
      file,
      label: 'meta',
      name: entry.fingerprint,
      plaintext: JSON.stringify(entry),
    }),
  });
  return readFileSync(path.join(share, 'velmoranquist', file));
}

test('names that are not entries and entries still arriving: every PC lists every certificate and calls nothing damaged', async () => {
  const root = scratchRoot('arriving-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const pcs = [];
  try {
    makeVault(share, [FP.a, FP.b]);
    const pcA = await pcWithOwnCert('pc-a', root, 'GARCIA ANA - 12345678Z');
    const pcB = await pcWithOwnCert('pc-b', root, 'LOPEZ LUIS - 87654321X');
    pcs.push(pcA, pcB);
    for (const pc of pcs) {
      await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      await pc.ok('certificates_list');
    }
    const bFile = entryFile(share, FP.b);
    const before = readFileSync(bFile);
    const newer = sealedEntry(share, entryOf(FP.b, 1, { alias: 'versión nueva', updated_at: 1700000100 }));
    // An office program's lock file, a cloud drive's conflict copy, a
    // certificate being synced in (still empty), and the newer version of
    // an entry half written in place by another program.
    // A certificate whose entry has come but not its key bundle yet.
    const d = 'D4'.repeat(32);
    sealedEntry(share, entryOf(d, 3));
    writeFileSync(entryFile(share, d, 'p12'), '');
    writeFileSync(path.join(certsDir(share), `~$${FP.a}.meta.enc`), 'bloqueo de la oficina');
    copyFileSync(entryFile(share, FP.a), path.join(certsDir(share), `${FP.a} (copia en conflicto).meta.enc`));
    writeFileSync(entryFile(share, FP.c), '');
    writeFileSync(bFile, newer.subarray(0, newer.length / 2));
    const others = readdirSync(certsDir(share)).filter((n) => n !== `${FP.b}.meta.enc`);
    const contents = () => others.map((n) => readFileSync(path.join(certsDir(share), n)));
    const left = contents();

    for (const pc of pcs) {
      const listed = await pc.ok('certificates_list');
      assert.deepEqual(fingerprintsOf(listed), [FP.a, FP.b, d, pc.own].sort(), pc.name);
      assert.equal(listed.certificates.find((r) => r.fingerprint === FP.b).meta.alias, 'alias 1');
      assert.equal(listed.sync.unread, undefined, `${pc.name}: ${listed.sync.unread}`);
      assert.deepEqual(
        (await pc.ok('vault_entries')).map((e) => e.fingerprint),
        [FP.a, FP.b, d],
      );
      // A backup made meanwhile holds what has arrived and is whole.
      const file = path.join(root, `${pc.name}.certvault`);
      assert.equal(await pc.ok('certvault_export', { path: file, fingerprints: null, password: 'fichero de paso' }), 1);
    }

    // The writer finishes: the newer version reaches every PC.
    writeFileSync(bFile, newer);
    for (const pc of pcs) {
      const listed = await pc.ok('certificates_list');
      assert.equal(listed.certificates.find((r) => r.fingerprint === FP.b).meta.alias, 'versión nueva', pc.name);
    }

    // Left half written for good: named, and still listed as last read whole.
    writeFileSync(bFile, before.subarray(0, before.length / 2));
    const longAgo = new Date(Date.now() - 5 * 60 * 1000);
    utimesSync(bFile, longAgo, longAgo);
    for (const pc of pcs) {
      const listed = await pc.ok('certificates_list');
      assert.equal(listed.certificates.find((r) => r.fingerprint === FP.b).meta.alias, 'versión nueva', pc.name);
      assert.deepEqual(listed.sync.unread, [SHOWN_AS_BEFORE + damagedText(FP.b)]);
    }
    assert.deepEqual(contents(), left, 'every other file left as it was');
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

test('a truncated shared file does not cost the list', async () => {
  const root = scratchRoot('bad-shared-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const pcs = [];
  try {
    makeVault(share, [FP.a]);
    const pc = await pcWithOwnCert('pc-a', root, 'GARCIA ANA - 12345678Z');
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    await pc.ok('certificates_list');
    // Cut as a half-synced cloud copy leaves it: only its first bytes.
    const names = ['dehu-config.enc', 'dehu-seen.enc', 'dehu-downloads.enc'];
    const cut = Buffer.from('VQV1\x00\x01');
    for (const name of names) writeFileSync(path.join(share, 'velmoranquist', name), cut);
    const listed = await pc.ok('certificates_list');
    assert.deepEqual(fingerprintsOf(listed), [FP.a, pc.own].sort());
    for (const name of names) {
      assert.ok(
        listed.sync.unread.some((t) => t.includes(name)),
        `${name} is named: ${JSON.stringify(listed.sync.unread)}`,
      );
    }
    assert.deepEqual(listed.sync.errors, listed.sync.unread, 'what could not be read is in the errors too');
    for (const name of names) {
      assert.deepEqual(readFileSync(path.join(share, 'velmoranquist', name)), cut, `${name} is left as it was`);
    }
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

test('the shared folder out of reach: this PC lists its own, the page says the vault cannot be reached, CSV works', async () => {
  const root = scratchRoot('share-gone-');
  const share = path.join(root, 'compartida');
  const away = path.join(root, 'desmontada');
  mkdirSync(share);
  const pcs = [];
  const browser = await launchBrowser();
  try {
    makeVault(share, [FP.a, FP.b]);
    const pc = await pcWithOwnCert('pc-a', root, 'GARCIA ANA - 12345678Z');
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    assert.deepEqual(fingerprintsOf(await pc.ok('certificates_list')), [FP.a, FP.b, pc.own].sort());

    // The network share goes down: its folder is gone.
    renameSync(share, away);
    const gone =
      'no se puede acceder ahora a la bóveda de la oficina; se muestran solo los certificados de este equipo: ' +
      `error de acceso a la carpeta de la bóveda: ${systemMessage(2)} (os error 2)`;
    const listed = await pc.ok('certificates_list');
    assert.deepEqual(fingerprintsOf(listed), [pc.own]);
    assert.deepEqual(listed.sync.unread, [gone]);
    assert.deepEqual(listed.sync.errors, [gone]);
    assert.equal(listed.sync.unreachable, true);
    const csv = path.join(root, 'listado.csv');
    assert.equal(await pc.ok('csv_export', { path: csv, fingerprints: [pc.own] }), 1);
    assert.equal(readFileSync(csv, 'utf8').trim().split('\r\n').length, 2);

    // The test's certificate is self-made (a CA to the page): shown among the others.
    await pc.ok('settings_save', { settings: { ...(await pc.ok('settings_get')), show_other_certs: true } });
    const shown = await certificatesPage(browser, pc, pc.own);
    assert.equal(shown.head, '1 de 1 · la bóveda no se ha podido leer entera');
    assert.equal(
      shown.vaultState,
      'No se puede comprobar ahora si está guardado en la bóveda: no se puede acceder a la bóveda de la oficina.',
      'the panel does not say the certificate is not in the vault',
    );
    assert.deepEqual(shown.unread, [gone]);
    assert.deepEqual(shown.rows, [pc.own]);
    assert.equal(shown.csvEnabled, true);

    // Back again: the vault's certificates are listed again.
    renameSync(away, share);
    const back = await pc.ok('certificates_list');
    assert.deepEqual(fingerprintsOf(back), [FP.a, FP.b, pc.own].sort());
    assert.equal(back.sync.errors, undefined);
    assert.equal(back.sync.unreachable, undefined);
    const again = await certificatesPage(browser, pc, pc.own);
    assert.equal(again.vaultState, 'Guárdalo en la bóveda para que los demás equipos puedan instalarlo con un clic.');
    assert.equal(again.head, '3 de 3 · bóveda sincronizada · 2 sin instalar aquí');
    assert.deepEqual(again.unread, []);
  } finally {
    await browser.close();
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

/** Every file under a folder with its bytes, by path. */
const folderBytes = (dir) => Object.fromEntries(filesUnder(dir).map((f) => [f, readFileSync(f).toString('base64')]));

test("another office's vault in the share's place: nothing is written into it, the PC lists its own and says so, its edits reach its own vault once it is back", async () => {
  const root = scratchRoot('share-swapped-');
  const share = path.join(root, 'compartida');
  const ours = path.join(root, 'la-nuestra');
  const other = path.join(root, 'otra-oficina');
  mkdirSync(share);
  mkdirSync(other);
  const pcs = [];
  try {
    makeVault(share, [FP.a]);
    makeVault(other, [FP.c], 'contraseña de otra oficina');
    const pc = await pcWithOwnCert('pc-a', root, 'GARCIA ANA - 12345678Z');
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    assert.deepEqual(fingerprintsOf(await pc.ok('certificates_list')), [FP.a, pc.own].sort());
    const certs = path.join(root, 'certs');
    makeFixtureCerts(certs);

    // The drive remapped to the other office's share.
    renameSync(share, ours);
    renameSync(other, share);
    const theirs = folderBytes(share);
    const otherVault =
      'error de acceso a la carpeta de la bóveda: la carpeta contiene ahora otra bóveda, no la que se abrió en ' +
      'este equipo; no se escribe nada en ella hasta que vuelva la de la oficina';
    const listed = await pc.ok('certificates_list');
    assert.deepEqual(fingerprintsOf(listed), [pc.own]);
    assert.equal(listed.sync.unreachable, true);
    assert.deepEqual(listed.sync.unread, [
      `no se puede acceder ahora a la bóveda de la oficina; se muestran solo los certificados de este equipo: ${otherVault}`,
    ]);
    // An edit is kept on this PC; every write into the folder is refused with the same words.
    await pc.ok('meta_save', { meta: metaRecord(FP.a, { alias: 'editado sin la bóveda' }) });
    const imported = { path: path.join(certs, 'modern.p12'), password: 'contraseña 1', toVault: true };
    assert.equal(await pc.fails('cert_import_file', imported), otherVault);
    assert.equal(await pc.fails('vault_upload', { fingerprint: pc.own }), otherVault);
    const removal = { fingerprint: FP.c, fromSystem: false, fromVault: true, backupToVault: false };
    assert.equal(await pc.fails('cert_delete', removal), otherVault);
    assert.equal(await pc.fails('sync_now'), otherVault);
    await saveOrgProfile(pc.url, { org_name: 'Asesoría de este equipo' });
    assert.deepEqual(folderBytes(share), theirs, "nothing is written into the other office's vault");

    // The own share back: the edit reaches it.
    renameSync(share, other);
    renameSync(ours, share);
    const back = await pc.ok('certificates_list');
    const installed = fingerprint(readFileSync(path.join(certs, 'rsa-persona.der')));
    assert.deepEqual(fingerprintsOf(back), [FP.a, pc.own, installed].sort(), 'the refused upload stays installed here');
    assert.equal(back.sync.errors, undefined);
    assert.equal(back.sync.pushed, 1);
    assert.equal(readVault(share).entries[FP.a].meta.alias, 'editado sin la bóveda');
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

function setSetting(pc, key, value) {
  const literal = JSON.stringify(value).replace(/"/g, "'");
  run('sqlite3', [
    pc.database,
    `UPDATE settings SET value = json_set(value, '$.${key}', ${literal}) WHERE key = 'settings';`,
  ]);
}
const lastBackupAt = (pc) =>
  Number(
    run('sqlite3', [
      pc.database,
      "SELECT json_extract(value, '$.last_backup_at') FROM settings WHERE key = 'settings';",
    ]).trim(),
  );

test('a damaged key bundle: backups and the export hold every other certificate, name the one left out, keep the earlier incomplete backups, and the backup is tried again', async () => {
  const root = scratchRoot('bad-bundle-');
  const share = path.join(root, 'compartida');
  const backups = path.join(root, 'copias');
  mkdirSync(share);
  const pcs = [];
  const browser = await launchBrowser();
  try {
    makeVault(share, [FP.a, FP.b, FP.c]);
    const pc = await startPc({ name: 'pc-a' });
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    setSetting(pc, 'backup_dir', backups);
    const day = new Date().toISOString().slice(0, 10);
    const incomplete = path.join(backups, `velmoranquist-backup-${day}-incompleta.certvault`);
    const incompleteNames = () =>
      readdirSync(backups)
        .filter((n) => n.includes('-incompleta'))
        .sort();
    const held = (file) =>
      certvaultRead(file, OFFICE_PASSWORD)
        .records.map((r) => [r.fingerprint, r.bundle !== null])
        .sort();
    const earlierOf = (date) => `velmoranquist-backup-${date}-incompleta.certvault`;

    // An earlier day, with no whole backup yet: C's bundle did not read, so
    // that day's incomplete backup is the only one that holds B.
    const bundleC = readFileSync(entryFile(share, FP.c, 'p12'));
    flipByte(entryFile(share, FP.c, 'p12'));
    assert.match(await pc.fails('backup_now'), /está incompleta: se ha guardado con 2 certificados/);
    renameSync(incomplete, path.join(backups, earlierOf('2000-01-02')));
    writeFileSync(entryFile(share, FP.c, 'p12'), bundleC);
    // And an incomplete backup of a day before that this PC cannot read.
    writeFileSync(path.join(backups, earlierOf('2000-01-01')), 'copia incompleta');

    const bundleB = readFileSync(entryFile(share, FP.b, 'p12'));
    flipByte(entryFile(share, FP.b, 'p12'));
    const missing = `el fichero ${FP.b}.p12.enc está dañado o ha sido manipulado`;
    const heldAndMissing = `se ha guardado con 2 certificados; falta 1 certificado de la bóveda que no se ha podido leer: ${missing}`;
    const backupText = `la copia de seguridad ${incomplete} está incompleta: ${heldAndMissing}; se volverá a intentar en el próximo inicio`;
    assert.equal(await pc.fails('backup_if_due'), backupText);
    assert.deepEqual(
      incompleteNames(),
      [earlierOf('2000-01-01'), earlierOf('2000-01-02'), path.basename(incomplete)],
      'the earlier incomplete backups stay beside the new one',
    );
    assert.deepEqual(
      held(incomplete),
      [FP.a, FP.c].sort().map((fp) => [fp, true]),
    );
    assert.deepEqual(
      held(path.join(backups, earlierOf('2000-01-02'))),
      [FP.a, FP.b].sort().map((fp) => [fp, true]),
      "B's key is still in a backup",
    );
    assert.equal(readFileSync(path.join(backups, earlierOf('2000-01-01')), 'utf8'), 'copia incompleta');
    assert.equal(lastBackupAt(pc), 0, 'an incomplete backup does not count as made');
    assert.equal(existsSync(path.join(backups, `velmoranquist-backup-${day}.certvault`)), false);

    // The next start: due again, tried again; the settings page shows it where it shows the last backup.
    await pc.restart();
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    const page = await browser.newPage();
    try {
      // The start-up backup is held back until the settings page is open: its
      // answer still shows there.
      let release;
      const settingsOpen = new Promise((resolve) => (release = resolve));
      let backupAsked = false;
      await page.route('**/__invoke', async (r) => {
        const { cmd } = r.request().postDataJSON();
        if (cmd === 'backup_if_due') {
          backupAsked = true;
          await settingsOpen;
          return r.continue();
        }
        if (!cmd.startsWith('plugin:')) return r.continue();
        return r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, value: false }) });
      });
      await page.goto(pc.harness.url);
      await page.getByTestId('head-counts').waitFor();
      await page.getByRole('link', { name: 'Ajustes' }).click();
      await page.getByRole('button', { name: 'Hacer copia ahora' }).waitFor();
      await until(() => backupAsked, { what: 'the start-up backup to be asked for' });
      assert.equal(await page.getByTestId('backup-failed').count(), 0, 'not answered yet');
      release();
      const shown = page.getByTestId('backup-failed');
      await shown.waitFor();
      assert.equal(await shown.textContent(), `La última copia no se ha hecho entera: ${backupText}`);
    } finally {
      await page.close();
    }

    // The export of the whole vault: the file holds the two, the reply names the third.
    const file = path.join(root, 'todo.certvault');
    assert.equal(
      await pc.fails('certvault_export', { path: file, fingerprints: null, password: 'fichero de paso' }),
      `El fichero ${heldAndMissing}.`,
    );
    assert.deepEqual(
      certvaultRead(file, 'fichero de paso')
        .records.map((r) => r.fingerprint)
        .sort(),
      [FP.a, FP.c].sort(),
    );
    // A choice without the damaged one is whole.
    assert.equal(await pc.ok('certvault_export', { path: file, fingerprints: [FP.a], password: 'fichero de paso' }), 1);

    // Mended (the bundle put back from another copy): the backup is whole and counts.
    writeFileSync(entryFile(share, FP.b, 'p12'), bundleB);
    const whole = await pc.ok('backup_now');
    assert.equal(whole, path.join(backups, `velmoranquist-backup-${day}.certvault`));
    assert.deepEqual(
      certvaultRead(whole, OFFICE_PASSWORD)
        .records.map((r) => r.fingerprint)
        .sort(),
      [FP.a, FP.b, FP.c].sort(),
    );
    assert.ok(lastBackupAt(pc) > 0);
    assert.deepEqual(incompleteNames(), [], 'a whole backup takes the place of the incomplete ones');
    assert.equal(await pc.ok('backup_if_due'), null, 'made: not due again today');
  } finally {
    await browser.close();
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

test('the local data folder full: the list shows what the vault holds and says the pull could not be stored', async (t) => {
  const root = scratchRoot('local-full-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const home = scratchHome();
  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  mkdirSync(data, { recursive: true });
  const small = smallShare(data, '4m');
  if (!small) {
    t.skip('mounting a small file system for the data folder needs root');
    home.cleanup();
    rmSync(root, { recursive: true, force: true });
    return;
  }
  const pcs = [];
  try {
    makeVault(share, [FP.a]);
    const pc = await startPc({ name: 'pc-a', home });
    pcs.push(pc);
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    await pc.ok('certificates_list');
    // Another PC's edits of the entries, newer than this PC's rows; then the disk fills up.
    makeVaultEntries(share, [entryOf(FP.a, 0, { alias: 'desde otro equipo', updated_at: 1800000000 })]);
    small.fill();
    const listed = await pc.ok('certificates_list');
    assert.deepEqual(fingerprintsOf(listed), [FP.a]);
    assert.equal(listed.certificates[0].meta.alias, 'desde otro equipo');
    const full = `base de datos: ${systemMessage(28)} (os error 28)`;
    assert.ok(
      listed.sync.unread.includes(
        `los cambios recibidos de la bóveda no se han podido guardar en este equipo (se reintentará): ${full}`,
      ),
      JSON.stringify(listed.sync),
    );
    assert.ok(!JSON.stringify(listed.sync).includes('database or disk is full'));

    // Room again: the next list stores it.
    small.free();
    const again = await pc.ok('certificates_list');
    assert.equal(again.sync.errors, undefined);
    assert.equal(again.sync.pulled, 1);
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    small.unmount();
    home.cleanup();
    rmSync(root, { recursive: true, force: true });
  }
});

/**
 * Rewrites entries of the vault in `share` as another PC would, sealed by the
 * independent writer; `edit` may change their JSON text first.
 */
function makeVaultEntries(share, entries, edit = (text) => text) {
  const script = `
import json, os, sys
sys.path.insert(0, ${JSON.stringify(TOOLS)})
from vault_tool import derive, seal, compact
spec = json.loads(sys.stdin.read())
vdir = os.path.join(${JSON.stringify(share)}, "velmoranquist")
header = json.load(open(os.path.join(vdir, "vault.json"), encoding="utf-8"))
key = derive(header["kdf"], spec["password"])
for entry in spec["entries"]:
    fp = entry["fingerprint"].upper()
    with open(os.path.join(vdir, "certs", fp + ".meta.enc"), "wb") as f:
        f.write(seal(key, "meta", fp, compact(entry)))
`;
  run(PYTHON, ['-c', script], { input: edit(JSON.stringify({ password: OFFICE_PASSWORD, entries })) });
}

test('a read-only certificate store: a failed mark says the system message, not an error number', async (t) => {
  const root = scratchRoot('store-ro-');
  const home = scratchHome();
  const store = path.join(home.env.XDG_DATA_HOME, `${APP_ID}.certstore`);
  mkdirSync(store, { recursive: true });
  const small = smallShare(store);
  if (!small) {
    t.skip('mounting a read-only file system for the store needs root');
    home.cleanup();
    rmSync(root, { recursive: true, force: true });
    return;
  }
  let pc;
  try {
    const own = installCertificate(store, path.join(root, 'cert'), { cn: 'GARCIA ANA - 12345678Z' });
    run('mount', ['-o', 'remount,ro', store]);
    pc = await startPc({ name: 'pc-a', home });
    const readOnly = `${systemMessage(30)} (0x0000001E)`;
    assert.equal(
      await pc.fails('store_set_active', { fingerprint: own, active: false }),
      `cambiar el estado del certificado: error del sistema ${readOnly}`,
    );
    assert.deepEqual(
      (await pc.ok('certificates_list')).certificates.map((r) => r.fingerprint),
      [own],
    );
  } finally {
    await pc?.stop();
    small.unmount();
    home.cleanup();
    rmSync(root, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ this PC's own store

const DAMAGED_STORE_TEXT =
  'base de datos: los datos de este equipo están dañados; al volver a abrir el programa se apartarán sin borrar ' +
  'nada y se empezará con datos nuevos';
// What the notice names as lost after the settings and the waiting reports:
// counted when the copy could be read, else named alone.
const OWN_TEXTS_UNCOUNTED = 'los alias y notas de los certificados que no están en la bóveda';
const OPENED_UNCOUNTED = 'el registro de las notificaciones de DEHú abiertas desde este equipo';
const renewedText = (copy, lost = [OWN_TEXTS_UNCOUNTED, OPENED_UNCOUNTED]) => {
  const items = [
    'sus ajustes',
    'los informes de error pendientes de envío',
    'los cambios de los metadatos guardados mientras la carpeta compartida no estaba abierta o no se podía alcanzar',
    ...lost,
  ];
  return (
    'Los datos propios de este equipo estaban dañados y no se podían leer. Se han apartado, sin borrar nada, en ' +
    `${copy}, y se ha empezado con datos nuevos. Lo que la oficina guarda en la carpeta compartida (los metadatos ` +
    'de los certificados de la bóveda, los clientes, las marcas de archivo y de descarga, el certificado de la ' +
    'agencia y el perfil de la organización) vuelve con la próxima sincronización, en cuanto se abra de nuevo la ' +
    'carpeta compartida en «Sincronización». Lo que solo guardaba este equipo se ha perdido: ' +
    `${items.slice(0, -1).join(', ')} y ${items.at(-1)}.`
  );
};
const SET_ASIDE_NAME = /^velmoranquist-apartada-\d{4}-\d{2}-\d{2}-\d{6}\.sqlite$/;

/** Overwrites the first page of a table of a PC's store with bytes that are no page. */
function damageTablePage(pc, table) {
  const [size, root] = run('sqlite3', [
    pc.database,
    'PRAGMA page_size;',
    `SELECT rootpage FROM sqlite_master WHERE name = '${table}';`,
  ])
    .trim()
    .split('\n')
    .map(Number);
  const bytes = readFileSync(pc.database);
  bytes.fill(0xa5, (root - 1) * size, root * size);
  writeFileSync(pc.database, bytes);
}

/** The files of a PC's data folder that are the copy of a damaged store, by name. */
const setAsideNames = (pc) => readdirSync(pc.data).filter((n) => n.startsWith('velmoranquist-apartada-'));

// An office of two PCs on one vault: A's alias and B's client and DEHú client
// are in the vault; A also has settings and a waiting error report of its own.
async function officeWithEdits(root) {
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  makeVault(share, [FP.a, FP.b]);
  const pcA = await startPc({ name: 'pc-a' });
  const pcB = await startPc({ name: 'pc-b' });
  for (const pc of [pcA, pcB]) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  await pcA.ok('meta_save', { meta: metaRecord(FP.a, { alias: 'alias de A' }) });
  await pcA.ok('certificates_list');
  await pcB.ok('meta_set_client', { fingerprints: [FP.b], client: 'Cliente de B' });
  await pcB.ok('dehu_client_save', { nif: 'A1234567B', nombre: 'Cliente de B', entidad: false, enabled: true });
  await pcB.ok('certificates_list');
  await pcA.ok('certificates_list');
  setSetting(pcA, 'warn_days', 45);
  await pcA.ok('telemetry_report', { kind: 'command', message: 'solo de este equipo', context: '', userNote: '' });
  return { share, pcA, pcB };
}

test('a damaged store of this PC: it starts, keeps the copy whole, says so once, and the vault brings the office back', async () => {
  const cases = [
    {
      what: 'cut in half',
      // What survived of the copy holds no alias of a certificate outside the vault.
      lost: [OPENED_UNCOUNTED],
      damage: (pc) => {
        // A last write left in the log, as a run that ended without closing the store leaves it.
        run('sqlite3', [pc.database, '.dbconfig no_ckpt_on_close on', 'PRAGMA user_version = 12;']);
        const bytes = readFileSync(pc.database);
        writeFileSync(pc.database, bytes.subarray(0, Math.floor(bytes.length / 2)));
      },
    },
    {
      what: 'a folder in its place',
      lost: [OWN_TEXTS_UNCOUNTED, OPENED_UNCOUNTED],
      damage: (pc) => {
        rmSync(pc.database);
        mkdirSync(pc.database);
        writeFileSync(path.join(pc.database, 'dentro.txt'), 'algo');
      },
    },
    // The copy's other tables still read: nothing of them was only here.
    {
      what: 'one damaged page of cert_meta',
      lost: [OWN_TEXTS_UNCOUNTED],
      damage: (pc) => damageTablePage(pc, 'cert_meta'),
    },
  ];
  for (const { what, damage, lost } of cases) {
    const root = scratchRoot('own-store-');
    let office;
    try {
      office = await officeWithEdits(root);
      const { share, pcA } = office;
      await pcA.halt();
      run('sqlite3', [pcA.database, 'PRAGMA wal_checkpoint(TRUNCATE);']);
      damage(pcA);
      const before = Object.fromEntries(
        ['', '-wal']
          .filter((s) => existsSync(pcA.database + s) && statSync(pcA.database + s).isFile())
          .map((s) => [s, readFileSync(pcA.database + s)]),
      );
      await pcA.restart();

      // The PC answers, and tells where the copy is.
      const status = await pcA.ok('vault_status');
      const names = setAsideNames(pcA);
      assert.equal(names.filter((n) => SET_ASIDE_NAME.test(n)).length, 1, `${what}: ${names}`);
      const copy = path.join(
        pcA.data,
        names.find((n) => SET_ASIDE_NAME.test(n)),
      );
      assert.equal(status.store_notice, renewedText(copy, lost), what);
      assert.equal(status.folder, '', `${what}: the settings were this PC's own`);
      // Moved whole, its log beside it; nothing deleted.
      if (what === 'a folder in its place') {
        assert.equal(readFileSync(path.join(copy, 'dentro.txt'), 'utf8'), 'algo', what);
      } else {
        for (const [suffix, bytes] of Object.entries(before))
          assert.deepEqual(readFileSync(copy + suffix), bytes, `${what}: ${suffix || 'the store'} kept as it was`);
      }
      if (what === 'cut in half') assert.ok(existsSync(`${copy}-shm`), 'the shared-memory file went with it');

      // What only this PC held is gone; the vault's data comes back at the next pass.
      assert.equal(run('sqlite3', [pcA.database, 'SELECT count(*) FROM telemetry_errors;']).trim(), '0', what);
      await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      const listed = await pcA.ok('certificates_list');
      const row = (fp) => listed.certificates.find((r) => r.fingerprint === fp);
      assert.equal(row(FP.a).meta.alias, 'alias de A', what);
      assert.equal(row(FP.b).meta.client, 'Cliente de B', what);
      assert.ok(
        (await pcA.ok('dehu_clients_list')).some((c) => c.nif === 'A1234567B'),
        `${what}: the DEHú client`,
      );
      assert.equal(tableRowsCount(pcA, 'cert_meta'), 2, `${what}: pulled into the new store`);

      // Told once: the next start is a plain one.
      await pcA.restart();
      assert.equal((await pcA.ok('vault_status')).store_notice, undefined, what);
      assert.deepEqual(setAsideNames(pcA), names, what);
    } finally {
      await office?.pcA.stop();
      await office?.pcB.stop();
      rmSync(root, { recursive: true, force: true });
    }
  }
});

// An edit saved on A while the vault is open, with no pass after it; two
// certificates that only A holds, with an alias or notes; three notifications
// opened from A. Then A's store is set aside (a run before found it damaged).
test('the notice after a set-aside is true item by item: an acknowledged edit is back, and what only this PC held is counted', async () => {
  const root = scratchRoot('own-store-notice-');
  let office;
  try {
    office = await officeWithEdits(root);
    const { share, pcA, pcB } = office;
    await pcA.ok('meta_save', { meta: metaRecord(FP.a, { alias: 'guardado sin pasada', notes: 'nota de A' }) });
    // The edit is in the shared folder once the save is answered: B reads it there.
    assert.equal(readVault(share).entries[FP.a].meta.alias, 'guardado sin pasada');
    const onlyA = ['E5'.repeat(32), 'F6'.repeat(32)];
    await pcA.ok('meta_save', { meta: metaRecord(onlyA[0], { alias: 'solo en A' }) });
    await pcA.ok('meta_save', { meta: metaRecord(onlyA[1], { notes: 'nota solo en A' }) });
    await pcA.ok('meta_save', { meta: metaRecord('A7'.repeat(32), { tags: ['sin textos'] }) });
    for (const id of ['N1', 'N2', 'N3']) {
      run('sqlite3', [
        pcA.database,
        `INSERT INTO dehu_accesos (identificador, clave, nif, tipo, at, by) VALUES ('${id}', 'clave', '12345678Z', 'notificacion', 1700000000, 'oficina');`,
      ]);
    }
    await pcA.halt();
    writeFileSync(pcA.database + '-damaged', '');
    await pcA.restart();

    const [name] = setAsideNames(pcA).filter((n) => SET_ASIDE_NAME.test(n));
    assert.ok(name, setAsideNames(pcA).join(', '));
    assert.equal(
      (await pcA.ok('vault_status')).store_notice,
      renewedText(path.join(pcA.data, name), [
        'los alias y notas de 2 certificados que no están en la bóveda',
        'el registro de las 3 notificaciones de DEHú abiertas desde este equipo',
      ]),
    );
    // What the notice says comes back, comes back.
    await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    const row = (await pcA.ok('certificates_list')).certificates.find((r) => r.fingerprint === FP.a);
    assert.equal(row.meta.alias, 'guardado sin pasada');
    assert.equal(row.meta.notes, 'nota de A');
    assert.equal(
      (await pcB.ok('certificates_list')).certificates.find((r) => r.fingerprint === FP.a).meta.alias,
      'guardado sin pasada',
    );
  } finally {
    await office?.pcA.stop();
    await office?.pcB.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

const tableRowsCount = (pc, table) => Number(run('sqlite3', [pc.database, `SELECT count(*) FROM ${table};`]).trim());

test('a store damaged while the PC runs: replies say so in Spanish, the page shows the notice at the next start', async () => {
  const root = scratchRoot('own-store-run-');
  let office;
  const browser = await launchBrowser();
  try {
    office = await officeWithEdits(root);
    const { pcA } = office;
    run('sqlite3', [pcA.database, 'PRAGMA wal_checkpoint(TRUNCATE);']);
    damageTablePage(pcA, 'cert_meta');
    // Another write moves the log on, so that the PC reads the file again.
    run('sqlite3', [pcA.database, 'PRAGMA user_version = 12;']);
    for (const [cmd, args] of [
      ['certificates_list', {}],
      ['meta_save', { meta: metaRecord(FP.a, { alias: 'otro' }) }],
    ]) {
      assert.equal(await pcA.fails(cmd, args), DAMAGED_STORE_TEXT, cmd);
    }

    await pcA.restart();
    const [name] = setAsideNames(pcA).filter((n) => SET_ASIDE_NAME.test(n));
    assert.ok(name, 'set aside at the next start');
    const text = renewedText(path.join(pcA.data, name), [OWN_TEXTS_UNCOUNTED]);

    // The page: the notice over every page until it is dismissed, then not again.
    const page = await browser.newPage();
    try {
      await answerShellPlugins(page);
      await page.goto(pcA.harness.url);
      const notice = page.getByTestId('store-notice');
      await notice.waitFor();
      assert.equal(await notice.getAttribute('role'), 'alert');
      assert.equal(await notice.locator('p').textContent(), text);
      await notice.getByRole('button', { name: 'Entendido' }).click();
      await notice.waitFor({ state: 'detached' });
      const statusAnswered = page.waitForResponse(
        (r) => r.url().endsWith('/__invoke') && r.request().postDataJSON()?.cmd === 'vault_status',
      );
      await page.reload();
      await statusAnswered;
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
      assert.equal(await page.getByTestId('store-notice').count(), 0, 'dismissed: not shown again');
    } finally {
      await page.close();
    }
  } finally {
    await browser.close();
    await office?.pcA.stop();
    await office?.pcB.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('an entry stamped at the largest 64-bit time: refused, and the edits of this PC are shown and reach the other PC', async () => {
  const root = scratchRoot('far-stamp-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const pcs = [];
  try {
    makeVault(share, [FP.a, FP.b]);
    const pcA = await startPc({ name: 'pc-a' });
    const pcB = await startPc({ name: 'pc-b' });
    pcs.push(pcA, pcB);
    for (const pc of pcs) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    for (const pc of pcs) await pc.ok('certificates_list');
    // Another PC's entry, stamped where no writer of the program stamps.
    makeVaultEntries(share, [entryOf(FP.a, 0, { alias: 'del futuro', updated_at: -1 })], (t) =>
      t.replace('"updated_at":-1', '"updated_at":9223372036854775807'),
    );
    // Written a while ago: not a file still arriving.
    const past = new Date(Date.now() - 10 * 60 * 1000);
    utimesSync(entryFile(share, FP.a), past, past);
    const refused = readFileSync(entryFile(share, FP.a));
    // Refused on the other PC too: its list keeps the version it last read whole.
    const entriesOnB = await pcB.ok('vault_entries');
    assert.equal(entriesOnB.find((e) => e.fingerprint === FP.a)?.meta.alias, 'alias 0', 'refused');

    await pcA.ok('meta_save', { meta: metaRecord(FP.a, { alias: 'editado en A' }) });
    await pcA.ok('meta_set_client', { fingerprints: [FP.a], client: 'Cliente A' });
    const onA = await pcA.ok('certificates_list');
    const metaOf = (listed) => listed.certificates.find((r) => r.fingerprint === FP.a)?.meta;
    assert.deepEqual([metaOf(onA)?.alias, metaOf(onA)?.client], ['editado en A', 'Cliente A'], 'shown on this PC');
    assert.ok(
      onA.sync.unread.some(
        (t) => t.includes(`${FP.a}.meta.enc`) && t.includes('la fecha `updated_at` es posterior al año 9999'),
      ),
      `the report names the refused entry: ${JSON.stringify(onA.sync.unread)}`,
    );
    const history = path.join(certsDir(share), 'history');
    assert.ok(
      readdirSync(history).some(
        (n) => n.startsWith(`${FP.a}.meta.enc`) && readFileSync(path.join(history, n)).equals(refused),
      ),
      'the refused bytes are kept in the history',
    );

    const onB = await pcB.ok('certificates_list');
    assert.deepEqual([metaOf(onB)?.alias, metaOf(onB)?.client], ['editado en A', 'Cliente A'], 'reached the other PC');
    assert.deepEqual(onB.sync.unread ?? [], []);
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});
