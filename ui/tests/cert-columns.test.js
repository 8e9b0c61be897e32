// The certificates table's columns by the width it has: the holder's column
// stays the widest, the columns that matter least give way first (with the
// panel open too, by the width it leaves), the others grow to hold their
// texts on one line while the holder keeps its room, and a column no row has
// a text for is not offered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  cellSamples,
  chooseColumns,
  columnWidths,
  COLUMN_REM,
  emptyColumns,
  panelRem,
  SAMPLES_PER_COLUMN,
  textWidths,
  widestOf,
  widthWithPanel,
  TABLE_COLUMNS,
} from '../src/lib/cert-columns.js';

const ALL = TABLE_COLUMNS;

test('the columns kept at each width, in table order, the least needed gone first', () => {
  // Inner widths of the table in rem (16 px), as the window's widths leave them
  // beside the side bar and the page's margins.
  const cases = [
    { widthRem: 101.4, want: ALL }, // 1920 px
    {
      widthRem: 68.9, // 1400 px
      want: ['holder', 'nif', 'kind', 'not_after', 'dehu', 'client', 'owner', 'active'],
    },
    {
      widthRem: 66.8, // 1366 px
      want: ['holder', 'nif', 'kind', 'not_after', 'dehu', 'client', 'owner', 'active'],
    },
    { widthRem: 61.4, want: ['holder', 'nif', 'kind', 'not_after', 'dehu', 'client', 'active'] }, // 1280 px
    { widthRem: 41.4, want: ['holder', 'nif', 'not_after', 'dehu', 'active'] }, // 960 px
    { widthRem: 30, want: ['holder', 'nif', 'not_after'] },
    { widthRem: 12, want: ['holder', 'not_after'] }, // never less than these two
  ];
  for (const { widthRem, want } of cases) assert.deepEqual(chooseColumns(ALL, { widthRem }), want, `${widthRem} rem`);
});

test('the holder keeps at least 14 rem and a quarter of the table while anything can give way', () => {
  const rem = { select: 1.75, nif: 5.25, kind: 7.5, provider: 6, not_after: 6.5, dehu: 7.5 };
  rem.client = 7;
  rem.owner = 6.75;
  rem.source = 5;
  rem.active = 5.5;
  for (let widthRem = 20; widthRem <= 160; widthRem += 0.5) {
    const shown = chooseColumns(ALL, { widthRem });
    const holder = widthRem - rem.select - shown.filter((c) => c !== 'holder').reduce((s, c) => s + rem[c], 0);
    const others = shown.filter((c) => c !== 'holder');
    if (others.length > 1) assert.ok(holder >= Math.max(14, widthRem / 4), `${widthRem} rem: holder ${holder}`);
    assert.ok(others.every((c) => rem[c] < holder) || others.length === 1, `${widthRem} rem: the holder widest`);
  }
});

test('with the panel open the width it leaves chooses the columns, not a fixed set', () => {
  // The table beside the panel at 1920 px (74.4 rem): all but the least needed.
  assert.deepEqual(chooseColumns(ALL, { widthRem: 74.4 }), [
    'holder',
    'nif',
    'kind',
    'provider',
    'not_after',
    'dehu',
    'client',
    'owner',
    'active',
  ]);
  assert.deepEqual(chooseColumns(ALL, { widthRem: 38 }), ['holder', 'nif', 'not_after', 'dehu']);
  assert.deepEqual(chooseColumns(ALL, { widthRem: 20.4 }), ['holder', 'not_after']);
});

// The one-line widths measured at 1920 px in the page's font (rem, padding included).
const ONE_LINE = {
  nif: 4.8,
  kind: 12.05,
  provider: 6.62,
  not_after: 15.6,
  dehu: 8.07,
  client: 21.8,
  owner: 9.95,
  source: 14.36,
  active: 9.45,
};
// Each column's one text of that width, as textWidths gives them.
const texts = (oneLine) => Object.fromEntries(Object.entries(oneLine).map(([c, w]) => [c, [w]]));
const holderOf = (widthRem, widths) =>
  widthRem - COLUMN_REM.select - Object.values(widths).reduce((sum, w) => sum + w, 0);

