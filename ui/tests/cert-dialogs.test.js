// The rules of the certificate dialogs and of the client filter.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as D from '../src/lib/cert-dialogs.js';
import { clientToCertRow } from '../src/lib/cert-rows.js';

let serial = 0;
function row({ info, ...rest } = {}) {
  serial += 1;
  return {
    fingerprint: `FP${serial}`,
    display_name: `Certificado ${serial}`,
    writable: true,
    on_this_machine: true,
    in_vault: false,
    days_left: 100,
    meta: null,
    info:
      info === null
        ? null
        : {
            holder: `TITULAR ${serial}`,
            nif: '12345678Z',
            organization: null,
            organization_id: null,
            kind: 'persona-fisica',
            ...info,
          },
    ...rest,
  };
}

test('the file name beside the chooser button', () => {
  const cases = [
    ['C:\\Users\\ana\\Descargas\\certificado FNMT.pfx', 'certificado FNMT.pfx'],
    ['/home/ana/certs/ana.p12', 'ana.p12'],
    ['mezcla/de\\barras.pfx', 'barras.pfx'],
    ['solo.p12', 'solo.p12'],
    ['', ''],
  ];
  for (const [path, name] of cases) assert.equal(D.fileName(path), name, path);
});

test('removal: title, boxes on opening, listing and warning', () => {
  const here = row();
  const both = row({ in_vault: true });
  const machine = row({ writable: false });
  const vaultOnly = row({ on_this_machine: false, writable: false, in_vault: true });
  assert.equal(D.removeTitle([here]), 'Quitar este certificado');
  assert.equal(D.removeTitle([here, both]), 'Quitar 2 certificados');

  const flags = [
    [[here, vaultOnly], { fromSystem: true, fromVault: false, backup: false }],
    [[vaultOnly], { fromSystem: false, fromVault: true, backup: false }],
    [[machine, vaultOnly], { fromSystem: false, fromVault: true, backup: false }],
    [[machine], { fromSystem: false, fromVault: false, backup: false }],
  ];
  for (const [rows, f] of flags) assert.deepEqual(D.removeInitialFlags(rows), f);

  const twelve = Array.from({ length: 12 }, () => row());
  const listing = D.removeListing(twelve);
  assert.equal(listing.shown.length, 8);
  assert.equal(listing.more, 'y 4 más');
  assert.equal(D.removeListing([here]).more, null);
  const listed = [
    row({ meta: { alias: 'Alias' }, days_left: -1 }),
    row({ info: { kind: 'representante', organization_id: 'B1' } }),
    row({ info: { nif: null, organization_id: 'B2' } }),
    row({ info: null }),
  ];
  assert.deepEqual(
    D.removeListing(listed).shown.map((e) => [e.name, e.id, e.expired]),
    [
      ['Alias', '12345678Z', true],
      [listed[1].info.holder, 'B1', false],
      [listed[2].info.holder, null, false],
      [listed[3].display_name, null, false],
    ],
  );

  assert.equal(D.riskWarning([here, both], false), null);
  assert.equal(D.riskWarning([both], true), null);
  assert.equal(
    D.riskWarning([here, both], true),
    ' este certificado no está en la bóveda. Si lo quitas del equipo y no tienes otra copia del fichero, no se podrá recuperar.',
  );
  assert.equal(
    D.riskWarning([here, row(), both], true),
    ' 2 de estos certificados no están en la bóveda. Si los quitas del equipo y no tienes otra copia del fichero, no se podrán recuperar.',
  );
});

test('removal: the calls, their flags and their progress texts', () => {
  const a = row();
  const machine = row({ writable: false });
  const b = row({ in_vault: true });
  let plan = D.removePlan([a, machine, b], { fromSystem: true, fromVault: false, backup: true });
  assert.deepEqual(
    plan.map((s) => s && [s.row.fingerprint, s.fromSystem, s.fromVault, s.backupToVault, s.progress]),
    [
      [a.fingerprint, true, false, true, 'Quitando 1 de 3…'],
      null,
      [b.fingerprint, true, false, false, 'Quitando 3 de 3…'],
    ],
  );
  // Three rows of which two are removable here, only "from this computer": two calls, 1 of 3 and 2 of 3.
  plan = D.removePlan([a, b, machine], { fromSystem: true, fromVault: false, backup: false });
  assert.deepEqual(
    plan.filter(Boolean).map((s) => s.progress),
    ['Quitando 1 de 3…', 'Quitando 2 de 3…'],
  );
  plan = D.removePlan([a, b, machine], { fromSystem: false, fromVault: true, backup: true });
  assert.deepEqual(
    plan.map((s) => s && [s.fromSystem, s.fromVault, s.backupToVault]),
    [null, [false, true, false], null],
  );
  assert.equal(D.removePlan([a], { fromSystem: true, fromVault: false })[0].progress, 'Quitando…');
});

