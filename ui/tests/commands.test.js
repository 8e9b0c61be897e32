// The call to the core and its failure reports, the command wrappers'
// arguments, the message dialog and the rows of agency clients, against a
// stand-in for the shell's bridge.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { invokeCommand } from '../src/lib/invoke.js';
import { telemetrySync, vaultUnlock, dehuComparecer, certDelete } from '../src/lib/commands.js';
import { confirmDialog } from '../src/lib/dialogs.js';
import { clientToCertRow, isClientKey, loadAllRows } from '../src/lib/cert-rows.js';

// A stand-in for the shell's bridge: records every call, answers from a table.
let calls;
let answers;
beforeEach(() => {
  calls = [];
  answers = {};
  globalThis.__velmoranquist = {
    invoke(name, args) {
      calls.push({ name, args });
      const a = answers[name];
      if (a instanceof Error) return Promise.reject(a.message);
      if (typeof a === 'function') return a(args);
      return Promise.resolve(a ?? null);
    },
  };
});
const flush = () => new Promise((r) => setTimeout(r, 0));

test('a failed command is queued as a report and the caller gets the text alone', async () => {
  const text = 'la contraseña de la organización no es correcta';
  answers.vault_unlock = new Error(text);
  await assert.rejects(vaultUnlock('/srv/b', 'x', false), (e) => e === text);
  await flush();
  assert.deepEqual(
    calls.map((c) => c.name),
    ['vault_unlock', 'telemetry_report'],
  );
  assert.deepEqual(calls[0].args, { folder: '/srv/b', password: 'x', remember: false });
  assert.deepEqual(calls[1].args, {
    kind: 'command',
    message: `vault_unlock: ${text}`,
    context: '',
    userNote: '',
  });
});

test('telemetry failures are not reported, and a failing report is ignored', async () => {
  answers.telemetry_sync = new Error('sin conexión');
  await assert.rejects(telemetrySync(), (e) => e === 'sin conexión');
  assert.deepEqual(calls, [{ name: 'telemetry_sync', args: { force: false } }]);

  answers.settings_get = new Error('base de datos: x');
  answers.telemetry_report = new Error('también falla');
  await assert.rejects(invokeCommand('settings_get'), (e) => e === 'base de datos: x');
  await flush();
  assert.equal(calls.length, 3);
});

test('the report message is cut to 2000 UTF-16 units, name included', async () => {
  answers.backup_now = new Error('x'.repeat(3000));
  await assert.rejects(invokeCommand('backup_now'));
  await flush();
  const msg = calls[1].args.message;
  assert.equal(msg.length, 2000);
  assert.ok(msg.startsWith('backup_now: xxx'));
});

test('a successful call sends nothing else; optional arguments take their defaults', async () => {
  answers.dehu_comparecer = { ok: 1 };
  assert.deepEqual(await dehuComparecer('K', 'ID', 'ID'), { ok: 1 });
  await certDelete('AB', true, false);
  await dehuComparecer('K', 'ID', 'ID', '/docs');
  assert.deepEqual(
    calls.map((c) => c.args),
    [
      { clave: 'K', identificador: 'ID', confirmo: 'ID' },
      { fingerprint: 'AB', fromSystem: true, fromVault: false, backupToVault: false },
      { clave: 'K', identificador: 'ID', confirmo: 'ID', carpeta: '/docs' },
    ],
  );
});

test('confirmDialog is true only for the ok button', async () => {
  answers['plugin:dialog|message'] = (a) => Promise.resolve(a.buttons === 'YesNo' ? 'Yes' : 'Cancelar');
  assert.equal(await confirmDialog('¿Seguro?', 'Título'), true);
  assert.equal(await confirmDialog('¿Seguro?', { okLabel: 'Aceptar', cancelLabel: 'Cancelar' }), false);
  assert.deepEqual(calls[1].args.buttons, { OkCancelCustom: ['Aceptar', 'Cancelar'] });
});

test('client pseudo-rows', async () => {
  const client = {
    key: 'NIF:B12345678',
    nif: 'B12345678',
    nombre: 'Talleres Sur',
    entidad: true,
    enabled: true,
    dehu: null,
  };
  const row = clientToCertRow(client);
  assert.equal(row.fingerprint, 'NIF:B12345678');
  assert.equal(row.info.organization_id, 'B12345678');
  assert.equal(row.meta.client, 'sin certificado en la app');
  assert.equal(row.meta.dehu_enabled, true);
  assert.equal(clientToCertRow({ ...client, entidad: false }).info.organization_id, null);
  assert.ok(isClientKey(row.fingerprint));
  assert.ok(!isClientKey('AB12'));

  answers.certificates_list = { certificates: [{ fingerprint: 'AA' }], sync: { pulled: 1 } };
  answers.dehu_clients_list = [client];
  const rows = await loadAllRows();
  assert.deepEqual(
    rows.map((r) => r.fingerprint),
    ['AA', 'NIF:B12345678'],
  );

  answers.dehu_clients_list = new Error('base de datos: rota');
  await assert.rejects(loadAllRows(), (e) => e === 'base de datos: rota');
});
