// The certificate list rules: shown rows, holder keys and duplicate groups,
// search, filters, statuses, sort keys and tie-breaks, grouping, expiring
// rows, pending counts, back-off, selection, the bulk actions and the runner,
// and the client pseudo-rows under these rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NO_CLIENT,
  altaBackoff,
  allVisibleSelected,
  baseRows,
  bulkActions,
  clientNames,
  createBulkRunner,
  defaultFilters,
  duplicateMap,
  expiringRows,
  filterRows,
  filtersSet,
  groupByClient,
  hiddenCount,
  holderKey,
  isSigningCert,
  isWatched,
  nextSort,
  normalizeText,
  ownerNames,
  pendingCount,
  pruneSelection,
  removableRows,
  rowStatuses,
  searchText,
  selectedRows,
  sortKey,
  sortRows,
  statusLabels,
  toggleAllVisible,
  toggleOne,
} from '../src/lib/cert-list.js';
import { clientToCertRow } from '../src/lib/cert-rows.js';
import { defaultSettings } from '../src/lib/defaults.js';

let serial = 0;
/** A certificate row as certificates_list sends it; `info: null` for one without parsed data. */
function row({ info, meta, dehu, ...rest } = {}) {
  serial += 1;
  return {
    fingerprint: `FP${serial}`,
    display_name: `Certificado ${serial}`,
    der_base64: '',
    has_private_key: true,
    active: true,
    source: 'windows-user',
    writable: true,
    info:
      info === null
        ? null
        : {
            fingerprint: `FP${serial}`,
            holder: 'PEREZ GOMEZ LUIS',
            given_name: 'LUIS',
            surname: 'PEREZ GOMEZ',
            nif: '12345678Z',
            organization: null,
            organization_id: null,
            kind: 'persona-fisica',
            provider: 'fnmt',
            issuer_cn: 'AC FNMT Usuarios',
            serial: '9F3A',
            not_before: '2025-03-14T10:00:00Z',
            not_after: '2027-03-14T10:00:00Z',
            not_after_ts: 1804932000,
            can_sign: true,
            ...info,
          },
    days_left: info === null ? null : 100,
    parse_error: info === null ? 'no se ha podido leer el certificado: basura' : null,
    meta:
      meta === undefined
        ? null
        : {
            fingerprint: `FP${serial}`,
            alias: '',
            issued_by: '',
            owner: '',
            notes: '',
            tags: [],
            client: '',
            dehu_enabled: false,
            updated_at: 0,
            updated_by: '',
            ...meta,
          },
    on_this_machine: true,
    in_vault: false,
    dehu:
      dehu === undefined
        ? null
        : {
            fingerprint: `FP${serial}`,
            nif: '12345678Z',
            checked_at: 1714550400,
            notificaciones: 0,
            comunicaciones: 0,
            oldest_ts: null,
            items: [],
            error: null,
            archived: 0,
            via: null,
            ...dehu,
          },
    ...rest,
  };
}
const fps = (rows) => rows.map((r) => r.fingerprint);
const S = defaultSettings;

test('shown rows: signing certificates only, unless show_other_certs', () => {
  const rows = [
    row(),
    row({ info: { kind: 'ca' } }),
    row({ info: { kind: 'otro' } }),
    row({ info: null }),
    row({ info: { kind: 'sello-empresa' } }),
    row({ info: { kind: 'dnie-firma' } }),
  ];
  assert.deepEqual(rows.map(isSigningCert), [true, false, false, false, true, true]);
  assert.deepEqual(fps(baseRows(rows, S)), fps([rows[0], rows[4], rows[5]]));
  assert.deepEqual(fps(baseRows(rows, { ...S, show_other_certs: true })), fps(rows));
  assert.equal(hiddenCount(rows), 3);
});

