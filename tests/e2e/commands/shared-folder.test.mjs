// The shared-folder synchronisation through the harness: PCs with their own
// HOME on one vault folder made by the tests' own vault writer; the vault
// read back with the independent reader of tests/tools, the databases with
// the sqlite3 program.
//
// A full share is a small tmpfs mounted on the vault folder and filled up
// (mounting needs root, as the tests run in CI); without root the share is
// made read-only instead, which fails the same writes with the read-only text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { answerShellPlugins, launchBrowser, saveOrgProfile, smallShare, systemMessage, until } from '../support.mjs';
import {
  createVault,
  metaRecord,
  OFFICE_PASSWORD,
  officeRun,
  readVault,
  scratchRoot,
  startPc,
} from '../office_support.mjs';

// The C library's text for ENOSPC in the session's language, as the harness writes it.
const FULL_TEXT = `error de acceso a la carpeta de la bóveda: ${systemMessage(28)} (os error 28)`;
const READ_ONLY_TEXT =
  'error de acceso a la carpeta de la bóveda: la carpeta compartida es de solo lectura para este equipo; ' +
  'pide permisos de escritura o usa otro equipo para modificar la bóveda';

// Every file under the vault folder, by relative path.
function filesUnder(dir, base = dir) {
  return readdirSync(dir)
    .flatMap((name) => {
      const p = path.join(dir, name);
      return statSync(p).isDirectory() ? filesUnder(p, base) : [path.relative(base, p)];
    })
    .sort();
}

/** A share whose writes fail: a full tmpfs as root, else a read-only folder. */
function failingShare(share) {
  const small = smallShare(share);
  if (small) {
    return {
      kind: 'a full tmpfs',
      text: FULL_TEXT,
      start: () => small.fill(),
      end: () => small.free(),
      dispose: () => small.unmount(),
    };
  }
  const walk = (dir, mode) => {
    for (const name of readdirSync(dir)) {
      const p = path.join(dir, name);
      if (statSync(p).isDirectory()) walk(p, mode);
    }
    chmodSync(dir, mode);
  };
  return {
    kind: 'a read-only folder',
    text: READ_ONLY_TEXT,
    start: () => walk(share, 0o555),
    end: () => walk(share, 0o755),
    dispose: () => {},
  };
}

/**
 * The certificates page of a PC in headless Chromium: the head's text once
 * the list arrived. The shell's own modules have no window behind the
 * harness; their calls are answered here.
 */
async function pageHead(browser, pc) {
  const page = await browser.newPage();
  try {
    await answerShellPlugins(page);
    await page.goto(pc.harness.url);
    const head = page.getByTestId('head-counts');
    await head.waitFor();
    return await head.textContent();
  } finally {
    await page.close();
  }
}

