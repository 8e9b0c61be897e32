// Rules of the notifications page: holders, their order, the item list, badges and check targets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  holderName,
  holderSubtitle,
  daysUntil,
  openPendingCount,
  deadlineBadge,
  holderSets,
  orderedSummaries,
  itemList,
  checkAllTargets,
  holderGroups,
  groupPendingCount,
  failureGroups,
  knownAt,
  knownStatus,
} from '../src/lib/notifications.js';
import { pendingCount, altaBackoff } from '../src/lib/cert-list.js';

const DAY = 86400;
const NOW = 20000 * DAY + 43200; // midday UTC

function row(
  fp,
  {
    name = fp,
    nif = 'X',
    enabled = true,
    dehu = null,
    kind = 'persona-fisica',
    org = null,
    alias = '',
    client = null,
    here = true,
  } = {},
) {
  return {
    fingerprint: fp,
    display_name: name,
    on_this_machine: here,
    info: { nif, kind, holder: name, organization: org },
    meta: { alias, client, dehu_enabled: enabled },
    dehu,
  };
}
const item = (id, { tipo = 'notificacion', plazo = null, puesta = 0, seen = false } = {}) => ({
  identificador: id,
  tipo,
  concepto: `c-${id}`,
  emisor: 'e',
  puesta_disposicion_ts: puesta,
  plazo_hasta_ts: plazo,
  seen,
});
const status = (items, extra = {}) => ({
  error: null,
  checked_at: NOW,
  notificaciones: 0,
  comunicaciones: 0,
  archived: 0,
  items,
  ...extra,
});

test('holder name and subtitle for people and organisations', () => {
  const rep = row('a', { name: 'Ana', kind: 'representante', org: 'ACME SL', alias: 'Acme', client: 'Cliente 1' });
  assert.equal(holderName(rep), 'ACME SL');
  assert.equal(holderSubtitle(rep), 'Acme · repr. Ana · Cliente 1');
  const person = row('b', { name: 'Luis', alias: 'Lucho' });
  assert.equal(holderName(person), 'Lucho');
  assert.equal(holderSubtitle(person), '');
  const sello = row('c', { name: 'Eva', kind: 'sello-empresa', org: '' });
  assert.equal(holderName(sello), 'Eva');
});

test('days are UTC calendar days', () => {
  assert.equal(daysUntil(NOW + 3600, NOW), 0);
  assert.equal(daysUntil(20000 * DAY + DAY - 1, NOW), 0);
  assert.equal(daysUntil(20000 * DAY - 1, NOW), -1);
  assert.equal(daysUntil(NOW + 3 * DAY, NOW), 3);
});

test('deadline badges in both places', () => {
  const cases = [
    [-1, 'holders', 'vencida', 'overdue'],
    [-1, 'list', 'vencido', 'overdue'],
    [0, 'list', 'hoy', 'critical'],
    [2, 'list', '2 d', 'critical'],
    [3, 'holders', '3 d', 'near'],
  ];
  for (const [d, place, text, style] of cases) {
    assert.deepEqual(deadlineBadge(NOW + d * DAY, place, NOW), { text, style }, `${d} ${place}`);
  }
});

test('pending counts: items first, status counts otherwise', () => {
  assert.equal(openPendingCount(row('a')), 0);
  assert.equal(openPendingCount(row('a', { dehu: status([item('1'), item('2', { seen: true })]) })), 1);
  const counts = row('a', { dehu: status([], { notificaciones: 2, comunicaciones: 1, archived: 5 }) });
  assert.equal(openPendingCount(counts), 3);
  assert.equal(pendingCount(counts), 0);
});