test('holderKey by kind', () => {
  const cases = [
    [{ kind: 'persona-fisica', nif: '12345678Z' }, 'pf:12345678Z'],
    [{ kind: 'persona-fisica', nif: '' }, null],
    [{ kind: 'persona-fisica', nif: null }, null],
    [
      { kind: 'representante', nif: '12345678Z', organization_id: 'B12345678', organization: 'EMPRESA SL' },
      'rep:12345678Z:B12345678',
    ],
    [
      { kind: 'representante', nif: '12345678Z', organization_id: null, organization: 'EMPRESA SL' },
      'rep:12345678Z:EMPRESA SL',
    ],
    [{ kind: 'representante', nif: '12345678Z', organization_id: null, organization: null }, 'rep:12345678Z:'],
    [{ kind: 'representante', nif: null, organization_id: 'B12345678' }, null],
    [{ kind: 'sello-empresa', nif: null, organization_id: 'B12345678' }, 'sello:B12345678'],
    [{ kind: 'sello-empresa', nif: '12345678Z', organization_id: null }, null],
    [{ kind: 'dnie-autenticacion', nif: '12345678Z' }, 'dnie-autenticacion:12345678Z'],
    [{ kind: 'dnie-firma', nif: '12345678Z' }, 'dnie-firma:12345678Z'],
    [{ kind: 'ca', nif: '12345678Z' }, null],
    [{ kind: 'otro', nif: '12345678Z' }, null],
  ];
  for (const [info, key] of cases) assert.equal(holderKey(row({ info })), key, JSON.stringify(info));
  assert.equal(holderKey(row({ info: null })), null);
});

test('duplicate groups: still-valid certificates of one holder', () => {
  const a = row();
  const b = row({ days_left: 0 }); // expires today: still counts
  const c = row({ info: { nif: '00000000T' } });
  let map = duplicateMap([a, c, b]);
  assert.deepEqual([...map.keys()], [a.fingerprint, b.fingerprint]);
  assert.deepEqual(fps(map.get(a.fingerprint)), [b.fingerprint]);
  assert.deepEqual(fps(map.get(b.fingerprint)), [a.fingerprint]);

  // One of the two expired, or without a day count: no group.
  assert.equal(duplicateMap([a, row({ days_left: -1 })]).size, 0);
  assert.equal(duplicateMap([a, row({ days_left: null })]).size, 0);

  // Three of a kind: each lists the other two in list order.
  const d = row();
  map = duplicateMap([a, b, d]);
  assert.deepEqual(fps(map.get(b.fingerprint)), [a.fingerprint, d.fingerprint]);

  // Representatives without organization fields group by their NIF.
  const r1 = row({ info: { kind: 'representante' } });
  const r2 = row({ info: { kind: 'representante' } });
  assert.deepEqual(fps(duplicateMap([r1, r2]).get(r1.fingerprint)), [r2.fingerprint]);

  // A DNIe's authentication and signature certificates never group.
  assert.equal(
    duplicateMap([row({ info: { kind: 'dnie-autenticacion' } }), row({ info: { kind: 'dnie-firma' } })]).size,
    0,
  );
  // Rows without a key (an authority) stay out.
  assert.equal(duplicateMap([row({ info: { kind: 'ca' } }), row({ info: { kind: 'ca' } })]).size, 0);
});

test('normalizeText and the search text of a row', () => {
  const cases = [
    ['PÉREZ Gómez', 'perez gomez'],
    ['Núñez', 'nunez'],
    ['ÀÉÎÕÜ ç', 'aeiou c'],
    [null, ''],
    [undefined, ''],
    ['', ''],
  ];
  for (const [text, out] of cases) assert.equal(normalizeText(text), out, String(text));

  const r = row({
    display_name: 'Nombre del almacén',
    info: { holder: 'HOLDER', nif: 'N1F', organization: 'Organización', organization_id: 'B1' },
    meta: {
      alias: 'Alias',
      owner: 'Dueña',
      client: 'Cliente',
      issued_by: 'Gestor',
      notes: 'Una nota',
      tags: ['fiscal', 'laboral'],
    },
  });
  assert.equal(
    searchText(r),
    'holder alias n1f organizacion b1 duena cliente gestor una nota fiscal laboral nombre del almacen',
  );
  assert.equal(searchText(row({ info: null, display_name: 'Solo nombre' })), '          solo nombre');
});