test('a full share: the list comes back whole with the failure in its report, and the next list writes', async (t) => {
  const root = scratchRoot('full-');
  const share = path.join(root, 'compartida');
  mkdirSync(share);
  const writes = failingShare(share);
  t.diagnostic(`the share whose writes fail: ${writes.kind}`);
  const fps = ['A1'.repeat(32), 'B2'.repeat(32)];
  const pcs = [];
  const browser = await launchBrowser();
  try {
    createVault(share, fps);
    const [pcA, pcB] = [await startPc({ name: 'pc-a' }), await startPc({ name: 'pc-b' })];
    pcs.push(pcA, pcB);
    for (const pc of pcs) await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
    const first = await pcA.ok('certificates_list');
    assert.deepEqual(Object.keys(first.sync), ['pulled', 'pushed', 'available', 'linked', 'synced_at']);
    assert.equal(first.certificates.length, 2);

    // The share runs out of room; then one metadata edit on A: saved on A, its
    // entry not written (the save's push fails and leaves it to the passes).
    writes.start();
    const vaultDir = path.join(share, 'velmoranquist');
    const filesBefore = filesUnder(vaultDir);
    const edited = await pcA.ok('meta_save', {
      meta: metaRecord(fps[0], { alias: 'cambio pendiente', owner: 'Ana' }),
    });
    // A client saved now stays on A: sharing it fails (the command says so).
    assert.equal(
      (
        await pcA.call('dehu_client_save', {
          nif: 'B12345678',
          nombre: 'Cliente pendiente',
          entidad: true,
          enabled: true,
        })
      ).error,
      writes.text,
    );

    for (let i = 0; i < 2; i += 1) {
      const listed = await pcA.ok('certificates_list');
      assert.deepEqual(listed.certificates.map((r) => r.fingerprint).sort(), fps, 'every certificate is listed');
      assert.equal(listed.certificates.find((r) => r.fingerprint === fps[0]).meta.alias, 'cambio pendiente');
      assert.deepEqual(Object.keys(listed.sync), ['pulled', 'pushed', 'available', 'linked', 'synced_at', 'errors']);
      assert.deepEqual(listed.sync.errors, [writes.text], 'each failure text once');
      assert.equal(listed.sync.pushed, 0);
      assert.equal(listed.sync.available, 2);
    }
    // A PC with nothing to write lists as before.
    const onB = await pcB.ok('certificates_list');
    assert.equal(onB.sync.errors, undefined);
    assert.equal(onB.certificates.find((r) => r.fingerprint === fps[0]).meta.alias, 'inicial');
    assert.deepEqual(filesUnder(vaultDir), filesBefore, 'no file half written, none left behind');
    // The page shows the list and says what could not be written.
    assert.equal(
      await pageHead(browser, pcA),
      `2 de 2 · los cambios de este equipo no se han podido guardar en la bóveda (se reintentará): ${writes.text}` +
        ' · 2 sin instalar aquí',
    );

    // Room again: the next list writes the edit and the client; B gets both.
    writes.end();
    const again = await pcA.ok('certificates_list');
    assert.equal(again.sync.errors, undefined);
    assert.equal(again.sync.pushed, 1);
    assert.equal(readVault(share).entries[fps[0]].meta.alias, 'cambio pendiente');
    assert.deepEqual(readVault(share).entries[fps[0]].meta, edited);
    const fromA = await pcB.ok('certificates_list');
    assert.equal(fromA.certificates.find((r) => r.fingerprint === fps[0]).meta.alias, 'cambio pendiente');
    assert.deepEqual(
      (await pcB.ok('dehu_clients_list')).map((c) => [c.nif, c.nombre]),
      [['B12345678', 'Cliente pendiente']],
    );
    assert.equal(await pageHead(browser, pcA), '2 de 2 · bóveda sincronizada · 2 sin instalar aquí');
  } finally {
    await browser.close();
    await Promise.all(pcs.map((pc) => pc.stop()));
    writes.end();
    writes.dispose();
    rmSync(root, { recursive: true, force: true });
  }
});

/**
 * The settings page of a PC: once it shows the stored name, the profile saved
 * with `orgName`; the profile card's lines after the save.
 */
async function saveProfileOnPage(browser, pc, orgName) {
  const stored = (await pc.ok('settings_get')).org_name;
  const page = await browser.newPage();
  try {
    await answerShellPlugins(page);
    await page.goto(new URL('/ajustes', pc.harness.url).href);
    const card = page.getByRole('form', { name: 'Tu gestoría' });
    const name = card.getByLabel('Gestoría o despacho');
    await until(async () => (await name.inputValue()) === stored, { what: `the stored name ${stored}` });
    await name.fill(orgName);
    await card.getByRole('button', { name: 'Guardar' }).click();
    const said = card.getByTestId('profile-warning').or(card.getByTestId('profile-message'));
    await said.first().waitFor();
    return {
      warning: await card.getByTestId('profile-warning').allTextContents(),
      message: await card.getByTestId('profile-message').allTextContents(),
    };
  } finally {
    await page.close();
  }
}

