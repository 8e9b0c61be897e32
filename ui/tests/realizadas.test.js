import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEHU_WINDOW_S,
  holderName,
  watchedHolders,
  mergeReplies,
  listEntries,
  inDehuWindow,
  missingEntries,
  lastSearch,
  itemsFound,
  failedSearches,
  holderChoices,
  sharedByLabel,
  estadoLabel,
  entryAction,
  groupByHolder,
  downloadOrder,
  runInTurn,
  chooseDocsFolder,
  hasDocsFolder,
  dayDate,
  downloadErrorTone,
} from '../src/lib/realizadas.js';
import { clientToCertRow } from '../src/lib/cert-rows.js';

process.env.TZ = process.env.TZ || 'Europe/Madrid';

const NOW = 1_800_000_000;

function cert(
  fingerprint,
  {
    nif = '12345678Z',
    watched = true,
    here = true,
    alias = '',
    holder = 'GARCIA ANA',
    kind = 'persona-fisica',
    organization = null,
  } = {},
) {
  return {
    fingerprint,
    display_name: `CN ${holder}`,
    on_this_machine: here,
    info: { nif, holder, kind, organization },
    meta: { alias, dehu_enabled: watched },
  };
}

function row(identificador, ts, extra = {}) {
  const { tipo = 'notificacion', estado = 'ACEPTADA', ...local } = extra;
  return {
    item: {
      identificador,
      tipo,
      estado,
      emisor: 'AEAT',
      concepto: `Asunto ${identificador}`,
      receptor: '',
      puesta_disposicion_ts: ts,
    },
    file_path: '',
    downloaded_at: null,
    download_error: null,
    shared_by: null,
    shared_at: null,
    ...local,
  };
}

const reply = (fingerprint, items, extra = {}) => ({
  fingerprint,
  checked_at: NOW - 100,
  error: null,
  items,
  ...extra,
});

test('holder names: organisation for representatives and seals, else alias, holder, display name', () => {
  const cases = [
    [cert('A', { kind: 'representante', organization: 'ACME SL', alias: 'Ana' }), 'ACME SL'],
    [cert('A', { kind: 'sello-empresa', organization: '', alias: 'Sello' }), 'Sello'],
    [cert('A', { kind: 'persona-fisica', organization: 'ACME SL', alias: 'Ana' }), 'Ana'],
    [cert('A', { alias: '' }), 'GARCIA ANA'],
    [cert('A', { alias: '', holder: '' }), 'CN '],
  ];
  for (const [r, want] of cases) assert.equal(holderName(r), want);
});

test('watched holders: on this machine, with a NIF, marked for DEHú; clients included', () => {
  const client = clientToCertRow({
    key: 'NIF:B12345678',
    nif: 'B12345678',
    nombre: 'Cliente SL',
    entidad: true,
    enabled: true,
    dehu: null,
  });
  const rows = [
    cert('A'),
    cert('B', { watched: false }),
    cert('C', { nif: '' }),
    cert('D', { here: false }),
    client,
    cert('E'),
  ];
  assert.deepEqual(
    watchedHolders(rows).map((r) => r.fingerprint),
    ['A', 'NIF:B12345678', 'E'],
  );
});

test('merge: kept replies with the exact fingerprint of a new one are replaced, new ones go last', () => {
  const kept = [reply('AA', []), reply('BB', []), reply('cc', [])];
  const merged = mergeReplies(kept, [reply('BB', [row('1', NOW)]), reply('CC', [])]);
  assert.deepEqual(
    merged.map((r) => [r.fingerprint, r.items.length]),
    [
      ['AA', 0],
      ['cc', 0],
      ['BB', 1],
      ['CC', 0],
    ],
  );
  assert.deepEqual(mergeReplies([], []), []);
});