test('statuses of a row', () => {
  const dup = new Map();
  const cases = [
    [{}, ['activo']],
    [{ active: false }, ['inactivo']],
    [{ on_this_machine: false }, ['no-instalado']],
    [{ on_this_machine: false, active: false }, ['no-instalado']],
    [{ days_left: 60 }, ['activo', 'proximo']],
    [{ days_left: 61 }, ['activo']],
    [{ days_left: 0 }, ['activo', 'proximo']],
    [{ days_left: -3 }, ['activo', 'caducado']],
    [{ days_left: null }, ['activo']],
    [{ dehu: { notificaciones: 1 } }, ['activo', 'dehu']],
  ];
  for (const [over, statuses] of cases)
    assert.deepEqual(rowStatuses(row(over), S, dup), statuses, JSON.stringify(over));
  const r = row({ days_left: 10, dehu: { comunicaciones: 2 } });
  assert.deepEqual(rowStatuses(r, S, new Map([[r.fingerprint, []]])), ['activo', 'proximo', 'varios', 'dehu']);
  assert.deepEqual(Object.keys(statusLabels), [
    'activo',
    'inactivo',
    'no-instalado',
    'proximo',
    'caducado',
    'varios',
    'dehu',
  ]);
});

test('filters: search, provider, kind, status, owner and client', () => {
  const accented = row({
    info: { holder: 'JOSÉ ÁLVAREZ MUÑOZ', provider: 'camerfirma', kind: 'representante' },
    meta: { owner: 'Marta', client: 'Talleres Sur' },
  });
  const plain = row({ info: { holder: 'ANA RUIZ' }, meta: { owner: 'marta', client: '' } });
  const noMeta = row({ info: { holder: 'LUIS PEREZ' }, on_this_machine: false, days_left: -2 });
  const unparsed = row({ info: null, display_name: 'Roto' });
  const rows = [accented, plain, noMeta, unparsed];
  const run = (f) => fps(filterRows(rows, { ...defaultFilters, ...f }, S, duplicateMap(rows)));
  const cases = [
    [{}, fps(rows)],
    [{ search: '   ' }, fps(rows)],
    [{ search: 'jose alvarez' }, [accented.fingerprint]],
    [{ search: ' MUÑOZ ' }, [accented.fingerprint]],
    [{ search: 'munoz' }, [accented.fingerprint]],
    [{ search: 'marta' }, [accented.fingerprint, plain.fingerprint]],
    [{ search: 'roto' }, [unparsed.fingerprint]],
    [{ provider: 'camerfirma' }, [accented.fingerprint]],
    [{ provider: 'fnmt' }, [plain.fingerprint, noMeta.fingerprint]],
    [{ kind: 'persona-fisica' }, [plain.fingerprint, noMeta.fingerprint]],
    [{ status: 'no-instalado' }, [noMeta.fingerprint]],
    [{ status: 'caducado' }, [noMeta.fingerprint]],
    [{ owner: 'Marta' }, [accented.fingerprint]],
    [{ owner: 'MARTA' }, []],
    [{ client: NO_CLIENT }, [plain.fingerprint, noMeta.fingerprint, unparsed.fingerprint]],
    [{ client: 'Talleres Sur' }, [accented.fingerprint]],
    [{ client: 'talleres sur' }, []],
    [{ client: 'Talleres Sur', search: 'ana' }, []],
  ];
  for (const [f, out] of cases) assert.deepEqual(run(f), out, JSON.stringify(f));
  assert.equal(filtersSet(defaultFilters), false);
  assert.equal(filtersSet({ ...defaultFilters, client: NO_CLIENT }), true);
});