test('the columns grow to hold their texts on one line, the labels first, while the holder keeps its room', () => {
  const cases = [
    {
      widthRem: 101.4, // 1920 px: every label on one line, then the owner; the expiry, whole or not at all, not
      grown: ['kind', 'provider', 'dehu', 'owner', 'source', 'active'],
    },
    { widthRem: 66.8, grown: ['dehu', 'active'] }, // 1366 px
    { widthRem: 41.4, grown: ['dehu'] }, // 960 px
  ];
  for (const { widthRem, grown } of cases) {
    const shown = chooseColumns(ALL, { widthRem });
    const widths = columnWidths(shown, { widthRem, textRem: texts(ONE_LINE) });
    assert.deepEqual(
      Object.keys(widths).filter((c) => widths[c] > COLUMN_REM[c]),
      grown.filter((c) => shown.includes(c)),
      `${widthRem} rem: the columns grown`,
    );
    for (const c of Object.keys(widths)) {
      assert.ok(widths[c] >= COLUMN_REM[c], `${widthRem} rem: ${c} keeps its least width`);
      if (widths[c] > COLUMN_REM[c]) assert.equal(widths[c], ONE_LINE[c], `${widthRem} rem: ${c} on one line`);
    }
    const holder = holderOf(widthRem, widths);
    assert.ok(holder >= Math.max(14, widthRem / 5) - 1e-9, `${widthRem} rem: the holder keeps ${holder} rem`);
    assert.ok(
      Object.values(widths).every((w) => w < holder),
      `${widthRem} rem: the holder widest`,
    );
  }
});

// The expiry's texts measured at 1920 px (rem, padding included): its heading,
// a date with «caducado hace 20 d», with «caducado hace 2 d», with «150 d».
const EXPIRY_TEXTS = [5.08, 15.6, 15.08, 9.59];

test('short of room for its longest texts the expiry grows to the widest the room holds, before the ellipsis columns', () => {
  const cases = [
    // 1920 px: the labels on one line, then the date and a pill of days beside it; the owner no more.
    { widthRem: 101.4, expiry: 9.59, grown: ['kind', 'provider', 'not_after', 'dehu', 'source', 'active'] },
    { widthRem: 114, expiry: 15.6, grown: ['kind', 'provider', 'not_after', 'dehu', 'owner', 'source', 'active'] },
    { widthRem: 66.8, expiry: COLUMN_REM.not_after, grown: ['dehu', 'active'] }, // 1366 px
    { widthRem: 41.4, expiry: COLUMN_REM.not_after, grown: ['dehu'] }, // 960 px
  ];
  for (const { widthRem, expiry, grown } of cases) {
    const shown = chooseColumns(ALL, { widthRem });
    const widths = columnWidths(shown, { widthRem, textRem: { ...texts(ONE_LINE), not_after: EXPIRY_TEXTS } });
    assert.deepEqual(
      Object.keys(widths).filter((c) => widths[c] > COLUMN_REM[c]),
      grown,
      `${widthRem} rem: the columns grown`,
    );
    assert.equal(widths.not_after, expiry, `${widthRem} rem: the expiry`);
    const holder = holderOf(widthRem, widths);
    assert.ok(holder >= Math.max(14, widthRem / 5) - 1e-9, `${widthRem} rem: the holder keeps ${holder} rem`);
    assert.ok(
      Object.values(widths).every((w) => w < holder),
      `${widthRem} rem: the holder widest`,
    );
  }
  // Short of room, the labels keep their least width; the expiry grows to a text the holder's room holds.
  assert.deepEqual(
    columnWidths(['holder', 'not_after', 'source'], {
      widthRem: 31.25,
      textRem: { not_after: [15.6, 9.59], source: [14.36, 9] },
    }),
    { not_after: 9.59, source: COLUMN_REM.source },
  );
});

test('a column no wider than its texts need, never past the holder, and its least width without measures', () => {
  // Texts shorter than the least width: the least width.
  assert.deepEqual(
    columnWidths(['holder', 'nif', 'active'], { widthRem: 100, textRem: texts({ nif: 3, active: 4 }) }),
    {
      nif: COLUMN_REM.nif,
      active: COLUMN_REM.active,
    },
  );
  // A text wider than the holder's room grows only to below it.
  const wide = columnWidths(['holder', 'owner'], { widthRem: 100, textRem: texts({ owner: 60 }) });
  assert.ok(wide.owner < holderOf(100, wide), `owner ${wide.owner}, holder ${holderOf(100, wide)}`);
  // Unknown width or no measures: the least widths.
  assert.deepEqual(columnWidths(['holder', 'source'], { widthRem: null, textRem: texts({ source: 14 }) }), {
    source: COLUMN_REM.source,
  });
  assert.deepEqual(columnWidths(['holder', 'source'], { widthRem: 100 }), { source: COLUMN_REM.source });
  // A growth that does not fit leaves the column as it was and serves the next.
  const tight = columnWidths(['holder', 'source', 'active'], {
    widthRem: 14 + COLUMN_REM.select + COLUMN_REM.source + COLUMN_REM.active + 5,
    textRem: texts({ source: 14.36, active: 9.45 }),
  });
  assert.deepEqual(tight, { source: COLUMN_REM.source, active: 9.45 });
});

