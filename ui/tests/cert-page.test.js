// What the certificates page draws from its rows: Spanish dates in local
// time (here Madrid's), the head, the table area, the cells, the client
// choices and counts, the desktop notices, the CSV name, the fragment, the
// tags and the panel's blocks.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Europe/Madrid';
const P = await import('../src/lib/cert-page.js');
const { defaultSettings: S } = await import('../src/lib/defaults.js');
const { duplicateMap } = await import('../src/lib/cert-list.js');

let serial = 0;
function row({ info, meta, dehu, ...rest } = {}) {
  serial += 1;
  return {
    fingerprint: `FP${serial}`,
    display_name: `Certificado ${serial}`,
    active: true,
    source: 'windows-user',
    writable: true,
    info:
      info === null
        ? null
        : {
            holder: 'PEREZ GOMEZ LUIS',
            nif: '12345678Z',
            organization: null,
            organization_id: null,
            kind: 'persona-fisica',
            provider: 'fnmt',
            not_after: '2027-03-14T23:30:00Z',
            not_after_ts: 1805067000,
            ...info,
          },
    days_left: 100,
    parse_error: null,
    meta:
      meta === undefined
        ? null
        : { alias: '', owner: '', client: '', tags: [], dehu_enabled: false, updated_at: 0, ...meta },
    on_this_machine: true,
    in_vault: false,
    dehu:
      dehu === undefined
        ? null
        : {
            checked_at: 1714550400,
            notificaciones: 0,
            comunicaciones: 0,
            items: [],
            error: null,
            archived: 0,
            ...dehu,
          },
    ...rest,
  };
}

test('Spanish dates in local time, and whole UTC days to a time stamp', () => {
  // 23:30 UTC on 14 March is already 15 March in Madrid.
  assert.equal(P.shortDate(P.textDate('2027-03-14T23:30:00Z')), '15/03/2027');
  assert.equal(P.shortDate(P.fromUnix(1714550400)), '01/05/2024');
  assert.equal(P.dateTime(P.fromUnix(1714550400)), '1 may 2024, 10:00');
  assert.equal(P.textDate(''), null);
  assert.equal(P.textDate('no es una fecha'), null);
  assert.equal(P.shortDate(null), '');
  const now = 1_800_000_000; // 2027-01-15T08:00:00Z
  const cases = [
    [now, 0],
    [now + 86_400, 1],
    [Math.floor(now / 86400) * 86400 + 86_399, 0],
    [Math.floor(now / 86400) * 86400 - 1, -1],
  ];
  for (const [ts, n] of cases) assert.equal(P.dayCount(ts, now), n, String(ts));
});

test('names of a notice: three, then " y {n − 3} más"', () => {
  const cases = [
    [['A'], 'A'],
    [['A', 'B', 'C'], 'A, B, C'],
    [['A', 'B', 'C', 'D', 'E'], 'A, B, C y 2 más'],
  ];
  for (const [names, text] of cases) assert.equal(P.namesLine(names), text);
});

