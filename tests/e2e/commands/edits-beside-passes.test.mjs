// Acknowledged edits are never undone. Through the harness, as the window
// serves calls (every inline body on the pool, beside any other call): the
// metadata, client and settings commands run while the certificate list
// synchronises a large vault, a second edit follows the first within one
// second, a page's older copy of the settings is saved beside the commands
// that write settings. Afterwards every acknowledged edit is checked in the
// list, in the PC's database (read by the sqlite3 program) and in the vault
// (read by the tests' own independent reader).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { saveOrgProfile, until } from '../support.mjs';
import {
  createVault,
  metaRecord,
  OFFICE_PASSWORD,
  readVault,
  scratchRoot,
  startPc,
  tableRows,
} from '../office_support.mjs';

const root = scratchRoot('edits-');
const pcs = [];
after(async () => {
  await Promise.all(pcs.map((pc) => pc.stop()));
  rmSync(root, { recursive: true, force: true });
});

const fingerprintOf = (i) => i.toString(16).toUpperCase().padStart(8, '0').repeat(8);

function vaultMeta(folder) {
  return Object.fromEntries(Object.entries(readVault(folder).entries).map(([fp, entry]) => [fp, entry.meta]));
}

/** A share with a vault of `count` entries, and a PC (its own HOME and host name) on it. */
async function office(name, count, options) {
  const share = path.join(root, name);
  mkdirSync(share);
  const fingerprints = Array.from({ length: count }, (_, i) => fingerprintOf(i + 1));
  createVault(share, fingerprints, options);
  const pc = await joinPc(`${name}-a`, share);
  return { share, fingerprints, pc };
}

async function joinPc(name, share) {
  const pc = await startPc({ name });
  pcs.push(pc);
  await pc.ok('harness_vault_unlock', { folder: share, password: OFFICE_PASSWORD });
  return pc;
}

const metaArgs = (fingerprint, alias) => ({ meta: metaRecord(fingerprint, { alias }) });

/**
 * Every acknowledged edit, by fingerprint and field, compared with the list,
 * the store and the vault. Returns the number of fields that differ anywhere.
 */
async function lostEdits(pc, share, expected) {
  const listed = Object.fromEntries(
    (await pc.ok('certificates_list')).certificates.map((row) => [row.fingerprint, row.meta]),
  );
  const stored = Object.fromEntries(
    tableRows(pc, 'SELECT fingerprint, alias, client, dehu_enabled FROM cert_meta').map((r) => [r.fingerprint, r]),
  );
  const vault = vaultMeta(share);
  let lost = 0;
  const samples = [];
  for (const [fp, fields] of Object.entries(expected)) {
    for (const [field, want] of Object.entries(fields)) {
      const seen = {
        list: listed[fp]?.[field],
        store: field === 'dehu_enabled' ? Boolean(stored[fp]?.[field]) : stored[fp]?.[field],
        vault: vault[fp]?.[field],
      };
      for (const [where, have] of Object.entries(seen)) {
        if (have === want) continue;
        lost += 1;
        if (samples.length < 5) samples.push(`${fp.slice(0, 8)} ${field} in ${where}: ${have} (want ${want})`);
      }
    }
  }
  return { lost, samples };
}

