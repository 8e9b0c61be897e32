// Writes that a kill or a second PC could tear, through the harness: a PC
// killed mid-import of a transfer file and mid-install of a certificate file
// (strace kills the harness at the rename that puts one chosen file in
// place), and two PCs backing up into one backup folder at once. Afterwards
// the vault (read by the tests' own reader), the certificate store and the
// replies of each PC are checked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  APP_ID,
  TESTS_DIR,
  filesUnder,
  fingerprint,
  haveStrace,
  killedAtRename,
  run,
  scratchHome,
} from '../support.mjs';
import { createVault, OFFICE_PASSWORD, readVault, scratchRoot, startPc, vaultEntry } from '../office_support.mjs';

const TOOLS = path.join(TESTS_DIR, 'tools');
const FILE_PASSWORD = 'contraseña del fichero';
const TEMPORARY = /\.tmp-[0-9a-f]{8}$/;
const root = scratchRoot('torn-');
after(() => rmSync(root, { recursive: true, force: true }));

const fingerprintOf = (i) => i.toString(16).toUpperCase().padStart(8, '0').repeat(8);

/** Calls `cmd` on a PC that strace kills meanwhile: the call gets no reply, and the harness ends. */
async function killedDuring(pc, cmd, args) {
  const exited = new Promise((resolve) => pc.harness.child.once('exit', resolve));
  const reply = await pc.call(cmd, args).then(
    (body) => body,
    () => null,
  );
  if (reply !== null) await pc.halt();
  assert.equal(reply, null, `${cmd} answered ${JSON.stringify(reply)} though its harness was to be killed`);
  await exited;
}

test('a PC killed mid-import: no entry is left without its key bundle, and the import repeated completes', async (t) => {
  if (!haveStrace) return t.skip('strace is not installed (scripts/install-deps installs it)');
  // The transfer file: two certificates the vault lacks, each with its bundle.
  const added = [fingerprintOf(0xa1), fingerprintOf(0xa2)];
  const file = path.join(root, 'traspaso.certvault');
  const records = added.map((fp, i) => ({
    entry: vaultEntry(fp, i, { alias: `importado ${i}`, updated_at: 1700000100, updated_by: 'otra@pc-9' }),
    bundle: { p12_base64: 'AAEC', password: `clave ${i}` },
  }));
  run('/usr/bin/python3', [path.join(TOOLS, 'certvault_tool.py'), 'write', file], {
    input: JSON.stringify({ password: FILE_PASSWORD, records }),
  });

  // Killed as it puts each of the two files of the second certificate in
  // place: its third and fourth renames (the first certificate's two files
  // come before).
  for (const [n, kind] of [
    [3, 'first'],
    [4, 'second'],
  ]) {
    const share = path.join(root, `importa-${kind}`);
    mkdirSync(share);
    createVault(share, [fingerprintOf(1)], { bundles: true });
    const home = scratchHome();
    const other = await startPc({ name: 'pc-b' });
    try {
      const victim = await startPc({ name: 'pc-a', home, prefix: killedAtRename(n) });
      await victim.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      await killedDuring(victim, 'certvault_import', { path: file, password: FILE_PASSWORD });

      // The first certificate is in, the second was being written.
      const torn = readVault(share);
      const withoutBundle = Object.keys(torn.entries).filter((fp) => !torn.bundles[fp]);
      t.diagnostic(
        `killed at the ${kind} file of the second certificate: ${Object.keys(torn.entries).length} entries, ` +
          `${withoutBundle.length} without their bundle`,
      );
      assert.ok(torn.entries[added[0]] && torn.bundles[added[0]], 'the first certificate went in whole');
      assert.deepEqual(withoutBundle, [], `killed at the ${kind} file: entries without their bundle`);
      // Another PC lists only whole certificates.
      await other.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      const listed = (await other.ok('vault_entries')).map((e) => e.fingerprint).sort();
      assert.deepEqual(listed, [fingerprintOf(1), added[0]].sort(), `killed at the ${kind} file`);

      // The PC again, the import repeated: both certificates, whole.
      const again = await startPc({ name: 'pc-a', home });
      try {
        await again.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
        assert.deepEqual(await again.ok('certvault_import', { path: file, password: FILE_PASSWORD }), {
          added: 1,
          updated: 0,
          skipped: 1,
        });
      } finally {
        await again.stop();
      }
      const whole = readVault(share);
      assert.deepEqual(Object.keys(whole.entries).sort(), [fingerprintOf(1), ...added].sort());
      assert.deepEqual(Object.keys(whole.bundles).sort(), [fingerprintOf(1), ...added].sort());
      assert.equal(whole.bundles[added[1]].password, 'clave 1');
      assert.deepEqual((await other.ok('vault_entries')).length, 3);
    } finally {
      await other.stop();
      home.cleanup();
    }
  }
});