test('sort keys per column', () => {
  const r = row({
    display_name: 'Nombre',
    source: 'windows-machine',
    info: {
      holder: 'ÓSCAR',
      nif: '',
      organization_id: 'B1',
      kind: 'sello-empresa',
      provider: 'accv',
      not_after_ts: 42,
    },
    meta: { alias: '', owner: 'Dueña', client: 'Ñandú' },
  });
  const none = row({ info: null, meta: undefined, on_this_machine: false });
  const cases = [
    ['holder', 'oscar', 'certificado ' + none.display_name.split(' ')[1]],
    ['nif', '', ''],
    ['kind', 'Sello de empresa', ''],
    ['provider', 'ACCV', ''],
    ['not_after', 42, Number.MAX_SAFE_INTEGER],
    ['owner', 'duena', ''],
    ['client', 'nandu', '\uFFFF'],
    ['source', 'windows-machine', 'windows-user'],
    ['active', 0, 2],
  ];
  for (const [column, key, keyNone] of cases) {
    assert.equal(sortKey(r, column), key, column);
    assert.equal(sortKey(none, column), keyNone, `${column} without info`);
  }
  // nif: the organization_id only when the NIF is absent, not merely empty.
  assert.equal(sortKey(row({ info: { nif: null, organization_id: 'B9' } }), 'nif'), 'B9');
  assert.equal(sortKey(row({ active: false }), 'active'), 1);
  assert.equal(sortKey(row({ meta: { alias: 'Zeta' } }), 'holder'), 'zeta');
});

test('sorting: Spanish collation, rows without client last, ties by expiry in both directions', () => {
  const named = (holder, ts, client = '') => row({ info: { holder, not_after_ts: ts }, meta: { client } });
  const n = named('NUÑO', 5);
  const o = named('NUTRIA', 1);
  const ni = named('NÚMERO', 3);
  const z = named('ZAPATA', 2);
  assert.deepEqual(fps(sortRows([z, o, n, ni], 'holder', true)), fps([ni, n, o, z]));
  assert.deepEqual(fps(sortRows([z, o, n, ni], 'holder', false)), fps([z, o, n, ni]));

  const a = named('A', 10, 'Beta');
  const b = named('B', 20, '');
  const c = named('C', 30, 'alfa');
  assert.deepEqual(fps(sortRows([b, a, c], 'client', true)), fps([c, a, b]));
  assert.deepEqual(fps(sortRows([b, a, c], 'client', false)), fps([b, a, c]));

  // Equal keys: expiry ascending whatever the direction; then the list's order.
  const late = named('IGUAL', 200);
  const early = named('igual', 100);
  const same1 = named('IGUAL', 100);
  assert.deepEqual(fps(sortRows([late, early, same1], 'holder', true)), fps([early, same1, late]));
  assert.deepEqual(fps(sortRows([late, early, same1], 'holder', false)), fps([early, same1, late]));

  // Numbers compare as numbers; rows without data come last in the expiry column.
  const none = row({ info: null });
  const t9 = named('X', 9);
  const t10 = named('X', 10);
  assert.deepEqual(fps(sortRows([none, t10, t9], 'not_after', true)), fps([t9, t10, none]));
  assert.deepEqual(fps(sortRows([none, t10, t9], 'not_after', false)), fps([none, t10, t9]));

  // A copy: the input keeps its order.
  const input = [z, o];
  sortRows(input, 'holder', true);
  assert.deepEqual(fps(input), fps([z, o]));

  assert.deepEqual(nextSort({ column: 'not_after', ascending: true }, 'not_after'), {
    column: 'not_after',
    ascending: false,
  });
  assert.deepEqual(nextSort({ column: 'not_after', ascending: false }, 'holder'), {
    column: 'holder',
    ascending: true,
  });
});

test('the filters keep the sorted order: filtering sorted rows is sorting filtered rows', () => {
  const holders = ['GARCÍA', 'garcia', 'MARTÍNEZ', 'MARTIN', 'ÑÚÑEZ', 'NUÑO', 'ZAPATA', 'ALONSO'];
  const rows = Array.from({ length: 40 }, (_, i) =>
    row({
      info: {
        holder: holders[(i * 5) % 8],
        not_after_ts: 1_800_000_000 + ((i * 7) % 6) * 86400,
        kind: i % 9 ? 'persona-fisica' : 'representante',
      },
      meta: { client: ['Beta', '', 'alfa', 'Ñandú'][i % 4], owner: ['Marta', ''][i % 2] },
    }),
  );
  const dup = duplicateMap(rows);
  const filterCases = [
    { search: 'mart' },
    { search: 'garcia' },
    { client: NO_CLIENT },
    { owner: 'Marta', kind: 'persona-fisica' },
    { search: 'n', client: 'Beta' },
  ];
  for (const column of ['holder', 'not_after', 'client', 'owner', 'kind']) {
    for (const ascending of [true, false]) {
      for (const f of filterCases) {
        assert.deepEqual(
          fps(filterRows(sortRows(rows, column, ascending), f, defaultSettings, dup)),
          fps(sortRows(filterRows(rows, f, defaultSettings, dup), column, ascending)),
          `${column} ${ascending} ${JSON.stringify(f)}`,
        );
      }
    }
  }
});