test('edits made while the lists of a 2,000-entry vault run are all kept, in the list, the store and the vault', async () => {
  const { share, fingerprints, pc } = await office('grande', 2000);
  // Another PC pushes newer copies of a part of the entries before this PC
  // joins in: the edits below meet rows this PC pulls during its passes.
  const other = await joinPc('grande-b', share);
  const pushed = fingerprints.slice(0, 300);
  let newest = 0;
  for (const fp of pushed)
    newest = Math.max(newest, (await other.ok('meta_save', metaArgs(fp, 'del otro equipo'))).updated_at);
  await other.ok('certificates_list');
  // This PC's edits come later than every copy the other PC stamped.
  await until(() => Math.floor(Date.now() / 1000) > newest, { what: "this PC's clock past the other PC's stamps" });

  const expected = {};
  const expect = (fp, field, value) => ((expected[fp] ??= {})[field] = value);
  const counts = { lists: 0, meta_save: 0, meta_set_client: 0, meta_set_dehu: 0, edits: 0, during_lists: 0 };
  const duringRound = [];
  let seed = 7;
  const pick = () => {
    seed = (seed * 1664525 + 1013904223) >>> 0;
    return fingerprints[seed % 600]; // half of them among the entries the other PC pushed
  };
  for (let round = 0; round < 3; round += 1) {
    // The list runs (the first one pulls every entry); the user edits one
    // thing after another meanwhile, each edit newer than every vault copy.
    let listing = true;
    const list = pc.ok('certificates_list').finally(() => (listing = false));
    counts.lists += 1;
    let n = 0;
    let during = 0;
    while (listing || n < 20) {
      n += 1;
      const fp = pick();
      const which = n % 3;
      if (which === 0) {
        const alias = `r${round}-${n}`;
        const saved = await pc.ok('meta_save', metaArgs(fp, alias));
        assert.equal(saved.alias, alias);
        expect(fp, 'alias', alias);
        // A save replaces the whole record: client and watch go back to none.
        expect(fp, 'client', '');
        expect(fp, 'dehu_enabled', false);
        counts.meta_save += 1;
      } else if (which === 1) {
        const batch = [fp, pick(), pick()];
        const client = `Cliente ${round}-${n}`;
        assert.equal(await pc.ok('meta_set_client', { fingerprints: batch, client }), batch.length);
        for (const f of batch) expect(f, 'client', client);
        counts.meta_set_client += 1;
      } else {
        const enabled = n % 2 === 0;
        await pc.ok('meta_set_dehu', { fingerprints: [fp], enabled });
        expect(fp, 'dehu_enabled', enabled);
        counts.meta_set_dehu += 1;
      }
      counts.edits += 1;
      // Acknowledged before the list replied: this edit ran beside its pass.
      if (listing) during += 1;
    }
    await list;
    duringRound.push(during);
    counts.during_lists += during;
  }
  // Two more passes, as the page's reloads make them.
  await pc.ok('certificates_list');
  const { lost, samples } = await lostEdits(pc, share, expected);
  counts.lists += 2;
  console.log(`# ${JSON.stringify({ ...counts, rows_checked: Object.keys(expected).length, lost })}`);
  assert.equal(lost, 0, samples.join('\n'));
  // In every round edits were acknowledged before that round's list replied:
  // they ran beside its pass, not after it.
  assert.ok(
    duringRound.every((during) => during > 0),
    `edits acknowledged while the lists ran, per round: ${duringRound.join(', ')}`,
  );
});