test('what is measured: each column’s heading and distinct cell texts, the longest ones, with the classes they are drawn with', () => {
  const row = (fields) => ({
    fingerprint: 'F',
    on_this_machine: true,
    in_vault: false,
    active: true,
    source: 'windows-user',
    days_left: 30,
    info: { kind: 'persona-fisica', provider: 'fnmt', nif: '10000001G', not_after: '2027-01-16T00:00:00Z' },
    meta: null,
    dehu: null,
    ...fields,
  });
  const rows = [
    row({}),
    row({ in_vault: true }),
    row({ on_this_machine: false, in_vault: true, source: 'vault' }),
    row({ info: null, display_name: 'roto', parse_error: 'ilegible' }),
    ...Array.from({ length: 20 }, (_, i) => row({ meta: { owner: 'x'.repeat(i + 1) } })),
  ];
  const settings = { warn_days: 60, alert_days: 30, critical_days: 15 };
  const samples = cellSamples(rows, ['holder', 'nif', 'not_after', 'owner', 'source', 'active'], {
    settings,
    headings: { nif: 'NIF', source: 'Origen', active: 'Estado', owner: 'Responsable', not_after: 'Caduca' },
    headMark: ' ▼',
  });
  const of = (column) => samples.filter((s) => s.column === column && !s.head).map((s) => s.pieces);
  assert.deepEqual(of('holder'), []);
  assert.deepEqual(
    samples.filter((s) => s.head).map((s) => s.pieces[0].text),
    ['NIF ▼', 'Caduca ▼', 'Responsable ▼', 'Origen ▼', 'Estado ▼'],
  );
  assert.deepEqual(of('nif'), [[{ text: '10000001G', cls: 'mono' }]]);
  assert.deepEqual(of('source'), [
    [{ text: 'Windows (usuario) · en bóveda', cls: '' }],
    [{ text: 'Windows (usuario)', cls: '' }],
    [{ text: 'Bóveda', cls: '' }],
  ]);
  assert.deepEqual(of('active'), [[{ text: 'No instalado aquí', cls: 'not-here' }], [{ text: 'Activo', cls: '' }]]);
  const expiry = of('not_after');
  assert.equal(expiry.length, 1);
  assert.equal(expiry[0].length, 2);
  assert.match(expiry[0][1].cls, /^pill level-/);
  // Of twenty owners the longest, no more than the bound.
  const owners = of('owner');
  assert.equal(owners.length, SAMPLES_PER_COLUMN);
  assert.deepEqual(
    owners.map((p) => p[0].text.length),
    Array.from({ length: SAMPLES_PER_COLUMN }, (_, i) => 20 - i),
  );
  // The keys tell the samples apart.
  assert.equal(new Set(samples.map((s) => s.key)).size, samples.length);
  // Of many certificates expired, the expiry's samples keep a pill of days
  // too, the width the column may grow to when the longest do not fit.
  const expired = Array.from({ length: 12 }, (_, i) =>
    row({ days_left: -(i + 10), info: { ...row({}).info, not_after: `2026-0${(i % 9) + 1}-1${i % 10}T00:00:00Z` } }),
  );
  const pills = cellSamples([...expired, row({ days_left: 120 }), row({ days_left: 0 })], ['not_after'], { settings })
    .filter((s) => !s.head)
    .map((s) => s.pieces[1].text);
  assert.equal(pills.length, SAMPLES_PER_COLUMN);
  assert.deepEqual(pills.slice(0, 3), ['caducado hace 10 d', 'caduca hoy', '120 d']);
});

