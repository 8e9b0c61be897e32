import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  listName,
  normalizeSearch,
  certificatesWithNif,
  shownCertificates,
  watchedCount,
  watchTargets,
  agencyCandidates,
  agencyOptionLabel,
  gestoriaChange,
  gestoriaWarnings,
  reportArguments,
  reportReplyMessage,
  clientDetail,
  canAddClient,
  settingsForSave,
  onboardingDismissed,
  dateTimeText,
} from '../src/lib/ajustes.js';
import { defaultSettings } from '../src/lib/defaults.js';

/** A certificate row with only what the page reads. */
function row(fingerprint, o = {}) {
  return {
    fingerprint,
    display_name: o.display_name ?? '',
    has_private_key: o.has_private_key ?? true,
    on_this_machine: o.on_this_machine ?? true,
    source: o.source ?? 'windows-user',
    days_left: 'days_left' in o ? o.days_left : 300,
    info:
      o.info === null
        ? null
        : {
            holder: o.holder ?? '',
            nif: o.nif ?? '',
            organization: o.organization ?? null,
            organization_id: o.organization_id ?? null,
            kind: o.kind ?? 'persona-fisica',
            can_sign: o.can_sign ?? true,
          },
    meta: o.meta ?? null,
  };
}

test('the list name is the first non-empty of alias, holder and display name', () => {
  assert.equal(listName(row('A', { holder: 'Luis', display_name: 'd', meta: { alias: 'Mi alias' } })), 'Mi alias');
  assert.equal(listName(row('A', { holder: 'Luis', display_name: 'd', meta: { alias: '' } })), 'Luis');
  assert.equal(listName(row('A', { display_name: 'solo nombre' })), 'solo nombre');
  assert.equal(listName(row('A', { info: null, display_name: 'sin datos' })), 'sin datos');
});

test('certificates with NIF: only those with one, each once, sorted by list name in Spanish order', () => {
  const list = certificatesWithNif([
    row('1', { holder: 'Zoe', nif: '1Z' }),
    row('2', { holder: 'Ñandú SL', nif: '2N' }),
    row('3', { holder: 'Nadia', nif: '3N' }),
    row('4', { holder: 'Sin NIF' }),
    row('5', { info: null, display_name: 'ilegible' }),
    row('6', { holder: 'Óscar', nif: '6O', on_this_machine: false, source: 'vault' }),
    row('1', { holder: 'Zoe', nif: '1Z', source: 'windows-machine' }),
  ]);
  assert.deepEqual(
    list.map((r) => [r.fingerprint, r.source]),
    [
      ['3', 'windows-user'],
      ['2', 'windows-user'],
      ['6', 'vault'],
      ['1', 'windows-user'],
    ],
  );
});

test('the search: accents and case ignored, blanks kept but a blank search shows all', () => {
  assert.equal(normalizeSearch('ÁRBOL Pérez ñ'), 'arbol perez n');
  const all = certificatesWithNif([
    row('1', { holder: 'PÉREZ GÓMEZ LUIS', nif: '12345678Z' }),
    row('2', {
      holder: 'Empresa',
      nif: 'B12345678',
      organization: 'Bodegas Íñigo SL',
      meta: { client: 'Cliente Ana' },
    }),
  ]);
  const names = (search) => shownCertificates(all, search).map((r) => r.fingerprint);
  assert.deepEqual(names(''), ['2', '1']);
  assert.deepEqual(names('   '), ['2', '1']);
  assert.deepEqual(names('perez'), ['1']);
  assert.deepEqual(names('iñigo'), ['2']);
  assert.deepEqual(names('INIGO'), ['2']);
  assert.deepEqual(names('b1234'), ['2']);
  assert.deepEqual(names('ana'), ['2']); // the client
  // Trailing blanks are part of the search: "gomez " is in "gomez luis", "gomez  " is not.
  assert.deepEqual(names('gomez '), ['1']);
  assert.deepEqual(names('gomez  '), []);
  assert.deepEqual(names('zzz'), []);
});

