import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  vaultState,
  shortOrgId,
  vaultPasswordsError,
  filePasswordsError,
  entryRow,
  expiryDate,
  syncMessage,
  importMessage,
  importLeftOutLine,
  exportMessage,
  exportFileName,
  saveDialogOptions,
  fileDialogOptions,
  folderDialogOptions,
} from '../src/lib/sync-page.js';
import { kindLabels, providerLabels } from '../src/lib/labels.js';

process.env.TZ = process.env.TZ || 'Europe/Madrid';

test('vault state from the status', () => {
  const cases = [
    [null, 'loading'],
    [undefined, 'loading'],
    [{ folder: '', exists: false, unlocked: false }, 'new'],
    [{ folder: '/s', exists: true, unlocked: false }, 'locked'],
    [{ folder: '/s', exists: true, unlocked: true }, 'open'],
  ];
  for (const [status, want] of cases) assert.equal(vaultState(status), want, JSON.stringify(status));
});

test('identifier and password checks', () => {
  assert.equal(shortOrgId('0123456789abcdef'), '01234567');
  assert.equal(shortOrgId(null), '');
  assert.equal(vaultPasswordsError('contraseña1', 'contraseña1'), '');
  assert.equal(vaultPasswordsError('contraseña1', 'contraseña2'), 'Las dos contraseñas no coinciden.');
  assert.equal(filePasswordsError('a', 'b'), 'Las dos contraseñas del fichero no coinciden.');
  assert.equal(filePasswordsError('ñ', 'ñ'), '');
});

test('entry rows: alias over holder, labels, es-ES expiry date', () => {
  const entry = {
    fingerprint: 'AB',
    snapshot: { holder: 'GARCIA ANA', kind: 'persona-fisica', provider: 'fnmt', not_after: '2027-03-05T10:00:00Z' },
    meta: { alias: '', owner: 'Luis' },
  };
  assert.deepEqual(entryRow(entry, kindLabels, providerLabels), {
    fingerprint: 'AB',
    holder: 'GARCIA ANA',
    kind: 'Persona física',
    provider: 'FNMT',
    expires: '05/03/2027',
    owner: 'Luis',
  });
  const aliased = { ...entry, meta: { alias: 'Ana <b>', owner: '' } };
  assert.equal(entryRow(aliased, kindLabels, providerLabels).holder, 'Ana <b>');
  assert.equal(expiryDate('no es fecha'), '');
});

test('report messages', () => {
  const at = Math.floor(new Date(2026, 0, 2, 9, 7).getTime() / 1000);
  assert.equal(
    syncMessage({ synced_at: at, pulled: 3, pushed: 0, available: 1 }),
    'Sincronizado a las 09:07: 3 cambios recibidos, 0 enviados, 1 certificado de la bóveda sin instalar en este equipo.',
  );
  assert.equal(
    syncMessage({ synced_at: at, pulled: 0, pushed: 1, available: 0, errors: ['a', 'b'], unread: ['a', 'b'] }),
    'Sincronizado a las 09:07: 0 cambios recibidos, 1 enviado, 0 certificados de la bóveda sin instalar en este equipo.' +
      ' No se ha podido leer todo de la bóveda: a · b.',
  );
  assert.equal(
    importMessage({ added: 2, updated: 1, skipped: 0 }),
    'Importado: 2 nuevos, 1 actualizado, 0 ya estaban al día.',
  );
  assert.equal(exportMessage(4), 'Copia guardada con 4 certificados.');
});

test('the line of the records an import left out', () => {
  const reason = 'la clave no corresponde a este certificado';
  const fp = (c) => c.repeat(64);
  const cases = [
    // A reply of an older core, or nothing left out: no line.
    [{ added: 1, updated: 0, skipped: 0 }, ''],
    [{ added: 1, updated: 0, skipped: 0, left_out: [] }, ''],
    [null, ''],
    [
      { added: 1, updated: 0, skipped: 0, left_out: [{ fingerprint: fp('A'), holder: 'GARCIA <b>ANA</b>', reason }] },
      `No se ha importado 1 certificado del fichero: GARCIA <b>ANA</b> (huella AAAAAAAA…): ${reason}.`,
    ],
    [
      {
        added: 0,
        updated: 0,
        skipped: 0,
        left_out: [
          { fingerprint: fp('B'), holder: '', reason },
          { fingerprint: fp('C'), holder: 'RUIZ EVA', reason },
          { fingerprint: 7, holder: 'no es un registro', reason },
        ],
      },
      `No se han importado 2 certificados del fichero: huella BBBBBBBB…: ${reason} · RUIZ EVA (huella CCCCCCCC…): ${reason}.`,
    ],
  ];
  for (const [reply, want] of cases) assert.equal(importLeftOutLine(reply), want, JSON.stringify(reply));
});

test('export name takes the UTC date, also just after local midnight ahead of UTC', () => {
  assert.equal(exportFileName(new Date('2026-12-16T02:00:00Z')), 'boveda-2026-12-16.certvault');
  // 00:30 in Madrid (UTC+1) on 1 January is still 31 December in UTC.
  assert.equal(exportFileName(new Date('2026-12-31T23:30:00Z')), 'boveda-2026-12-31.certvault');
});

test('dialog options: titles and the one filter', () => {
  const filters = [{ name: 'Bóveda Velmoranquist', extensions: ['certvault'] }];
  assert.deepEqual(saveDialogOptions(new Date('2026-05-01T00:00:00Z')), {
    title: 'Guardar copia de la bóveda',
    defaultPath: 'boveda-2026-05-01.certvault',
    filters,
  });
  assert.deepEqual(fileDialogOptions(), { directory: false, multiple: false, title: 'Fichero .certvault', filters });
  assert.deepEqual(folderDialogOptions(), {
    directory: true,
    multiple: false,
    title: 'Carpeta compartida de la organización',
  });
});

test('a new password under 8 characters gets the form’s Spanish message, counted in characters, not bytes', async () => {
  const { shortPasswordText } = await import('../src/lib/sync-page.js');
  const cases = [
    ['', 'org', ''],
    ['1234567', 'org', 'la contraseña de la organización debe tener al menos 8 caracteres'],
    ['1234567', 'file', 'la contraseña del fichero debe tener al menos 8 caracteres'],
    ['12345678', 'org', ''],
    ['ñññññññ', 'file', 'la contraseña del fichero debe tener al menos 8 caracteres'], // 14 bytes, 7 characters
    ['😀😀😀😀😀😀😀😀', 'org', ''], // 8 characters of two UTF-16 units each
    ['😀😀😀😀', 'org', 'la contraseña de la organización debe tener al menos 8 caracteres'],
  ];
  for (const [text, kind, want] of cases) assert.equal(shortPasswordText(text, kind), want, `${kind} «${text}»`);
});