test('the start-up expiry notice, the news of the automatic pass and the downloads notice', () => {
  assert.equal(P.expiryNotice([]), null);
  assert.deepEqual(P.expiryNotice([row({ meta: { alias: 'Luis' } })]), {
    title: '1 certificado caduca pronto',
    body: 'Luis',
  });
  const five = [
    row({ meta: { alias: 'Uno' } }),
    row({ info: { holder: 'DOS' } }),
    row({ info: null, display_name: 'Tres' }),
    row(),
    row(),
  ];
  assert.deepEqual(P.expiryNotice(five), {
    title: '5 certificados caducan pronto o han caducado',
    body: 'Uno, DOS, Tres y 2 más',
  });

  const t1 = row({ meta: { alias: 'Gestoría' } });
  const t2 = row({ info: { holder: 'ANA' } });
  const noted = new Map([
    [t1.fingerprint, 1],
    [t2.fingerprint, 5],
  ]);
  const status = (t, n, c, error = null) => ({
    fingerprint: t.fingerprint,
    nif: 'X1',
    notificaciones: n,
    comunicaciones: c,
    error,
  });
  assert.deepEqual(P.dehuNews([status(t1, 2, 0), status(t2, 5, 0)], noted, [t1, t2]), {
    title: 'Nueva notificación en DEHú',
    body: 'Gestoría',
  });
  assert.equal(P.dehuNews([status(t1, 1, 0), status(t2, 9, 0, 'sin conexión')], noted, [t1, t2]), null);
  const stranger = { fingerprint: 'OTHER', nif: 'B99', notificaciones: 1, comunicaciones: 0, error: null };
  assert.deepEqual(P.dehuNews([status(t1, 1, 1), status(t2, 6, 0), stranger], noted, [t1, t2]), {
    title: '3 certificados con novedades en DEHú',
    body: 'Gestoría, ANA, B99',
  });

  assert.equal(P.downloadsNotice(0), null);
  assert.deepEqual(P.downloadsNotice(1), { title: 'Documentos de DEHú', body: '1 documento nuevo descargado' });
  assert.deepEqual(P.downloadsNotice(4), { title: 'Documentos de DEHú', body: '4 documentos nuevos descargados' });
});

test('the head, the welcome card and the table area', () => {
  const head = (o) => P.headCounts({ loaded: true, error: '', visible: 3, base: 5, sync: null, ...o });
  assert.equal(head({}), '3 de 5');
  assert.equal(head({ sync: { available: 0 } }), '3 de 5 · bóveda sincronizada');
  assert.equal(head({ sync: { available: 2 } }), '3 de 5 · bóveda sincronizada · 2 sin instalar aquí');
  const full = 'error de acceso a la carpeta de la bóveda: No space left on device (os error 28)';
  assert.equal(
    head({ sync: { available: 1, errors: [full] } }),
    `3 de 5 · los cambios de este equipo no se han podido guardar en la bóveda (se reintentará): ${full} · 1 sin instalar aquí`,
  );
  assert.equal(
    head({ sync: { available: 0, errors: ['a', 'b'] } }),
    '3 de 5 · los cambios de este equipo no se han podido guardar en la bóveda (se reintentará): a · b',
  );
  assert.equal(head({ sync: { available: 0, errors: [] } }), '3 de 5 · bóveda sincronizada');
  // What could not be read is said below the head; a failed write beside it still reads as one.
  const damaged = 'se ha dejado fuera de la lista un certificado de la bóveda: el fichero X.meta.enc está dañado';
  assert.equal(
    head({ sync: { available: 1, errors: [damaged], unread: [damaged] } }),
    '3 de 5 · la bóveda no se ha podido leer entera · 1 sin instalar aquí',
  );
  assert.equal(
    head({ sync: { available: 0, errors: [full, damaged], unread: [damaged] } }),
    `3 de 5 · los cambios de este equipo no se han podido guardar en la bóveda (se reintentará): ${full} · la bóveda no se ha podido leer entera`,
  );
  assert.deepEqual(P.vaultUnreadLines({ errors: [full], unread: [damaged, ''] }), [damaged]);
  assert.deepEqual(P.vaultUnreadLines({ errors: [full] }), []);
  assert.deepEqual(P.vaultUnreadLines(null), []);
  assert.equal(head({ loaded: false }), null);
  assert.equal(head({ error: 'base de datos: bloqueada' }), null);

  const welcome = (s, o = {}) => P.showWelcome({ loaded: true, error: '', settings: { ...S, ...s }, ...o });
  assert.equal(welcome({}), true);
  assert.equal(welcome({ org_asked: true }), true);
  assert.equal(welcome({ org_asked: true, onboarding_done: true }), false);
  assert.equal(welcome({ org_asked: true, sync_folder: '/srv/compartida' }), false);
  assert.equal(welcome({}, { loaded: false }), false);
  assert.equal(welcome({}, { error: 'x' }), false);

  const area = (o) => P.tableAreaText({ loaded: true, error: '', rows: [1, 2], base: [1], visible: [1], ...o });
  assert.equal(area({ loaded: false }), 'Leyendo los certificados del equipo…');
  assert.equal(
    area({ rows: [], base: [], visible: [] }),
    'No se ha encontrado ningún certificado con clave privada en este equipo.',
  );
  assert.equal(
    area({ base: [], visible: [] }),
    'Los 2 certificados de este equipo no son de firma (Developer ID, autofirmados…). Activa «Mostrar otros certificados» para verlos.',
  );
  assert.equal(area({ visible: [] }), 'Ningún certificado coincide con los filtros.');
  assert.equal(
    area({ rows: [], base: [], visible: [], error: 'fallo' }),
    'Ningún certificado coincide con los filtros.',
  );
  assert.equal(area({}), null);
});

