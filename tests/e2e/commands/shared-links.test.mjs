// Links that a member of the office plants in the shared folders, through the
// harness with two PCs of their own HOME: the vault's certs and certs/history
// folders and a holder's folder in a shared documents folder turned into
// links to a folder of the victim's HOME. Nothing is written, read or removed
// through them; every refusal names the link.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  symlinkSync,
  utimesSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { APP_ID, TESTS_DIR, installCertificate, run } from '../support.mjs';
import { OFFICE_PASSWORD, metaRecord, readVault, scratchRoot, startPc, vaultEntry } from '../office_support.mjs';

const PYTHON = '/usr/bin/python3';
const VAULT_TOOL = path.join(TESTS_DIR, 'tools', 'vault_tool.py');
const FP = 'A1'.repeat(32);
const refused = (name) =>
  `error de acceso a la carpeta de la bóveda: «${name}» es un enlace, no una carpeta: no se lee, escribe ni borra ` +
  'nada a través de un enlace';

const UNREACHABLE =
  'no se puede acceder ahora a la bóveda de la oficina; se muestran solo los certificados de este equipo: ';

function makeVault(folder) {
  const entries = [vaultEntry(FP, 0, { alias: 'alias 0', updated_at: 1700000000, updated_by: 'oficina@pc-00' })];
  const bundles = { [FP]: { p12_base64: Buffer.from('pkcs12').toString('base64'), password: 'clave' } };
  run(PYTHON, [VAULT_TOOL, 'create', folder], {
    input: JSON.stringify({ password: OFFICE_PASSWORD, entries, bundles, profile: null }),
  });
}

/** Every file below `dir` with its bytes, links not followed. */
function contents(dir) {
  const out = {};
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out[path.join(e.parentPath, e.name)] = readFileSync(path.join(e.parentPath, e.name), 'base64');
  }
  return out;
}

/** A folder of the victim's HOME with a file of its own and one named like a stale temporary file. */
function victimFolder(pc, name) {
  const dir = path.join(pc.home.home, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'propio.desktop'), '[Desktop Entry]\n');
  writeFileSync(path.join(dir, `${FP}.meta.enc.1700000000`), 'no es una versión');
  const stale = path.join(dir, 'informe.tmp-0123abcd');
  writeFileSync(stale, 'informe del usuario');
  const threeDaysAgo = Date.now() / 1000 - 3 * 24 * 3600;
  utimesSync(stale, threeDaysAgo, threeDaysAgo);
  return dir;
}

test("the vault's certs or certs/history as a link to a folder of a PC: passes, uploads and unlocks refuse, naming it, and nothing there is written or removed", async () => {
  const root = scratchRoot('vault-links-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const certs = path.join(share, 'velmoranquist', 'certs');
  const history = path.join(certs, 'history');
  const pcs = [];
  try {
    makeVault(share);
    const own = {};
    const pcA = await startPc({
      name: 'pc-a',
      prepare: (env) => {
        own.fp = installCertificate(path.join(env.XDG_DATA_HOME, `${APP_ID}.certstore`), path.join(root, 'a'), {
          cn: 'GARCIA ANA - 12345678Z',
        });
      },
    });
    pcs.push(pcA);
    const pcB = await startPc({ name: 'pc-b' });
    pcs.push(pcB);
    await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    await pcA.ok('certificates_list');
    const autostart = victimFolder(pcA, '.config/autostart');
    const before = contents(autostart);
    const entryBefore = readFileSync(path.join(certs, `${FP}.meta.enc`));

    // The history folder as a link: the next pushed change is refused.
    rmSync(history, { recursive: true, force: true });
    symlinkSync(autostart, history);
    await pcA.ok('meta_save', { meta: metaRecord(FP, { alias: 'cambiado en A' }) });
    const pass = await pcA.ok('certificates_list');
    assert.equal(pass.sync.unreachable, true);
    assert.deepEqual(pass.sync.errors, [UNREACHABLE + refused('certs/history')]);
    assert.equal(await pcA.fails('sync_now'), refused('certs/history'));
    assert.deepEqual(contents(autostart), before, 'nothing written into the linked folder');
    assert.deepEqual(readFileSync(path.join(certs, `${FP}.meta.enc`)), entryBefore, 'the entry stays as it was');
    // Nor are the names of that folder listed as the certificate's versions.
    assert.equal(await pcA.fails('vault_history', { fingerprint: FP }), refused('certs/history'));

    // The second PC's unlock refuses too, and its sweep removes nothing there.
    assert.equal(
      await pcB.fails('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD }),
      refused('certs/history'),
    );
    assert.deepEqual(contents(autostart), before, "the victim's old temporary-looking file stays");

    // The certs folder itself as a link: an upload is refused, not reported done.
    rmSync(history);
    const realCerts = path.join(share, 'velmoranquist', 'certs-real');
    renameSync(certs, realCerts);
    symlinkSync(autostart, certs);
    assert.equal(await pcA.fails('vault_upload', { fingerprint: own.fp }), refused('certs'));
    assert.deepEqual(contents(autostart), before, 'no entry or key bundle written into the linked folder');
    assert.equal(
      await pcB.fails('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD }),
      refused('certs'),
    );
    assert.deepEqual(contents(autostart), before, 'the sweep lists nothing through the link');

    // The real folders back: the edit and the upload reach the vault, read by the other PC.
    rmSync(certs);
    renameSync(realCerts, certs);
    await pcA.ok('vault_upload', { fingerprint: own.fp });
    assert.equal((await pcA.ok('certificates_list')).sync.errors, undefined);
    await pcB.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    const onB = await pcB.ok('certificates_list');
    assert.equal(onB.certificates.find((r) => r.fingerprint === FP).meta.alias, 'cambiado en A');
    assert.ok(readVault(share).entries[own.fp], 'the upload is in the vault');
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});