test("the organisation profile saved while the vault's copy cannot be written: kept on this PC, the reply and the page say so", async (t) => {
  const root = scratchRoot('perfil-');
  const browser = await launchBrowser();
  const pcs = [];
  const cleanups = [];
  const notShared = (why) =>
    `Datos guardados en este equipo, pero no en la bóveda de la oficina (los demás equipos no los reciben): ${why}`;
  const otherVault =
    'error de acceso a la carpeta de la bóveda: la carpeta contiene ahora otra bóveda, no la que se abrió en ' +
    'este equipo; no se escribe nada en ella hasta que vuelva la de la oficina';
  const cases = [
    (share) => {
      const writes = failingShare(share);
      cleanups.push(() => (writes.end(), writes.dispose()));
      return { kind: writes.kind, text: writes.text, start: writes.start, end: writes.end };
    },
    (share) => {
      const [ours, other] = [`${share}-nuestra`, `${share}-otra`];
      mkdirSync(other);
      createVault(other, []);
      return {
        kind: "another office's vault in the share's place",
        text: otherVault,
        start: () => (renameSync(share, ours), renameSync(other, share)),
        end: () => (renameSync(share, other), renameSync(ours, share)),
      };
    },
  ];
  try {
    for (const [i, make] of cases.entries()) {
      const share = path.join(root, `compartida-${i}`);
      mkdirSync(share);
      const writes = make(share);
      t.diagnostic(`the share: ${writes.kind}`);
      createVault(share, []);
      const pc = await startPc({ name: `perfil-${i}` });
      pcs.push(pc);
      await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
      const written = await saveOrgProfile(pc.harness.url, { org_name: 'Asesoría Norte SL' });
      assert.equal(written.profile_warning, undefined, writes.kind);
      assert.equal(readVault(share).profile.org_name, 'Asesoría Norte SL');

      writes.start();
      const before = readVault(share).profile;
      const kept = await saveOrgProfile(pc.harness.url, { org_name: 'Asesoría Sur SL' });
      assert.equal(kept.profile_warning, notShared(writes.text), writes.kind);
      assert.equal(kept.org_name, 'Asesoría Sur SL', 'the rest of the reply is the status');
      assert.equal((await pc.ok('settings_get')).org_name, 'Asesoría Sur SL');
      assert.equal((await pc.ok('telemetry_status')).profile_warning, undefined, 'only the save says it');
      assert.deepEqual(
        await saveProfileOnPage(browser, pc, 'Asesoría <b>Oeste</b>'),
        { warning: [notShared(writes.text)], message: [] },
        writes.kind,
      );
      assert.deepEqual(readVault(share).profile, before, `${writes.kind}: nothing written into the share`);

      writes.end();
      assert.deepEqual(await saveProfileOnPage(browser, pc, 'Asesoría Este SL'), {
        warning: [],
        message: ['Datos guardados.'],
      });
      assert.equal(readVault(share).profile.org_name, 'Asesoría Este SL', writes.kind);
    }
  } finally {
    await browser.close();
    await Promise.all(pcs.map((pc) => pc.stop()));
    for (const c of cleanups) c();
    rmSync(root, { recursive: true, force: true });
  }
});

// 20 PCs edit the same few certificates and clients for 20 s, often within
// the same second. bench/office_convergence.mjs runs the full minute.
test('an office of 20 PCs editing at random: after the final passes every PC holds the same rows, the latest of each', async () => {
  const result = await officeRun({ pcs: 20, seconds: 20, log: (line) => console.log(`# ${line}`) });
  assert.equal(result.counts.failures, 0, 'no command failed');
  assert.ok(result.counts.meta_save > 100 && result.counts.dehu_client_save > 100, JSON.stringify(result.counts));
  assert.deepEqual(Object.fromEntries(Object.entries(result.final).map(([k, v]) => [k, v.diverging])), {
    meta: 0,
    clients: 0,
    seen: 0,
  });
  assert.ok(result.rounds.length <= 3, `settled in ${result.rounds.length} rounds`);
  const [state] = result.states;
  for (const [fp, want] of Object.entries(result.expected.meta)) {
    if (!want) continue;
    const have = JSON.parse(state.meta[fp]);
    assert.deepEqual(
      [have.alias, have.owner, have.updated_at, have.updated_by],
      [want.alias, want.owner, want.updated_at, want.updated_by],
      fp,
    );
  }
  for (const [nif, want] of Object.entries(result.expected.clients)) {
    if (!want) continue;
    const have = JSON.parse(state.clients[nif]);
    assert.deepEqual(
      [have.nombre, Boolean(have.entidad), have.updated_at, have.updated_by],
      [want.nombre, want.entidad, want.updated_at, want.updated_by],
      nif,
    );
  }
});