test('a key typed in the search normalises only the search: the text of each row is made once', () => {
  const all = certificatesWithNif(
    Array.from({ length: 500 }, (_, i) => row(String(i), { holder: `TITULAR ${i}`, nif: `${10000000 + i}Z` })),
  );
  const normalize = String.prototype.normalize;
  let calls = 0;
  String.prototype.normalize = function (...args) {
    calls += 1;
    return normalize.apply(this, args);
  };
  const perKey = [];
  try {
    for (const search of ['t', 'ti', 'tit', 'titular 4', 'titular 49', 'titular 4', '']) {
      calls = 0;
      shownCertificates(all, search);
      perKey.push(calls);
    }
  } finally {
    String.prototype.normalize = normalize;
  }
  // The first key makes the 500 texts; every later one only its own search (none when blank).
  assert.deepEqual(perKey, [501, 1, 1, 1, 1, 1, 0]);
  assert.deepEqual(
    shownCertificates(all, 'titular 49').map((r) => r.fingerprint),
    ['49', ...Array.from({ length: 10 }, (_, i) => String(490 + i))],
  );
});

test('watch buttons send only the shown certificates whose flag changes', () => {
  const shown = [
    row('1', { nif: 'x', meta: { dehu_enabled: true } }),
    row('2', { nif: 'x', meta: { dehu_enabled: false } }),
    row('3', { nif: 'x' }),
  ];
  assert.equal(watchedCount(shown), 1);
  assert.deepEqual(watchTargets(shown, true), ['2', '3']);
  assert.deepEqual(watchTargets(shown, false), ['1']);
  assert.deepEqual(watchTargets([], true), []);
});

test('agency candidates: on this PC, with a key, able to sign, not expired, of the three kinds', () => {
  const list = agencyCandidates([
    row('ok', { holder: 'B persona', kind: 'persona-fisica' }),
    row('rep', { holder: 'A representante', kind: 'representante', days_left: 0 }),
    row('seal', { holder: 'C sello', kind: 'sello-empresa', days_left: null }),
    row('dnie', { kind: 'dnie-firma' }),
    row('vault', { on_this_machine: false }),
    row('nokey', { has_private_key: false }),
    row('nosign', { can_sign: false }),
    row('expired', { days_left: -1 }),
    row('noinfo', { info: null }),
    row('ok', { holder: 'B persona', source: 'windows-machine' }),
  ]);
  assert.deepEqual(
    list.map((r) => r.fingerprint),
    ['rep', 'ok', 'seal'],
  );
});

test('an agency option reads name, organisation, kind and days', () => {
  const cases = [
    [
      { holder: 'EMPRESA SL', organization: 'EMPRESA SL', kind: 'sello-empresa', days_left: 40 },
      'EMPRESA SL · EMPRESA SL · sello · caduca en 40 d',
    ],
    [
      { holder: 'Luis', organization: 'Gestoría', kind: 'representante', days_left: 0 },
      'Luis · Gestoría · representante · caduca en 0 d',
    ],
    [{ holder: 'Ana', kind: 'persona-fisica', days_left: null }, 'Ana · persona física'],
  ];
  for (const [o, label] of cases) assert.equal(agencyOptionLabel(row('F', o)), label);
});

test('agency picker changes: replace, clear, no repeats, at most two', () => {
  const cases = [
    [[], 0, 'A', ['A']],
    [['A'], 1, 'B', ['A', 'B']],
    [['A', 'B'], 0, 'C', ['C', 'B']],
    [['A', 'B'], 1, 'C', ['A', 'C']],
    [['A'], 1, 'A', ['A']], // the same in both pickers is stored once
    [['A'], 1, 'a', ['A']], // fingerprints ignore case
    [['A', 'B'], 0, 'B', ['B']],
    [['A', 'B'], 0, '', ['B']], // clearing the first moves the second up
    [['A', 'B'], 1, '', ['A']],
    [['A'], 0, '', []],
    [['A', '', 'B', 'C'], 1, 'D', ['A', 'D']],
    [[], 1, 'B', ['B']],
  ];
  for (const [stored, index, value, sent] of cases) {
    assert.deepEqual(gestoriaChange(stored, index, value), sent, `${JSON.stringify(stored)} ${index} ${value}`);
  }
});