test('list: only watched holders (case ignored), selection, filters, newest first and stable', () => {
  const holders = [cert('AA'), cert('BB')];
  const replies = [
    reply('aa', [row('a1', NOW - 50), row('a2', NOW - 10, { tipo: 'comunicacion', estado: 'LEIDA' })]),
    reply('ZZ', [row('z1', NOW)]), // no longer watched: listed nowhere
    reply('BB', [row('b1', NOW - 50, { file_path: '/d/b1.pdf' }), row('b2', NOW - 99)]),
  ];
  const ids = (list) => list.map((e) => e.row.item.identificador);
  assert.deepEqual(ids(listEntries(replies, holders)), ['a2', 'a1', 'b1', 'b2']);
  assert.equal(listEntries(replies, holders)[0].fingerprint, 'AA', 'the holder’s own fingerprint');
  // Two replies whose fingerprints differ only in case both reach the holder, each line with its own key.
  const twice = listEntries([reply('aa', [row('x', 1)]), reply('AA', [row('x', 1)])], holders);
  assert.equal(new Set(twice.map((e) => e.key)).size, 2);
  assert.deepEqual(ids(listEntries(replies, holders, 'BB')), ['b1', 'b2']);
  assert.deepEqual(ids(listEntries(replies, holders, '', 'notificaciones')), ['a1', 'b1', 'b2']);
  assert.deepEqual(ids(listEntries(replies, holders, '', 'comunicaciones')), ['a2']);
  assert.deepEqual(ids(listEntries(replies, holders, '', 'sin-descargar')), ['a2', 'a1', 'b2']);
  assert.equal(itemsFound(replies), 5, 'the reply of an unwatched holder still counts');
  assert.deepEqual(
    holderChoices(holders, replies).map((c) => c.label),
    ['Todos (5)', 'GARCIA ANA (2)', 'GARCIA ANA (2)'],
  );
  assert.deepEqual(
    holderChoices([cert('AA'), cert('QQ', { alias: 'Quique' })], [reply('AA', [])]).map((c) => [c.value, c.label]),
    [
      ['', 'Todos (0)'],
      ['AA', 'GARCIA ANA (0)'],
      ['QQ', 'Quique (—)'],
    ],
  );
});

test('the service window is strict: exactly 29 days ago is outside', () => {
  const e = (ts) => ({ row: row('x', ts) });
  assert.equal(inDehuWindow(e(NOW - DEHU_WINDOW_S), NOW), false);
  assert.equal(inDehuWindow(e(NOW - DEHU_WINDOW_S + 1), NOW), true);
});

test('missing documents: the documents page skips other PCs and the window, the opened page does not', () => {
  const holders = [cert('AA')];
  const replies = [
    reply('AA', [
      row('fresh', NOW - 10),
      row('saved', NOW - 10, { file_path: '/d/s.pdf' }),
      row('failed', NOW - 10, { download_error: 'DEHú no lo sirve' }),
      row('other-pc', NOW - 10, { shared_by: 'luis@pc2', shared_at: NOW - 5 }),
      row('other-anon', NOW - 10, { shared_by: '' }),
      row('old', NOW - DEHU_WINDOW_S),
    ]),
  ];
  const entries = listEntries(replies, holders);
  const ids = (list) => list.map((e) => e.row.item.identificador).sort();
  assert.deepEqual(ids(missingEntries(entries, 'documentos', NOW)), ['fresh']);
  assert.deepEqual(ids(missingEntries(entries, 'abiertas', NOW)), ['fresh', 'old', 'other-anon', 'other-pc']);
  // "Sin descargar" looks only at the file.
  assert.deepEqual(ids(listEntries(replies, holders, '', 'sin-descargar')), [
    'failed',
    'fresh',
    'old',
    'other-anon',
    'other-pc',
  ]);
});

test('last search, failed searches of watched holders only', () => {
  const holders = [cert('AA', { alias: 'Ana' })];
  const replies = [
    reply('aa', [], { checked_at: 100, error: 'DEHú ha rechazado la consulta (4102)' }),
    reply('ZZ', [], { checked_at: 300, error: 'no vigilado' }),
    reply('AA2', [], { checked_at: 200, error: '' }),
  ];
  assert.equal(lastSearch(replies), 300);
  assert.equal(lastSearch([]), 0);
  assert.deepEqual(failedSearches(replies, holders), [
    { fingerprint: 'aa', name: 'Ana', error: 'DEHú ha rechazado la consulta (4102)' },
  ]);
});

test('shared-by labels and state labels', () => {
  const cases = [
    ['luis@pc-oficina', 'luis (pc-oficina)'],
    ['a@b@c', 'a (b@c)'],
    ['sinarroba', 'sinarroba'],
    ['', 'otro equipo'],
    [null, 'otro equipo'],
    [undefined, 'otro equipo'],
  ];
  for (const [id, want] of cases) assert.equal(sharedByLabel(id), want, String(id));
  assert.equal(estadoLabel('REALIZADA_TEU'), 'Publicada en el TEU');
  assert.equal(estadoLabel('LEIDA'), 'Leída');
  assert.equal(estadoLabel('ANULADA'), 'ANULADA');
});

