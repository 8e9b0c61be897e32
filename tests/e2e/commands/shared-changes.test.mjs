// The vault folder changed under a PC's feet, through the harness: another PC
// removing certificates while this one lists them or pushes its edits of
// them, the share going away
// during a listing, and a write cut off half-way whose temporary file stays
// in the share until this PC writes that folder again.
//
// A write cut off half-way is a folder made append-only (chattr +a, root on
// ext4): files can be created and written in it but not renamed or removed,
// so a write fails once its temporary file is complete and cannot remove it,
// as on a share that drops off mid-write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { systemMessage } from '../support.mjs';
import { createVault, metaRecord, OFFICE_PASSWORD, readVault, scratchRoot, startPc } from '../office_support.mjs';

const GONE_TEXT = `error de acceso a la carpeta de la bóveda: ${systemMessage(2)} (os error 2)`;
const READ_ONLY_TEXT =
  'error de acceso a la carpeta de la bóveda: la carpeta compartida es de solo lectura para este equipo; ' +
  'pide permisos de escritura o usa otro equipo para modificar la bóveda';
const TEMPORARY = /\.tmp-[0-9a-f]{8}$/;

const fingerprintOf = (i) => i.toString(16).toUpperCase().padStart(8, '0').repeat(8);

/** Calls `cmd` on `pc` again and again until `done()`; each reply tallied in `tally`. */
async function callUntil(pc, cmd, done, tally) {
  tally[cmd] ??= { calls: 0, failures: [] };
  while (!done()) {
    const body = await pc.call(cmd);
    tally[cmd].calls += 1;
    if (!body.ok) tally[cmd].failures.push(body.error);
  }
}

function temporaries(dir) {
  return existsSync(dir)
    ? readdirSync(dir)
        .filter((n) => TEMPORARY.test(n))
        .sort()
    : [];
}

/** Sets or clears the append-only flag of a folder; false where the system refuses. */
function appendOnly(dir, on) {
  return spawnSync('chattr', [on ? '+a' : '-a', dir], { encoding: 'utf8' }).status === 0;
}