test('client choices merged without repeats and the counts of the client filter', () => {
  const base = [
    row({ meta: { client: 'Zeta' } }),
    row({ meta: { client: 'Ñu' } }),
    row({ meta: { client: '' } }),
    row(),
  ];
  assert.deepEqual(P.clientChoices(['Alfa', 'Zeta', ''], base), ['Alfa', 'Ñu', 'Zeta']);
  assert.deepEqual(P.clientCounts(base), { '': 4, __none__: 2, Zeta: 1, Ñu: 1 });
});

test('cells: titular, NIF, expiry pill, origin and state', () => {
  const cases = [
    [{ organization: 'EMPRESA SL', organization_id: 'B1', kind: 'representante' }, 'EMPRESA SL · B1'],
    [{ organization: 'EMPRESA SL', organization_id: 'B1', kind: 'sello-empresa' }, 'EMPRESA SL · B1'],
    [{ organization: null, organization_id: 'B1', kind: 'sello-empresa' }, null],
    [{ organization: null, organization_id: 'B1', kind: 'representante' }, 'B1'],
    [{ organization: null, organization_id: null }, null],
  ];
  for (const [info, line] of cases) assert.equal(P.organizationLine(row({ info }).info), line, JSON.stringify(info));

  assert.equal(P.nifCell({ nif: '12345678Z', organization_id: 'B1' }), '12345678Z');
  assert.equal(P.nifCell({ nif: null, organization_id: 'B1' }), 'B1');

  const pills = [
    [-3, { level: 'expired', text: 'caducado hace 3 d' }],
    [0, { level: 'critical', text: 'caduca hoy' }],
    [16, { level: 'alert', text: '16 d' }],
    [45, { level: 'warn', text: '45 d' }],
    [400, { level: 'ok', text: '400 d' }],
    [null, null],
  ];
  for (const [days, pill] of pills) assert.deepEqual(P.expiryPill(days, S), pill, String(days));
  assert.equal(P.expiryDate(row().info), '15/03/2027');

  assert.equal(P.sourceText(row()), 'Windows (usuario)');
  assert.equal(P.sourceText(row({ in_vault: true, source: 'windows-machine' })), 'Windows (equipo) · en bóveda');
  assert.equal(P.sourceText(row({ in_vault: true, on_this_machine: false, source: 'vault' })), 'Bóveda');
  assert.equal(P.sourceText(row({ source: 'linux-raro' })), 'linux-raro');
  assert.equal(P.stateText(row()), 'Activo');
  assert.equal(P.stateText(row({ active: false })), 'Inactivo');
  assert.equal(P.stateText(row({ on_this_machine: false })), 'No instalado aquí');
});

test('the duplicate badge and its hint', () => {
  const a = row({ meta: { alias: 'Luis (nuevo)' } });
  const b = row({ on_this_machine: false, info: { not_after: '2026-01-10T10:00:00Z' } });
  const c = row({ info: { not_after: '' } });
  const dup = duplicateMap([a, b, c]);
  assert.deepEqual(P.duplicateBadge(a, dup), {
    text: '×3 vigentes',
    hint: [
      'Este titular tiene otros certificados vigentes:',
      'PEREZ GOMEZ LUIS · caduca 10/01/2026 · no instalado aquí',
      'PEREZ GOMEZ LUIS · caduca ?',
    ].join('\n'),
  });
  assert.equal(P.duplicateBadge(row({ info: { nif: 'OTRO' } }), dup), null);
});