test('registration guide: choices, holder name, how to enter, agency name', () => {
  const mine = row();
  const away = row({ on_this_machine: false });
  const noNif = row({ info: { nif: '' } });
  const client = clientToCertRow({
    key: 'NIF:B1',
    nif: 'B1',
    nombre: 'Cliente SL',
    entidad: true,
    enabled: true,
    dehu: null,
  });
  assert.deepEqual(D.altaChoices([mine, away, noNif, client], null), [mine, client]);
  assert.deepEqual(D.altaChoices([mine, away], away), [away, mine]);
  assert.deepEqual(D.altaChoices([mine, away], mine), [mine]);

  const sello = row({
    info: { kind: 'sello-empresa', nif: null, organization: 'EMPRESA EJEMPLO SL', organization_id: 'B12345678' },
  });
  const holders = [
    [sello, 'EMPRESA EJEMPLO SL'],
    [row({ info: { kind: 'representante', organization_id: 'B7' } }), 'B7'],
    [row({ info: { kind: 'representante' } }), 'la sociedad'],
    [row({ info: { holder: 'ANA RUIZ' } }), 'ANA RUIZ'],
    [row({ info: { holder: '' } }), 'el titular'],
    [null, 'el titular'],
  ];
  for (const [r, name] of holders) assert.equal(D.altaHolderName(r), name);

  assert.equal(D.altaHow(sello), 'el certificado de representante de la sociedad');
  assert.equal(
    D.altaHow(client),
    'el certificado del cliente o el de su representante legal (no hace falta que esté en Velmoranquist)',
  );
  assert.equal(D.altaHow(mine), 'este certificado');
  assert.equal(D.altaHow(null), 'este certificado');

  assert.equal(D.altaChoiceLabel(row({ meta: { alias: 'Luis' } })), 'Luis · 12345678Z');
  assert.equal(
    D.altaChoiceLabel(row({ info: { holder: 'LUIS', organization: 'EMPRESA SL' } })),
    'LUIS · EMPRESA SL · 12345678Z',
  );

  const agency = row({ fingerprint: 'ABCDEF', info: { organization: 'Gestoría Norte SL' } });
  assert.equal(D.agencyName('abcdef', [mine, agency]), 'Gestoría Norte SL');
  assert.equal(D.agencyName('abcdef', [row({ fingerprint: 'ABCDEF', info: { holder: 'ANA' } })]), 'ANA');
  assert.equal(D.agencyName('FFFF', [mine]), 'la gestoría');
});

test('the copied certificate: the Base64 body on one line', () => {
  const body = 'MIIB'.repeat(40);
  const pem = `-----BEGIN CERTIFICATE-----\n${body.slice(0, 64)}\n${body.slice(64, 128)}\n${body.slice(128)}\n-----END CERTIFICATE-----\n`;
  const copied = D.pemBody(pem);
  assert.equal(copied, body);
  assert.doesNotMatch(copied, /[\s-]/);
  assert.equal(D.pemBody('-----BEGIN CERTIFICATE-----\r\nAB CD\r\n-----END CERTIFICATE-----\r\n'), 'ABCD');
});

test('the client filter: button text, options, the no-match line', () => {
  assert.equal(D.clientButtonText(''), 'Cliente: todos');
  assert.equal(D.clientButtonText('__none__'), 'Sin cliente');
  assert.equal(D.clientButtonText('Talleres Sur'), 'Talleres Sur');

  const choices = ['Ángel Pérez', 'Peñalara SL', 'Zeta'];
  const labels = (search) => D.clientOptions(choices, search).options.map((o) => o.label);
  assert.deepEqual(labels(''), ['Todos los clientes', 'Sin cliente', 'Ángel Pérez', 'Peñalara SL', 'Zeta']);
  assert.deepEqual(labels('  angel perez '), ['Todos los clientes', 'Sin cliente', 'Ángel Pérez']);
  assert.deepEqual(labels('PENA'), ['Todos los clientes', 'Sin cliente', 'Peñalara SL']);
  assert.deepEqual(
    D.clientOptions(choices, '')
      .options.slice(0, 2)
      .map((o) => o.value),
    ['', '__none__'],
  );
  // Enter after typing takes the highlighted option: the first match, not "Todos los clientes".
  for (const [search, first] of [
    ['', 0],
    ['   ', 0],
    ['pe', 2],
    ['zeta', 2],
    ['xyz', 0],
  ])
    assert.equal(D.clientOptions(choices, search).first, first, `«${search}»`);
  assert.equal(D.clientOptions(choices, 'zeta').options[2].value, 'Zeta');
  // The accessible name holds the visible text.
  for (const [value, name] of [
    ['', 'Cliente: todos'],
    ['__none__', 'Cliente: Sin cliente'],
    ['Talleres Sur', 'Cliente: Talleres Sur'],
  ])
    assert.equal(D.clientButtonName(value), name);
  assert.equal(D.clientOptions(choices, ' xyz ').noMatch, 'Ningún cliente coincide con «xyz»');
  assert.equal(D.clientOptions(choices, 'zeta').noMatch, null);
  assert.equal(D.clientOptions(choices, '   ').noMatch, null);
});

test('the client filter: keys', () => {
  const cases = [
    [{ open: false, highlight: 0 }, 'ArrowDown', { open: true, highlight: 0, choose: null, handled: true }],
    [{ open: false, highlight: 0 }, 'Enter', { open: true, highlight: 0, choose: null, handled: true }],
    [{ open: false, highlight: 0 }, 'ArrowUp', { open: false, highlight: 0, choose: null, handled: false }],
    [{ open: true, highlight: 0 }, 'ArrowUp', { open: true, highlight: 0, choose: null, handled: true }],
    [{ open: true, highlight: 1 }, 'ArrowDown', { open: true, highlight: 2, choose: null, handled: true }],
    [{ open: true, highlight: 2 }, 'ArrowDown', { open: true, highlight: 2, choose: null, handled: true }],
    [{ open: true, highlight: 2 }, 'ArrowUp', { open: true, highlight: 1, choose: null, handled: true }],
    [{ open: true, highlight: 1 }, 'Enter', { open: true, highlight: 1, choose: 1, handled: true }],
    [{ open: true, highlight: 1 }, 'Escape', { open: false, highlight: 1, choose: null, handled: true }],
    [{ open: true, highlight: 1 }, 'a', { open: true, highlight: 1, choose: null, handled: false }],
  ];
  for (const [state, key, out] of cases)
    assert.deepEqual(D.clientFilterKey(state, key, 3), out, `${JSON.stringify(state)} ${key}`);
});