test('what is measured of 2,000 certificates: each expiry day and count of days is made into its texts once', () => {
  const days = ['2027-01-16T00:00:00Z', '2028-03-01T00:00:00Z', '2031-01-01T00:00:00Z'];
  const rows = Array.from({ length: 2000 }, (_, i) => ({
    fingerprint: `F${i}`,
    on_this_machine: i < 40,
    in_vault: true,
    active: true,
    source: i < 40 ? 'windows-user' : 'vault',
    days_left: 30 + (i % 5),
    info: { kind: 'persona-fisica', provider: 'fnmt', nif: `${10000000 + i}G`, not_after: days[i % 3] },
    meta: null,
    dehu: null,
  }));
  const settings = { warn_days: 60, alert_days: 30, critical_days: 15 };
  // Every date text is drawn by a DateTimeFormat's `format`, read once a text.
  const proto = Intl.DateTimeFormat.prototype;
  const own = Object.getOwnPropertyDescriptor(proto, 'format');
  let made = 0;
  Object.defineProperty(proto, 'format', {
    ...own,
    get() {
      made += 1;
      return own.get.call(this);
    },
  });
  let samples;
  try {
    samples = cellSamples(rows, ['nif', 'not_after', 'source'], { settings });
  } finally {
    Object.defineProperty(proto, 'format', own);
  }
  assert.equal(made, days.length);
  const expiry = samples.filter((s) => s.column === 'not_after');
  // Three days by five counts of days: fifteen texts, of which the bound.
  assert.equal(expiry.length, SAMPLES_PER_COLUMN);
  assert.ok(expiry.every((s) => s.pieces.length === 2 && s.pieces[1].cls.startsWith('pill level-')));
  assert.equal(samples.filter((s) => s.column === 'nif').length, SAMPLES_PER_COLUMN);
});

test('the one-line widths: the widest of each column’s texts in rem, with the cell’s padding', () => {
  const widths = widestOf(
    textWidths(
      [
        { column: 'source', px: 160 },
        { column: 'source', px: 200 },
        { column: 'active', px: 0 },
        { column: 'kind', px: 96 },
      ],
      16,
    ),
  );
  assert.deepEqual(Object.keys(widths).sort(), ['kind', 'source']);
  assert.ok(Math.abs(widths.source - (12.5 + 0.8)) < 1e-9);
  assert.ok(Math.abs(widths.kind - (6 + 0.8)) < 1e-9);
  assert.deepEqual(widestOf(textWidths([{ column: 'kind', px: 96 }], 0)), {});
  // Each text's width too, for the columns that grow part of the way.
  assert.deepEqual(
    textWidths(
      [
        { column: 'not_after', px: 160 },
        { column: 'not_after', px: 96 },
      ],
      16,
    ),
    {
      not_after: [10 + 0.8, 6 + 0.8],
    },
  );
});

test('the columns offered stay out, and an unknown width draws every one offered', () => {
  const grouped = ALL.filter((c) => c !== 'client');
  assert.deepEqual(chooseColumns(grouped, { widthRem: 120 }), grouped);
  assert.deepEqual(chooseColumns(grouped), grouped);
  assert.deepEqual(chooseColumns(ALL, { widthRem: null }), ALL);
  assert.deepEqual(chooseColumns(ALL, { widthRem: 0 }), ALL);
  // Without the owner's column there is room for the maker's at 1400 px.
  assert.deepEqual(
    chooseColumns(
      ALL.filter((c) => c !== 'owner'),
      { widthRem: 68.9 },
    ),
    ['holder', 'nif', 'kind', 'provider', 'not_after', 'dehu', 'client', 'active'],
  );
});

test('the client and owner columns are offered only when some row has one', () => {
  const row = (meta) => ({ fingerprint: 'F', meta });
  assert.deepEqual(emptyColumns([]), ['client', 'owner']);
  assert.deepEqual(emptyColumns([row(null), row({ client: '  ', owner: '' })]), ['client', 'owner']);
  assert.deepEqual(emptyColumns([row(null), row({ client: 'Talleres Núñez', owner: '' })]), ['owner']);
  assert.deepEqual(emptyColumns([row({ owner: 'Juan' }), row({ client: 'X' })]), []);
});

test('opening or closing the panel changes the table’s width at once by the panel’s room', () => {
  // A 1920 px window is 120 rem: the panel 26 rem and its gap.
  assert.equal(panelRem(120), 27);
  assert.equal(panelRem(60), 21); // its least width
  assert.equal(widthWithPanel({ rem: 101.4, panelOpen: false }, true, 120), 101.4 - 27);
  assert.equal(widthWithPanel({ rem: 74.4, panelOpen: true }, false, 120), 74.4 + 27);
  assert.equal(widthWithPanel({ rem: 74.4, panelOpen: true }, true, 120), 74.4);
  assert.equal(widthWithPanel({ rem: null, panelOpen: false }, true, 120), null);
  assert.equal(widthWithPanel({ rem: 10, panelOpen: false }, true, 120), 10);
});