test('the DEHú cell, first case that applies', () => {
  const cases = [
    [
      { dehu: { error: 'DEHú ha rechazado la consulta (4102): no es gran destinatario' } },
      'alta',
      'alta pendiente',
      '4102',
    ],
    [{ dehu: { error: 'rechazo 4103 del servicio' } }, 'alta', 'alta pendiente', '4103'],
    [{ dehu: { error: 'HTTP 503 del servidor' } }, 'error', 'sin conexión con DEHú'],
    [{ dehu: { notificaciones: 2, comunicaciones: 1 } }, 'pending', '3 pendientes'],
    [{ dehu: { items: [{ seen: false }, { seen: true }], notificaciones: 2 } }, 'pending', '1 pendiente'],
    [{ dehu: {} }, 'ok', 'al día'],
    [{}, 'unwatched', 'sin vigilar'],
    [{ meta: { dehu_enabled: true } }, 'none', '—'],
    [{ info: { nif: null } }, 'none', '—'],
  ];
  for (const [over, kind, text, code] of cases) {
    const cell = P.dehuCell(row(over));
    assert.equal(cell.kind, kind, JSON.stringify(over));
    assert.equal(cell.text, text, JSON.stringify(over));
    if (code) assert.equal(cell.code, code);
  }
  assert.equal(P.dehuCell(row({ dehu: { error: 'HTTP 503 del servidor' } })).hint, 'HTTP 503 del servidor');
  assert.equal(
    P.dehuCell(row({ dehu: { notificaciones: 2, comunicaciones: 1 } })).hint,
    '2 notificaciones · 1 comunicación',
  );
  assert.equal(P.dehuCell(row({ dehu: {} })).hint, 'Comprobado 1 may 2024, 10:00');
  assert.equal(P.dehuCell(row()).hint, 'No se vigila en DEHú (se activa en el panel, en lote o en Ajustes)');
});

test('the CSV file name takes the UTC date', () => {
  // 00:30 in Madrid (summer time, two hours ahead) is still the previous day in UTC.
  assert.equal(P.csvFileName(new Date('2024-05-02T00:30:00+02:00')), 'certificados-2024-05-01.csv');
  assert.equal(P.csvFileName(new Date('2024-05-02T12:00:00Z')), 'certificados-2024-05-02.csv');
});

test('the fragment and the tags', () => {
  const cases = [
    ['#ab12cd', 'AB12CD'],
    ['#%61%62', 'AB'],
    ['', null],
    ['#', null],
    ['#%E0%A4%A', null],
  ];
  for (const [hash, fp] of cases) assert.equal(P.fragmentFingerprint(hash), fp, hash);
  assert.deepEqual(P.splitTags('fiscal, , laboral '), ['fiscal', 'laboral']);
  assert.deepEqual(P.splitTags(''), []);
  assert.deepEqual(P.splitTags(' ,, '), []);
});

test('the panel: expiry detail, history line, guide code and removal line', () => {
  assert.equal(P.expiryDetail(12), ' (12 días)');
  assert.equal(P.expiryDetail(-4), ' (hace 4 días)');
  assert.equal(P.expiryDetail(null), '');
  assert.equal(P.historyLine([]), null);
  assert.equal(
    P.historyLine([['FP.meta.1714550400.enc', 1714550400]]),
    'La bóveda conserva 1 versión anterior (última: 1 may 2024, 10:00).',
  );
  assert.equal(
    P.historyLine([
      ['c', 1714636800],
      ['b', 1714550400],
      ['a', 1714464000],
    ]),
    'La bóveda conserva 3 versiones anteriores (última: 2 may 2024, 10:00).',
  );
  assert.equal(P.guideCode(row()), '4102');
  assert.equal(P.guideCode(row({ dehu: { error: '(4103) no autorizado' } })), '4103');
  assert.equal(P.guideCode(row({ dehu: { error: 'sin conexión' } })), '4102');
  const removal = [
    [{}, 'De este equipo.'],
    [{ in_vault: true }, 'De este equipo, de la bóveda o de ambos.'],
    [{ on_this_machine: false, in_vault: true }, 'De la bóveda.'],
    [{ writable: false }, null],
  ];
  for (const [over, text] of removal) assert.equal(P.removalNote(row(over)), text, JSON.stringify(over));
});