test('registration back-off lasts seven days after a 4102 or 4103 check', () => {
  const refused = (code, at) =>
    row('a', { dehu: { error: `DEHú ha rechazado la consulta (${code})`, checked_at: at } });
  assert.equal(altaBackoff(refused('4102', NOW - 604799), NOW), true);
  assert.equal(altaBackoff(refused('4103', NOW - 604800), NOW), false);
  assert.equal(altaBackoff(refused('4999', NOW), NOW), false);
  const rows = [refused('4102', NOW), row('b'), row('c', { dehu: { error: 'timed out', checked_at: NOW } })];
  assert.deepEqual(
    checkAllTargets(rows, NOW).map((r) => r.fingerprint),
    ['b', 'c'],
  );
});

test('derived sets sort rows into their cards', () => {
  const rows = [
    row('vault', { here: false }),
    row('nonif', { nif: '' }),
    row('off', { enabled: false }),
    row('never'),
    row('r4102', { dehu: { error: 'rechazado (4102)', checked_at: 1 } }),
    row('r4103', { dehu: { error: 'rechazado (4103)', checked_at: 1 } }),
    row('fail', { dehu: { error: 'timed out', checked_at: 1 } }),
    row('ok', { dehu: status([item('1'), item('2', { seen: true })], { archived: 1, checked_at: NOW - 5 }) }),
    row('empty', { dehu: status([], { checked_at: NOW }) }),
  ];
  const s = holderSets(rows);
  const fps = (l) => l.map((r) => r.fingerprint);
  assert.equal(s.withNif.length, 7);
  assert.deepEqual(fps(s.notWatched), ['off']);
  assert.deepEqual(fps(s.neverChecked), ['never']);
  assert.deepEqual(fps(s.notRegistered), ['r4102']);
  assert.deepEqual(fps(s.notAuthorised), ['r4103']);
  assert.deepEqual(fps(s.failed), ['fail']);
  assert.deepEqual(fps(s.checked), ['ok', 'empty']);
  assert.deepEqual(fps(s.withPending), ['ok']);
  assert.deepEqual(fps(s.withItems), ['ok']);
  assert.equal(s.pendingTotal, 1);
  assert.equal(s.archivedTotal, 1);
  assert.equal(s.lastCheck, NOW);
});

test('holder order: unseen first, soonest deadline, more items, then name', () => {
  const rows = [
    row('none-b', { name: 'Beta', dehu: status([item('x', { seen: true })]) }),
    row('none-a', { name: 'Álvaro', dehu: status([]) }),
    row('five', { dehu: status([item('1', { plazo: NOW + 5 * DAY })]) }),
    row('two', { dehu: status([1, 2, 3, 4].map((i) => item(`${i}`, { plazo: NOW + 2 * DAY }))) }),
    row('two-less', { dehu: status([item('9', { plazo: NOW + 2 * DAY })]) }),
    row('nodeadline', { dehu: status([item('8', { tipo: 'comunicacion' })]) }),
  ];
  assert.deepEqual(
    orderedSummaries(rows).map((s) => s.row.fingerprint),
    ['two', 'two-less', 'five', 'nodeadline', 'none-a', 'none-b'],
  );
  const [first] = orderedSummaries(rows);
  assert.deepEqual([first.notificaciones, first.comunicaciones, first.soonest], [4, 0, NOW + 2 * DAY]);
});

test('item list: filters, holder selection and order', () => {
  const a = row('a', {
    dehu: status([
      item('late', { plazo: NOW + 4 * DAY, puesta: 1 }),
      item('com-old', { tipo: 'comunicacion', puesta: 1 }),
      item('com-new', { tipo: 'comunicacion', puesta: 9 }),
      item('three', { plazo: NOW + 3 * DAY }),
      item('over', { plazo: NOW - DAY }),
      item('arch', { seen: true }),
    ]),
  });
  const b = row('b', { dehu: status([item('b1', { plazo: NOW })]) });
  const ids = (f, sel = '') => itemList([a, b], f, sel, NOW).map((e) => e.item.identificador);
  assert.deepEqual(ids('todas'), ['over', 'b1', 'three', 'late', 'com-new', 'com-old']);
  assert.deepEqual(ids('notificaciones', 'a'), ['over', 'three', 'late']);
  assert.deepEqual(ids('comunicaciones'), ['com-new', 'com-old']);
  assert.deepEqual(ids('urgentes'), ['over', 'b1', 'three']);
  assert.deepEqual(ids('archivadas'), ['arch']);
  assert.equal(itemList([b], 'todas', '', NOW)[0].key, 'bb1');
});