test('client and owner names, and the groups by client', () => {
  const rows = [
    row({ meta: { client: 'Ñandú SL', owner: 'marta' } }),
    row({ meta: { client: 'Alfa', owner: 'Marta' } }),
    row({ meta: { client: '', owner: '' } }),
    row({ meta: { client: 'Zeta' } }),
    row({ meta: { client: 'Alfa' } }),
    row({ meta: undefined }),
    row({ meta: { client: 'nube' } }),
  ];
  assert.deepEqual(clientNames(rows), ['Alfa', 'nube', 'Ñandú SL', 'Zeta']);
  assert.deepEqual(ownerNames(rows), ['marta', 'Marta']);
  const groups = groupByClient(rows);
  assert.deepEqual(
    groups.map((g) => [g.client, fps(g.rows)]),
    [
      ['Alfa', fps([rows[1], rows[4]])],
      ['nube', fps([rows[6]])],
      ['Ñandú SL', fps([rows[0]])],
      ['Zeta', fps([rows[3]])],
      ['', fps([rows[2], rows[5]])],
    ],
  );
  assert.deepEqual(groupByClient([]), []);
});

test('expiring rows: on this computer, active, within warn_days, expired ones included', () => {
  const cases = [
    [{ days_left: 60 }, true],
    [{ days_left: 61 }, false],
    [{ days_left: -30 }, true],
    [{ days_left: null }, false],
    [{ days_left: 5, active: false }, false],
    [{ days_left: 5, on_this_machine: false }, false],
  ];
  for (const [over, expected] of cases)
    assert.equal(expiringRows([row(over)], S).length === 1, expected, JSON.stringify(over));
  assert.equal(expiringRows([row({ days_left: 70 })], { ...S, warn_days: 90 }).length, 1);
});

test('pending counts and the back-off after a refusal for registration', () => {
  const cases = [
    [undefined, 0],
    [{ items: [{ seen: false }, { seen: true }], notificaciones: 9 }, 1],
    [{ items: [], notificaciones: 2, comunicaciones: 1, archived: 5 }, 0],
    [{ items: [], notificaciones: 2, comunicaciones: 1, archived: 1 }, 2],
    [{ items: [], notificaciones: 2, comunicaciones: 1, archived: null }, 3],
    [{ items: null, notificaciones: 1, comunicaciones: 0 }, 1],
  ];
  for (const [dehu, n] of cases) assert.equal(pendingCount(row({ dehu })), n, JSON.stringify(dehu));

  const now = 1_800_000_000;
  const day = 86_400;
  const backoff = [
    ['DEHú ha rechazado la consulta (4103): no autorizado', now - 6 * day, true],
    ['DEHú ha rechazado la consulta (4103): no autorizado', now - 8 * day, false],
    ['el titular no está dado de alta 4102', now - 2 * day, true],
    ['DEHú ha rechazado la consulta (4101)', now - day, false],
    [null, now, false],
  ];
  for (const [error, checked_at, expected] of backoff) {
    assert.equal(altaBackoff(row({ dehu: { error, checked_at } }), now), expected, `${error} ${checked_at}`);
  }
  assert.equal(
    altaBackoff(row({ dehu: { error: '(4102)', checked_at: now - 7 * day } }), now),
    false,
    'exactly a week',
  );
  assert.equal(altaBackoff(row(), now), false);
});