test('the DEHú block of a watched row', () => {
  const now = 1_714_600_000; // 1 May 2024, 21:46 UTC
  assert.deepEqual(P.dehuBlock(row(), now), { kind: 'never' });
  assert.deepEqual(P.dehuBlock(row({ dehu: {} }), now), { kind: 'clear', checked: '1 may 2024, 10:00' });
  const alta = P.dehuBlock(row({ dehu: { error: 'DEHú ha rechazado la consulta (4102)' } }), now);
  assert.deepEqual(alta, {
    kind: 'alta',
    code: '4102',
    note: 'Este titular no está dado de alta en DEHú como Gran Destinatario.',
  });
  assert.equal(
    P.dehuBlock(row({ dehu: { error: '4103' } }), now).note,
    'Este certificado no está entre los autorizados de este titular en DEHú.',
  );
  assert.deepEqual(P.dehuBlock(row({ dehu: { error: 'no se ha podido firmar con la clave' } }), now), {
    kind: 'error',
    label: 'sin permiso para usar la clave',
    error: 'no se ha podido firmar con la clave',
  });

  const day = 86_400;
  const item = (identificador, plazo, seen = false) => ({
    identificador,
    emisor: `Emisor ${identificador}`,
    concepto: `Concepto ${identificador}`,
    puesta_disposicion_ts: 1714550400,
    plazo_hasta_ts: plazo,
    seen,
  });
  const block = P.dehuBlock(
    row({
      dehu: {
        notificaciones: 3,
        comunicaciones: 1,
        oldest_ts: 1714550400,
        archived: 1,
        items: [
          item('A', now + 5 * day),
          item('B', now + 2 * day),
          item('C', now - day),
          item('D', null),
          item('E', now, true),
        ],
      },
    }),
    now,
  );
  assert.equal(block.kind, 'pending');
  assert.equal(block.oldest, ' · la más antigua del 01/05/2024');
  assert.equal(block.archived, '1 archivada en Velmoranquist (se ven en Notificaciones → Archivadas).');
  assert.deepEqual(
    block.items.map((i) => [i.identificador, i.due.text, i.due.urgent]),
    [
      ['A', 'quedan 5 días', false],
      ['B', 'quedan 2 días', true],
      ['C', 'plazo vencido', false],
      ['D', 'comunicación', false],
    ],
  );
  assert.equal(block.items[0].line, 'Concepto A · puesta a disposición 01/05/2024');
  const two = P.dehuBlock(row({ dehu: { notificaciones: 1, archived: 2 } }), now);
  assert.equal(two.archived, '2 archivadas en Velmoranquist (se ven en Notificaciones → Archivadas).');
  assert.equal(two.oldest, null);
});

test('the table lines: rows, or groups with their rows unless collapsed', () => {
  const a = row({ meta: { client: 'Zeta' } });
  const b = row({ meta: { client: '' } });
  const c = row({ meta: { client: 'Alfa' } });
  const keys = (lines) => lines.map((l) => l.key);
  assert.deepEqual(
    keys(P.tableLines([a, b, c], false, new Set())),
    [a, b, c].map((r) => `r|${r.fingerprint}|windows-user`),
  );
  const grouped = P.tableLines([a, b, c], true, new Set(['Zeta']));
  assert.deepEqual(keys(grouped), [
    'g|Alfa',
    `r|${c.fingerprint}|windows-user`,
    'g|Zeta',
    'g|',
    `r|${b.fingerprint}|windows-user`,
  ]);
  assert.deepEqual(
    grouped.map((l) => l.collapsed ?? null),
    [false, null, true, false, null],
  );
  assert.equal(P.tableLines([b], true, new Set(['__none__'])).length, 1);
});