test('another PC removing certificates from the vault: every list, pass and vault listing here succeeds', async (t) => {
  const root = scratchRoot('removing-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const fps = Array.from({ length: 600 }, (_, i) => fingerprintOf(i + 1));
  const removed = fps.slice(0, 400);
  const pcs = [];
  try {
    createVault(share, fps);
    const [pcA, pcB] = [await startPc({ name: 'pc-a' }), await startPc({ name: 'pc-b' })];
    pcs.push(pcA, pcB);
    for (const pc of pcs) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    assert.equal((await pcA.ok('vault_entries')).length, fps.length);

    let removing = true;
    const tally = {};
    const remove = (async () => {
      try {
        for (const fingerprint of removed) {
          await pcB.ok('cert_delete', { fingerprint, fromSystem: false, fromVault: true, backupToVault: false });
        }
      } finally {
        removing = false;
      }
    })();
    await Promise.all([
      remove,
      ...['certificates_list', 'sync_now', 'vault_entries'].map((cmd) => callUntil(pcA, cmd, () => !removing, tally)),
    ]);
    const figures = Object.entries(tally).map(([cmd, v]) => `${cmd} ${v.calls} calls, ${v.failures.length} failed`);
    t.diagnostic(`while B removed ${removed.length} certificates: ${figures.join('; ')}`);
    for (const [cmd, v] of Object.entries(tally)) {
      assert.deepEqual(v.failures.slice(0, 3), [], `${cmd}: ${v.failures.length} of ${v.calls} failed`);
      assert.ok(v.calls >= 3, `${cmd} ran beside the removals (${v.calls} calls)`);
    }

    // Afterwards A lists what is left, and the vault certificates it lists are those.
    const left = fps.slice(removed.length);
    assert.deepEqual((await pcA.ok('vault_entries')).map((e) => e.fingerprint).sort(), left);
    const listed = await pcA.ok('certificates_list');
    assert.equal(listed.sync.errors, undefined);
    assert.deepEqual(listed.certificates.map((r) => r.fingerprint).sort(), left);
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

test('another PC removing certificates while this one pushes its edits of them: every removal stands', async (t) => {
  const root = scratchRoot('pushes-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const fps = Array.from({ length: 300 }, (_, i) => fingerprintOf(i + 1));
  const kept = Array.from({ length: 5 }, (_, i) => fingerprintOf(1001 + i));
  const pcs = [];
  try {
    createVault(share, [...fps, ...kept], { bundles: true });
    const [pcA, pcB] = [await startPc({ name: 'pc-a' }), await startPc({ name: 'pc-b' })];
    pcs.push(pcA, pcB);
    for (const pc of pcs) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    // A takes every row, then edits each certificate with its vault closed:
    // edits that its next list pushes into the vault.
    await pcA.ok('certificates_list');
    const all = [...fps, ...kept];
    await pcA.ok('vault_lock');
    assert.equal(await pcA.ok('meta_set_client', { fingerprints: all, client: 'Cliente de A' }), all.length);
    await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });

    // A's list pushes them while B removes the 300 from the vault, a few at a time.
    let listing = true;
    let removedDuringList = 0;
    const list = pcA.ok('certificates_list').finally(() => (listing = false));
    const queue = [...fps];
    const remover = async () => {
      for (let fingerprint = queue.shift(); fingerprint; fingerprint = queue.shift()) {
        await pcB.ok('cert_delete', { fingerprint, fromSystem: false, fromVault: true, backupToVault: false });
        if (listing) removedDuringList += 1;
      }
    };
    await Promise.all([remover(), remover(), remover()]);
    const pass = (await list).sync;
    const vault = readVault(share);
    const back = fps.filter((fp) => vault.entries[fp]);
    const withoutBundle = Object.keys(vault.entries).filter((fp) => !vault.bundles[fp]);
    t.diagnostic(
      `${removedDuringList} of ${fps.length} removals acknowledged while A's list ran, which pushed ` +
        `${pass.pushed}; ${back.length} removed entries back in the vault, ${withoutBundle.length} without a bundle`,
    );
    // The two ran side by side: removals acknowledged during the pass, and
    // edits pushed by it (the 5 kept certificates at least).
    assert.ok(removedDuringList > 0, 'some removal was acknowledged while the list ran');
    assert.ok(pass.pushed >= kept.length, `the list pushed edits (${pass.pushed})`);
    assert.deepEqual(back.slice(0, 3), [], `${back.length} removed entries came back`);
    assert.deepEqual(withoutBundle.slice(0, 3), [], `${withoutBundle.length} entries without their bundle`);

    // The next passes keep it so: each PC lists the kept certificates only,
    // with A's edits, and the vault holds them whole.
    for (const pc of [pcA, pcB, pcA]) {
      const listed = await pc.ok('certificates_list');
      assert.equal(listed.sync.errors, undefined, pc.name);
      assert.deepEqual(listed.certificates.map((r) => r.fingerprint).sort(), kept, pc.name);
      for (const row of listed.certificates)
        assert.equal(row.meta.client, 'Cliente de A', `${pc.name} ${row.fingerprint}`);
      assert.deepEqual((await pc.ok('vault_entries')).map((e) => e.fingerprint).sort(), kept, pc.name);
    }
    const after = readVault(share);
    assert.deepEqual(Object.keys(after.entries).sort(), kept);
    assert.deepEqual(Object.keys(after.bundles).sort(), kept);
    for (const fp of kept) assert.equal(after.entries[fp].meta.client, 'Cliente de A', fp);
  } finally {
    await Promise.all(pcs.map((pc) => pc.stop()));
    rmSync(root, { recursive: true, force: true });
  }
});

test('the share going away during listings: a failing reply says the folder cannot be reached', async (t) => {
  const root = scratchRoot('away-');
  const share = path.join(root, 'compartida');
  const away = path.join(root, 'desconectada');
  mkdirSync(share);
  const fps = Array.from({ length: 1500 }, (_, i) => fingerprintOf(i + 1));
  let pc;
  try {
    createVault(share, fps);
    pc = await startPc({ name: 'pc-a' });
    await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    // How long a listing takes here, only to cut the share off at moments
    // spread over it.
    const started = Date.now();
    assert.equal((await pc.ok('vault_entries')).length, fps.length);
    const span = Math.max(Date.now() - started, 20);

    const replies = [];
    for (let round = 0; round < 30; round += 1) {
      const calls = ['vault_entries', 'sync_now', 'certificates_list'].map((cmd) =>
        pc.call(cmd).then((body) => replies.push({ cmd, ...body })),
      );
      await new Promise((resolve) => setTimeout(resolve, ((round % 10) * span) / 10));
      renameSync(share, away);
      await Promise.all(calls);
      renameSync(away, share);
    }
    const failed = replies.filter((r) => !r.ok);
    t.diagnostic(`${replies.length} calls, ${failed.length} failed while the share was away`);
    const texts = [...new Set(failed.map((r) => r.error))];
    assert.deepEqual(
      texts.filter((text) => !text.endsWith(GONE_TEXT)),
      [],
      'every failure is the folder that went away',
    );
    assert.ok(failed.length > 0, 'some listing met the share away');
    // The share back: everything lists again.
    assert.equal((await pc.ok('vault_entries')).length, fps.length);
    assert.equal((await pc.ok('certificates_list')).sync.errors, undefined);
  } finally {
    await pc?.stop();
    if (existsSync(away)) renameSync(away, share);
    rmSync(root, { recursive: true, force: true });
  }
});

test('a write cut off half-way: its temporary files go when this PC next writes that folder', async (t) => {
  const root = scratchRoot('cut-');
  const share = path.join(root, 'compartida');
  const other = path.join(root, 'otra-oficina');
  const certs = path.join(share, 'velmoranquist', 'certs');
  const history = path.join(certs, 'history');
  const fps = [fingerprintOf(1), fingerprintOf(2)];
  const filePassword = 'contraseña del fichero';
  let pcA;
  let pcB;
  try {
    for (const dir of [share, other]) {
      mkdirSync(dir);
      createVault(dir, fps);
    }
    mkdirSync(history);
    if (!appendOnly(certs, true) || !appendOnly(certs, false)) {
      t.skip('append-only folders need root and a file system that has them');
      return;
    }
    pcA = await startPc({ name: 'pc-a' });
    pcB = await startPc({ name: 'pc-b' });
    await pcA.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    await pcB.ok('harness_vault_unlock', { folder: other, password: OFFICE_PASSWORD });
    await pcA.ok('certificates_list');
    const edit = (fingerprint, alias) => metaRecord(fingerprint, { alias });
    // A transfer file from another office's vault, with the first certificate
    // edited there: importing it on A archives that entry and replaces it.
    await pcB.ok('certificates_list');
    await pcB.ok('meta_save', { meta: edit(fps[0], 'de la otra oficina') });
    // The save wrote the entry: the list has nothing left to push.
    assert.equal((await pcB.ok('certificates_list')).sync.pushed, 0);
    const file = path.join(root, 'traspaso.certvault');
    assert.equal(await pcB.ok('certvault_export', { path: file, fingerprints: null, password: filePassword }), 2);
    // Another PC's write in progress: not this PC's to remove.
    const foreign = `${fps[1]}.meta.tmp-0a1b2c3d`;
    writeFileSync(path.join(certs, foreign), 'de otro equipo');

    // Cut off: the import fails, and each of the two folders keeps a temporary file.
    assert.ok(appendOnly(certs, true) && appendOnly(history, true));
    assert.equal((await pcA.call('certvault_import', { path: file, password: filePassword })).error, READ_ONLY_TEXT);
    const leftInCerts = temporaries(certs).filter((n) => n !== foreign);
    const leftInHistory = temporaries(history);
    t.diagnostic(`left by the cut-off import: ${leftInCerts.length} in certs, ${leftInHistory.length} in history`);
    assert.equal(leftInCerts.length, 1, 'the import left a temporary file in certs');
    assert.equal(leftInHistory.length, 1, 'the import left a temporary file in history');

    // The share back. A list that writes nothing leaves them; an edit on A,
    // which its save pushes, writes both folders, and they go.
    assert.ok(appendOnly(certs, false) && appendOnly(history, false));
    await pcA.ok('certificates_list');
    assert.deepEqual(temporaries(certs), [...leftInCerts, foreign].sort());
    await pcA.ok('meta_save', { meta: edit(fps[1], 'de A') });
    assert.equal((await pcA.ok('certificates_list')).sync.pushed, 0);
    assert.deepEqual(temporaries(certs), [foreign], 'only the other PC’s temporary file is left in certs');
    assert.deepEqual(temporaries(history), [], 'none is left in history');
    // The import, repeated, goes through.
    assert.deepEqual(await pcA.ok('certvault_import', { path: file, password: filePassword }), {
      added: 0,
      updated: 1,
      skipped: 1,
    });
    assert.deepEqual(temporaries(certs), [foreign]);
  } finally {
    for (const dir of [certs, history]) if (existsSync(dir)) appendOnly(dir, false);
    await pcA?.stop();
    await pcB?.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