test('agency warnings: missing certificate by index, renewal below 60 days', () => {
  const certs = [row('AA', { days_left: 59 }), row('BB', { days_left: 60 }), row('CC', { days_left: null })];
  const notInstalled =
    'El certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.';
  const secondNotInstalled =
    'El segundo certificado de la gestoría no está instalado en este equipo: instálalo desde la bóveda para consultar con él.';
  const renew = (d) =>
    `El certificado de la gestoría caduca en ${d} días. Renuévalo, márcalo como segundo certificado y añádelo en el alta de Gran Destinatario de cada cliente antes de que caduque.`;
  assert.deepEqual(gestoriaWarnings(['aa'], certs), [renew(59)]);
  assert.deepEqual(gestoriaWarnings(['BB'], certs), []);
  assert.deepEqual(gestoriaWarnings(['CC'], certs), [renew(0)]);
  assert.deepEqual(gestoriaWarnings(['ZZ', 'BB'], certs), [notInstalled]);
  assert.deepEqual(gestoriaWarnings(['BB', 'ZZ'], certs), [secondNotInstalled]);
  assert.deepEqual(gestoriaWarnings(['ZZ', 'AA'], certs), [notInstalled, renew(59)]);
  assert.deepEqual(gestoriaWarnings([], certs), []);
});

test('the report: trimmed, the message cut to 500, the note whole; blanks send nothing', () => {
  const long = 'x'.repeat(2000);
  assert.deepEqual(reportArguments(`  ${long}\n`), {
    kind: 'user_report',
    message: 'x'.repeat(500),
    context: '',
    userNote: long,
  });
  assert.equal(reportArguments(' \n\t '), null);
  assert.equal(reportArguments(''), null);
  assert.equal(
    reportReplyMessage('ping enviado, 2 informes enviados'),
    'Informe enviado. Gracias: lo revisamos y, si has dejado contacto, te decimos algo.',
  );
  assert.equal(
    reportReplyMessage('desactivada'),
    'Informe guardado (desactivada); se enviará con la próxima conexión.',
  );
  assert.equal(reportReplyMessage('al día'), 'Informe guardado (al día); se enviará con la próxima conexión.');
});

test('a client line: NIF, entity, the last check', () => {
  const base = { nif: 'B12345678', nombre: 'Zeta', entidad: false, enabled: true, key: 'NIF:B12345678', dehu: null };
  assert.equal(clientDetail(base), '· B12345678');
  assert.equal(clientDetail({ ...base, entidad: true }), '· B12345678 · entidad');
  assert.equal(clientDetail({ ...base, dehu: { error: null } }), '· B12345678 · comprobado');
  assert.equal(
    clientDetail({ ...base, entidad: true, dehu: { error: 'DEHú ha rechazado la consulta (4102)' } }),
    '· B12345678 · entidad · no dado de alta en DEHú',
  );
  assert.equal(canAddClient(' B1 ', ' x '), true);
  assert.equal(canAddClient('  ', 'Nombre'), false);
  assert.equal(canAddClient('B1', ' \t'), false);
});

test('the settings sent: thresholds as numbers, every other field kept, changes on top', () => {
  const page = { ...defaultSettings, warn_days: '90', alert_days: 45, critical_days: '0', sync_folder: '/x' };
  const sent = settingsForSave(page, { backup_dir: '/copias' });
  assert.deepEqual(sent, {
    ...defaultSettings,
    warn_days: 90,
    alert_days: 45,
    critical_days: 0,
    sync_folder: '/x',
    backup_dir: '/copias',
  });
  assert.equal(page.backup_dir, '', 'the page copy is not changed');
});

test('the welcome line shows when the welcome was dismissed and no shared folder is set', () => {
  assert.equal(onboardingDismissed({ onboarding_done: true, sync_folder: '' }), true);
  assert.equal(onboardingDismissed({ onboarding_done: true, sync_folder: '  ' }), true);
  assert.equal(onboardingDismissed({ onboarding_done: true, sync_folder: '/srv/x' }), false);
  assert.equal(onboardingDismissed({ onboarding_done: false, sync_folder: '' }), false);
  assert.equal(onboardingDismissed(null), false);
});

test('dates in es-ES: medium date and short time', () => {
  const when = new Date(2026, 2, 5, 9, 7).getTime() / 1000;
  assert.match(dateTimeText(when), /^5 mar 2026, 9:07$/);
});