test('selection: the header box over the visible rows, pruning after a reload, selected base rows', () => {
  const [a, b, c] = [row(), row(), row()];
  let sel = new Set();
  assert.equal(allVisibleSelected([], sel), false);
  sel = toggleAllVisible([a, b], sel);
  assert.deepEqual([...sel], [a.fingerprint, b.fingerprint]);
  assert.equal(allVisibleSelected([a, b], sel), true);
  sel = toggleOne(sel, c.fingerprint);
  sel = toggleAllVisible([a, b], sel);
  assert.deepEqual([...sel], [c.fingerprint]);
  sel = toggleOne(toggleOne(sel, a.fingerprint), c.fingerprint);
  assert.deepEqual([...sel], [a.fingerprint]);
  sel = toggleAllVisible([a, b], sel); // not all selected: adds every visible row
  assert.deepEqual([...sel].sort(), [a.fingerprint, b.fingerprint].sort());

  const pruned = pruneSelection(new Set([a.fingerprint, 'GONE']), [a, b]);
  assert.deepEqual([...pruned], [a.fingerprint]);
  const kept = new Set([a.fingerprint]);
  assert.equal(pruneSelection(kept, [a]), kept, 'unchanged selection is the same set');

  // Rows hidden by a filter stay selected and count: the base rows decide.
  assert.deepEqual(fps(selectedRows([a, b, c], new Set([c.fingerprint, a.fingerprint]))), fps([a, c]));
});

test('bulk actions: the rows each takes', () => {
  const watched = row({ meta: { dehu_enabled: true } });
  const plain = row();
  const noNif = row({ info: { kind: 'sello-empresa', nif: null, organization_id: 'B1' } });
  const inactive = row({ active: false });
  const machine = row({ writable: false, source: 'windows-machine' });
  const vaultOnly = row({ on_this_machine: false, in_vault: true, writable: false, meta: { dehu_enabled: true } });
  const rows = [watched, plain, noNif, inactive, machine, vaultOnly];
  const takes = Object.fromEntries(bulkActions.map((a) => [a.id, fps(rows.filter(a.takes))]));
  assert.deepEqual(Object.keys(takes), ['upload', 'install', 'watch', 'unwatch', 'check', 'activate', 'deactivate']);
  assert.deepEqual(takes, {
    upload: fps([watched, plain, noNif, inactive, machine]),
    install: fps([vaultOnly]),
    watch: fps([plain, inactive, machine, vaultOnly]),
    unwatch: fps([watched]),
    check: fps([watched]),
    activate: fps([inactive]),
    deactivate: fps([watched, plain, noNif]),
  });
  assert.deepEqual(
    bulkActions.filter((a) => a.vaultOnly).map((a) => a.id),
    ['upload', 'install'],
  );
  assert.deepEqual(fps(removableRows(rows)), fps([watched, plain, noNif, inactive, vaultOnly]));
  assert.equal(isWatched(vaultOnly), false, 'not on this computer: not watched');
});

test('bulk actions: what each sends for one row, and a check status with an error fails', async () => {
  const calls = [];
  const api = new Proxy(
    {},
    {
      get:
        (_, name) =>
        async (...args) => {
          calls.push([name, ...args]);
          if (name === 'dehuCheck') return args[0][0] === 'BAD' ? [{ error: 'sin conexión' }] : [{ error: null }];
          return null;
        },
    },
  );
  const r = { fingerprint: 'AB' };
  for (const a of bulkActions) await a.run(r, api);
  assert.deepEqual(calls, [
    ['vaultUpload', 'AB'],
    ['vaultInstall', 'AB'],
    ['metaSetDehu', ['AB'], true],
    ['metaSetDehu', ['AB'], false],
    ['dehuCheck', ['AB'], false],
    ['storeSetActive', 'AB', true],
    ['storeSetActive', 'AB', false],
  ]);
  const check = bulkActions.find((a) => a.id === 'check');
  await assert.rejects(check.run({ fingerprint: 'BAD' }, api), (e) => e === 'Error: sin conexión');
});