test('a second edit within one second wins, in the list, the store and the vault, also after a clock ahead', async () => {
  // The entries of this vault were stamped by a PC whose clock runs ten
  // minutes ahead of this one.
  const ahead = Math.floor(Date.now() / 1000) + 600;
  const { share, fingerprints, pc } = await office('segundo', 5, { updated_at: ahead });
  await pc.ok('certificates_list'); // pulls the rows stamped ahead
  const [a, b, c] = fingerprints;
  const cases = [
    {
      what: 'meta_save "zeta" then "alfa"',
      first: () => pc.ok('meta_save', metaArgs(a, 'zeta')),
      second: () => pc.ok('meta_save', metaArgs(a, 'alfa')),
      check: { [a]: { alias: 'alfa' } },
    },
    {
      what: 'meta_set_dehu on then off',
      first: () => pc.ok('meta_set_dehu', { fingerprints: [b], enabled: true }),
      second: () => pc.ok('meta_set_dehu', { fingerprints: [b], enabled: false }),
      check: { [b]: { dehu_enabled: false } },
    },
    {
      what: 'meta_set_client "Zeta SL" then "Alfa SL"',
      first: () => pc.ok('meta_set_client', { fingerprints: [c], client: 'Zeta SL' }),
      second: () => pc.ok('meta_set_client', { fingerprints: [c], client: 'Alfa SL' }),
      check: { [c]: { client: 'Alfa SL' } },
    },
  ];
  for (const k of cases) {
    await k.first();
    await pc.ok('certificates_list'); // pushes the first edit
    await k.second();
    await pc.ok('certificates_list');
    const { lost, samples } = await lostEdits(pc, share, k.check);
    assert.equal(lost, 0, `${k.what}: ${samples.join('; ')}`);
  }

  // The agency's certificate choice: one certificate, then none, in one second.
  await pc.ok('dehu_gestoria_set', { fingerprints: [a] });
  await pc.ok('certificates_list');
  await pc.ok('dehu_gestoria_set', { fingerprints: [] });
  await pc.ok('certificates_list');
  await pc.ok('certificates_list');
  assert.deepEqual((await pc.ok('settings_get')).dehu_gestoria_certs, []);
  const second = await joinPc('segundo-b', share);
  await second.ok('certificates_list');
  assert.deepEqual((await second.ok('settings_get')).dehu_gestoria_certs, [], 'the shared file holds the later choice');

  // Two saves and a removal of one client at once: each is stamped past the
  // one before inside its own write, so none is lost to another of the same
  // second and the removal, last, stands.
  const before = Math.floor(Date.now() / 1000);
  const saves = Array.from({ length: 12 }, (_, i) =>
    pc.ok('dehu_client_save', { nif: '12345678Z', nombre: `Cliente ${i}`, entidad: false, enabled: true }),
  );
  await Promise.all(saves);
  await pc.ok('dehu_client_delete', { nif: '12345678Z' });
  const [row] = tableRows(pc, "SELECT deleted, updated_at FROM dehu_clients WHERE nif = '12345678Z'");
  assert.equal(row.deleted, 1);
  assert.ok(row.updated_at >= before + 12, `13 writes stamped apart: ${row.updated_at - before}`);
});

test('a page saving its older copy of the settings beside the commands that write settings moves nothing back', async () => {
  const { share, fingerprints, pc } = await office('ajustes', 2000);
  const backups = path.join(root, 'copias');
  mkdirSync(backups);
  const page = await pc.ok('settings_get');
  await pc.ok('settings_save', { settings: { ...page, backup_dir: backups } });
  const rounds = 6;
  for (let round = 0; round < rounds; round += 1) {
    const copy = await pc.ok('settings_get'); // what the page holds
    const choice = [fingerprints[round]];
    // Within a tenth of a second: a long list, a new choice, the page's save.
    const list = pc.ok('certificates_list');
    const chosen = pc.ok('dehu_gestoria_set', { fingerprints: choice });
    await new Promise((resolve) => setTimeout(resolve, 20));
    const saved = pc.ok('settings_save', { settings: { ...copy, warn_days: 61 + round } });
    await Promise.all([list, chosen, saved]);
    const now = await pc.ok('settings_get');
    assert.deepEqual(now.dehu_gestoria_certs, choice, `round ${round}: the choice stays`);
    assert.equal(now.warn_days, 61 + round, 'the page changed what it edits');
  }
  await pc.ok('certificates_list');
  assert.ok(existsSync(path.join(share, 'velmoranquist', 'dehu-config.enc')), 'the choice reached the share');
  const other = await joinPc('ajustes-b', share);
  await other.ok('certificates_list');
  assert.deepEqual((await other.ok('settings_get')).dehu_gestoria_certs, [fingerprints[rounds - 1]]);

  // One call at a time: a copy read before the backup, the organisation's
  // profile and a choice is saved afterwards.
  const copy = await pc.ok('settings_get');
  await pc.ok('backup_now');
  await saveOrgProfile(pc.harness.url, { org_name: 'Asesoría Norte SL', contact_name: 'Marta' });
  await pc.ok('dehu_gestoria_set', { fingerprints: [fingerprints[10]] });
  const written = await pc.ok('settings_get');
  assert.ok(written.last_backup_at > 0);
  const saved = await pc.ok('settings_save', { settings: { ...copy, notify_on_startup: false } });
  for (const key of ['last_backup_at', 'org_asked', 'org_name', 'contact_name', 'dehu_gestoria_certs'])
    assert.deepEqual(saved[key], written[key], key);
  assert.equal(saved.notify_on_startup, false);
});