test('a PC killed mid-install of a certificate file: the store never shows half of it, and the install repeated holds', async (t) => {
  if (!haveStrace) return t.skip('strace is not installed (scripts/install-deps installs it)');
  const work = path.join(root, 'certificado');
  mkdirSync(work);
  const f = (name) => path.join(work, name);
  run('openssl', [
    'req',
    '-x509',
    '-newkey',
    'rsa:2048',
    '-nodes',
    '-keyout',
    f('k.pem'),
    '-out',
    f('c.pem'),
    '-days',
    '400',
    '-subj',
    '/C=ES/serialNumber=IDCES-12345678Z/GN=ANA/SN=GARCIA/CN=GARCIA ANA - 12345678Z',
  ]);
  run('openssl', ['x509', '-in', f('c.pem'), '-outform', 'DER', '-out', f('c.der')]);
  run('openssl', [
    'pkcs12',
    '-export',
    '-in',
    f('c.pem'),
    '-inkey',
    f('k.pem'),
    '-passout',
    `pass:${FILE_PASSWORD}`,
    '-out',
    f('c.p12'),
  ]);
  const fp = fingerprint(readFileSync(f('c.der')));
  const importArgs = { path: f('c.p12'), password: FILE_PASSWORD, toVault: false };

  // Killed as it puts the key (its first rename), then the certificate (its
  // second), in place.
  for (const [n, ext] of [
    [1, 'key'],
    [2, 'der'],
  ]) {
    const home = scratchHome();
    try {
      const store = path.join(home.env.XDG_DATA_HOME, `${APP_ID}.certstore`);
      const killed = await startPc({ name: 'pc-a', home, prefix: killedAtRename(n) });
      await killedDuring(killed, 'cert_import_file', importArgs);
      const left = readdirSync(store).sort();
      t.diagnostic(`killed at the .${ext} file: the store holds ${left.join(', ') || 'nothing'}`);
      assert.ok(
        left.some((name) => name.startsWith(`${fp}.${ext}`) && TEMPORARY.test(name)),
        `the kill met the .${ext} file and left its temporary: ${left}`,
      );

      // Opened again at once: nothing of the cut install is listed, and its
      // files stay, since another writer of the folder may still be making
      // such files (they go once they are an hour old); the install repeated
      // gives the certificate with its key.
      const pc = await startPc({ name: 'pc-a', home });
      try {
        assert.deepEqual((await pc.ok('certificates_list')).certificates, []);
        assert.deepEqual(readdirSync(store).sort(), left, `killed at the .${ext} file`);
        assert.equal(await pc.ok('cert_import_file', importArgs), fp);
        const [row] = (await pc.ok('certificates_list')).certificates;
        assert.equal(row.fingerprint, fp);
        assert.equal(row.has_private_key, true);
        const after = [...new Set([...left, `${fp}.der`, `${fp}.key`])].sort();
        assert.deepEqual(readdirSync(store).sort(), after, `killed at the .${ext} file, then installed`);
      } finally {
        await pc.stop();
      }
    } finally {
      home.cleanup();
    }
  }
});