test('action cell of the documents page, first matching case', () => {
  const inside = NOW - 10;
  const outside = NOW - DEHU_WINDOW_S;
  const act = (r) => entryAction({ row: r }, 'documentos', NOW);
  const sharedDate = dayDate(NOW - 86400);
  const cases = [
    [row('x', inside, { file_path: '/d/x.pdf' }), { kind: 'saved', redownload: true, receipt: true }],
    [
      row('x', inside, { file_path: '/d/x.pdf', estado: 'RECHAZADA' }),
      { kind: 'saved', redownload: true, receipt: false },
    ],
    [
      row('x', inside, { file_path: '/d/x.pdf', tipo: 'comunicacion' }),
      { kind: 'saved', redownload: true, receipt: false },
    ],
    [row('x', outside, { file_path: '/d/x.pdf' }), { kind: 'saved', redownload: false, receipt: false }],
    [
      row('x', inside, { shared_by: 'luis@pc2', shared_at: NOW - 86400 }),
      { kind: 'shared', label: `Descargado por luis (pc2) el ${sharedDate}`, redownload: true },
    ],
    [
      row('x', outside, { shared_by: '', shared_at: null }),
      { kind: 'shared', label: 'Descargado por otro equipo', redownload: false },
    ],
    [row('x', inside), { kind: 'download', retry: false }],
    [row('x', inside, { download_error: 'no' }), { kind: 'download', retry: true }],
    [row('x', outside), { kind: 'outside' }],
  ];
  for (const [r, want] of cases) assert.deepEqual(act(r), want, JSON.stringify(r));
});

test('action cell of the opened page: open buttons or a download, nothing else', () => {
  const act = (r) => entryAction({ row: r }, 'abiertas', NOW);
  assert.deepEqual(act(row('x', NOW - DEHU_WINDOW_S * 2, { file_path: '/d/x.pdf' })), {
    kind: 'saved',
    redownload: false,
    receipt: false,
  });
  assert.deepEqual(act(row('x', NOW - DEHU_WINDOW_S * 2, { shared_by: 'luis@pc2' })), {
    kind: 'download',
    retry: false,
  });
  assert.deepEqual(act(row('x', NOW, { download_error: 'no' })), { kind: 'download', retry: true });
});

test('downloads grouped by holder: holders by first entry, items in list order', () => {
  const e = (fingerprint, id) => ({ fingerprint, row: row(id, NOW) });
  const list = [e('A', '1'), e('B', '2'), e('A', '3'), e('C', '4'), e('B', '5')];
  assert.deepEqual(groupByHolder(list), [
    { fingerprint: 'A', identificadores: ['1', '3'] },
    { fingerprint: 'B', identificadores: ['2', '5'] },
    { fingerprint: 'C', identificadores: ['4'] },
  ]);
  assert.deepEqual(downloadOrder(list), [
    ['A', '1'],
    ['A', '3'],
    ['B', '2'],
    ['B', '5'],
    ['C', '4'],
  ]);
  assert.deepEqual(downloadOrder([]), []);
});

test('a run in turn: strictly one after another, a failure shown and the run goes on', async () => {
  const log = [];
  let running = 0;
  await runInTurn(['a', 'b', 'c'], {
    step: async (x) => {
      running += 1;
      assert.equal(running, 1, 'never two at once');
      await new Promise((r) => setTimeout(r, 1));
      running -= 1;
      if (x === 'b') throw 'DEHú no responde';
      return x.toUpperCase();
    },
    onResult: (v) => log.push(`ok ${v}`),
    onError: (e) => log.push(`error ${e}`),
    onProgress: (p) => log.push(`${p.done}/${p.total}`),
  });
  assert.deepEqual(log, ['0/3', 'ok A', '1/3', 'error DEHú no responde', '2/3', 'ok C', '3/3']);
});

test('documents folder: cancelled picker or no settings change nothing; a choice is stored whole', async () => {
  const settings = { warn_days: 60, dehu_docs_dir: '', dehu_auto_download: false };
  const saved = [];
  const save = async (s) => {
    saved.push(s);
    return { ...s, stored: true };
  };
  assert.deepEqual(await chooseDocsFolder(null, async () => '/x', save), { chosen: false, settings: null });
  assert.deepEqual(await chooseDocsFolder(settings, async () => null, save), { chosen: false, settings });
  assert.equal(saved.length, 0);
  const r = await chooseDocsFolder(settings, async () => '/home/u/Documentos DEHú', save);
  assert.equal(r.chosen, true);
  assert.deepEqual(saved, [{ warn_days: 60, dehu_docs_dir: '/home/u/Documentos DEHú', dehu_auto_download: false }]);
  assert.equal(r.settings.stored, true);
  await assert.rejects(
    chooseDocsFolder(
      settings,
      async () => '/y',
      async () => Promise.reject('base de datos: lleno'),
    ),
    (e) => e === 'base de datos: lleno',
  );
  assert.equal(hasDocsFolder({ dehu_docs_dir: '   ' }), false);
  assert.equal(hasDocsFolder({ dehu_docs_dir: ' /d ' }), true);
  assert.equal(hasDocsFolder(null), false);
});

test('dates and the tone of a download error', () => {
  assert.equal(dayDate(Date.UTC(2026, 2, 5, 12) / 1000), '05/03/2026');
  assert.equal(downloadErrorTone(row('x', 0, { download_error: 'no', file_path: '/d/x' })), 'amber');
  assert.equal(downloadErrorTone(row('x', 0, { download_error: 'no' })), 'red');
  assert.equal(downloadErrorTone(row('x', 0)), '');
});