test('the bulk runner: one row at a time, failures listed, reload, message, dismissal', async () => {
  const seen = [];
  let reloads = 0;
  let message = '';
  const runner = createBulkRunner({
    reload: async () => {
      reloads += 1;
    },
    onMessage: (m) => (message = m),
    onChange: (run) => seen.push(run && { ...run }),
  });
  const rows = [
    row({ meta: { alias: 'Uno' } }),
    row({ info: { holder: 'DOS' } }),
    row({ info: null, display_name: 'Tres' }),
  ];
  let running = 0;
  let overlap = false;
  const action = async (r) => {
    running += 1;
    if (running > 1) overlap = true;
    await new Promise((res) => setTimeout(res, 5));
    running -= 1;
    if (r === rows[1]) throw 'el almacén no responde';
  };
  await runner.run('Activados', rows, action);
  assert.equal(overlap, false, 'never side by side');
  assert.deepEqual(
    seen.map((s) => s && [s.done, s.total, s.running]),
    [
      [0, 3, true],
      [1, 3, true],
      [2, 3, true],
      [3, 3, true],
      [3, 3, false],
    ],
  );
  assert.deepEqual(seen.at(-1).failures, ['DOS: el almacén no responde']);
  assert.equal(reloads, 1);
  assert.equal(message, '', 'with failures no message');

  // While shown, another run does nothing.
  await runner.run('Desactivados', rows, action);
  assert.equal(reloads, 1);
  runner.dismiss();
  assert.equal(seen.at(-1), null);

  // Without failures the line goes and the message tells the total.
  await runner.run('Vigilados en DEHú', rows.slice(0, 1), async () => {});
  assert.equal(seen.at(-1), null);
  assert.equal(message, 'Vigilados en DEHú: 1 certificado.');
  assert.equal(reloads, 2);

  // No rows: nothing at all.
  const before = seen.length;
  await runner.run('Activados', [], action);
  assert.equal(seen.length, before);
  assert.equal(reloads, 2);
});

test('client pseudo-rows and how the list rules treat them', () => {
  const client = {
    key: 'NIF:B12345678',
    nif: 'B12345678',
    nombre: 'Talleres Sur SL',
    entidad: true,
    enabled: true,
    dehu: {
      fingerprint: 'NIF:B12345678',
      error: null,
      checked_at: 1,
      notificaciones: 2,
      comunicaciones: 1,
      items: [],
      archived: 0,
    },
  };
  const r = clientToCertRow(client);
  const expected = {
    fingerprint: 'NIF:B12345678',
    display_name: 'Talleres Sur SL',
    der_base64: '',
    has_private_key: false,
    active: true,
    source: 'vault',
    writable: false,
    days_left: null,
    parse_error: null,
    on_this_machine: true,
    in_vault: false,
    dehu: client.dehu,
  };
  for (const [k, v] of Object.entries(expected)) assert.deepEqual(r[k], v, k);
  assert.deepEqual(r.info, {
    holder: 'Talleres Sur SL',
    nif: 'B12345678',
    fingerprint: 'NIF:B12345678',
    organization_id: 'B12345678',
    given_name: null,
    surname: null,
    organization: null,
    kind: 'persona-fisica',
    provider: 'otro',
    issuer_cn: '',
    serial: '',
    not_before: '',
    not_after: '',
    not_after_ts: 0,
    can_sign: false,
  });
  assert.deepEqual(r.meta, {
    fingerprint: 'NIF:B12345678',
    alias: '',
    issued_by: '',
    owner: '',
    notes: '',
    tags: [],
    updated_at: 0,
    updated_by: '',
    client: 'sin certificado en la app',
    dehu_enabled: true,
  });
  const person = clientToCertRow({ ...client, entidad: false, enabled: false, dehu: undefined });
  assert.equal(person.info.organization_id, null);
  assert.equal(person.meta.dehu_enabled, false);
  assert.equal(person.dehu, null);

  assert.equal(isWatched(r), true);
  assert.equal(isWatched(person), false);
  assert.equal(pendingCount(r), 3);
  assert.equal(holderKey(r), 'pf:B12345678');
  assert.equal(sortKey(r, 'not_after'), 0);
  assert.equal(duplicateMap([r, clientToCertRow(client)]).size, 0, 'no day count: never a duplicate');
  assert.equal(altaBackoff(clientToCertRow({ ...client, dehu: { error: '(4102)', checked_at: 100 } }), 200), true);
});