test('one holder per NIF: each notification once, the freshest copy, and what a failed check still knows', () => {
  const company = (fp, checked, items, extra = {}) =>
    row(fp, {
      kind: 'representante',
      org: 'ACME SL',
      dehu: status(items, { nif: 'B12345678', checked_at: checked, ...extra }),
    });
  const rows = [
    company('r1', NOW - 30, [item('S-1', { puesta: 1 }), item('S-2', { seen: true })]),
    company('r2', NOW - 10, [item('S-1', { puesta: 2 }), item('S-3')]),
    // A failed check that kept the items of its last good one.
    company('r3', NOW, [item('S-4')], {
      error: 'no se ha podido conectar con DEHú: HTTP 503 Service Unavailable',
      known_at: NOW - 20,
    }),
    row('p-old', { dehu: status([item('P-1')], { nif: ' 12345678z', checked_at: NOW - 99 }) }),
    row('p-new', { dehu: status([item('P-1'), item('P-2')], { nif: '12345678Z', checked_at: NOW - 5 }) }),
    // Failed with nothing known: not a holder of the list.
    row('down', { dehu: { nif: '87654321X', error: 'HTTP 503 Service Unavailable', checked_at: NOW, items: [] } }),
  ];
  const groups = holderGroups(rows);
  assert.deepEqual(
    groups.map((g) => [g.row.fingerprint, g.rows.length, g.entries.map((e) => e.item.identificador), g.stale]),
    [
      ['r2', 3, ['S-1', 'S-3', 'S-4', 'S-2'], false],
      ['p-new', 2, ['P-1', 'P-2'], false],
    ],
  );
  assert.equal(groups[0].entries[0].item.puesta_disposicion_ts, 2); // the freshest status's copy
  assert.deepEqual(groups.map(groupPendingCount), [3, 2]);
  const watched = rows.map((r) => ({ ...r, meta: { ...r.meta, dehu_enabled: true } }));
  const s = holderSets(watched);
  assert.equal(s.pendingTotal, 5);
  assert.equal(s.archivedTotal, 1);
  assert.deepEqual(
    s.withPending.map((r) => r.fingerprint),
    ['r2', 'p-new'],
  );
  assert.deepEqual(
    s.failed.map((r) => r.fingerprint),
    ['r3', 'down'],
  );
  assert.equal(knownAt(rows[2].dehu), NOW - 20);
  assert.equal(knownAt(rows[5].dehu), null);
  assert.deepEqual(
    itemList(watched, 'todas', 'r1', NOW).map((e) => e.item.identificador),
    ['S-1', 'S-3', 'S-4'],
  );
  assert.deepEqual(
    orderedSummaries(watched.filter(knownStatus)).map((x) => [x.row.fingerprint, x.notificaciones]),
    [
      ['r2', 3],
      ['p-new', 2],
    ],
  );
  // Stale: the freshest known status of the holder failed afterwards.
  const stale = holderGroups([company('x', NOW, [item('S-9')], { error: 'caído', known_at: NOW - 50 })]);
  assert.equal(stale[0].stale, true);
});

test('failures said once per text, in the order they first appear', () => {
  const failed = (fp, error) => row(fp, { dehu: { error, checked_at: NOW } });
  const groups = failureGroups([
    failed('a', 'HTTP 503'),
    failed('b', 'HTTP 503'),
    failed('c', 'otro'),
    failed('d', 'HTTP 503'),
  ]);
  assert.deepEqual(
    groups.map((g) => [g.error, g.rows.map((r) => r.fingerprint)]),
    [
      ['HTTP 503', ['a', 'b', 'd']],
      ['otro', ['c']],
    ],
  );
});