test('a second harness on a data folder in use refuses at start in Spanish and changes nothing there', async () => {
  const home = scratchHome();
  const pc = await startPc({ name: 'pc-a', home });
  try {
    await pc.ok('dehu_client_save', {
      nif: '12345678Z',
      nombre: 'Cliente de la primera',
      entidad: false,
      enabled: true,
    });
    // Every file of the PC's HOME: its name, size, time and bytes.
    const files = () =>
      filesUnder(home.home).map((f) => {
        const st = statSync(f);
        return { f, size: st.size, mtime: st.mtimeMs, sha: createHash('sha256').update(readFileSync(f)).digest('hex') };
      });
    const before = files();
    // Waits a few seconds for a holder that is ending, then refuses; one
    // that started would serve until the time-out ends it.
    const second = spawnSync(process.env.VQ_HARNESS, ['--port', '0'], {
      env: pc.env,
      encoding: 'utf8',
      timeout: 60000,
    });
    assert.deepEqual(
      { status: second.status, stdout: second.stdout, stderr: second.stderr },
      {
        status: 1,
        stdout: '',
        stderr:
          `Velmoranquist ya está abierto con la carpeta de datos ${pc.data} (en otra sesión o en otro programa): ` +
          'ciérralo allí antes de abrirlo otra vez. No se ha cambiado nada.\n',
      },
    );
    assert.deepEqual(files(), before);
    // The first goes on as before.
    assert.deepEqual(
      (await pc.ok('dehu_clients_list')).map((c) => c.nombre),
      ['Cliente de la primera'],
    );
  } finally {
    await pc.stop();
    home.cleanup();
  }
});

test('two PCs backing up into one folder at once: every backup succeeds and the folder keeps a whole one', async (t) => {
  const share = path.join(root, 'copias-compartida');
  const backups = path.join(root, 'copias');
  mkdirSync(share);
  mkdirSync(backups);
  const fps = Array.from({ length: 40 }, (_, i) => fingerprintOf(i + 1));
  createVault(share, fps, { bundles: true });
  const pcs = [await startPc({ name: 'pc-a' }), await startPc({ name: 'pc-b' })];
  try {
    for (const pc of pcs) {
      await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      const settings = await pc.ok('settings_get');
      await pc.ok('settings_save', { settings: { ...settings, backup_dir: backups } });
    }
    const failures = [];
    let made = 0;
    await Promise.all(
      pcs.map(async (pc) => {
        for (let i = 0; i < 20; i += 1) {
          const body = await pc.call('backup_now');
          if (body.ok) made += 1;
          else failures.push(`${pc.name}: ${body.error}`);
        }
      }),
    );
    t.diagnostic(`${made} of 40 backups made, ${failures.length} failed`);
    assert.deepEqual(failures.slice(0, 3), [], `${failures.length} of 40 backups failed`);
    // One backup of the day, whole (it opens with the office password and
    // holds every certificate), and no temporary file beside it.
    const names = readdirSync(backups);
    assert.equal(names.length, 1, `the folder holds ${names}`);
    const backup = JSON.parse(
      run('/usr/bin/python3', [path.join(TOOLS, 'certvault_tool.py'), 'read', path.join(backups, names[0])], {
        input: OFFICE_PASSWORD,
      }),
    );
    assert.deepEqual(backup.records.map((r) => r.fingerprint).sort(), fps);

    // A backup folder that cannot be made: the error names it, not the vault.
    const blocked = path.join(root, 'un-fichero');
    writeFileSync(blocked, 'x');
    const settings = await pcs[0].ok('settings_get');
    await pcs[0].ok('settings_save', { settings: { ...settings, backup_dir: path.join(blocked, 'copias') } });
    const error = await pcs[0].fails('backup_now');
    assert.match(error, /^error de acceso a la carpeta de copias de seguridad: .+ \(os error 20\)$/);
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
  }
});
