// The certificates table's columns by the width it has: the holder's column
// stays the widest, the columns that matter least give way first, with the
// panel open only the main ones are offered, and a column no row has a text
// for is not offered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseColumns, emptyColumns, TABLE_COLUMNS } from '../src/lib/cert-columns.js';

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

test('with the panel open only the main columns, and fewer when narrow', () => {
  assert.deepEqual(chooseColumns(ALL, { widthRem: 74.4, panelOpen: true }), [
    'holder',
    'nif',
    'not_after',
    'dehu',
    'active',
  ]);
  assert.deepEqual(chooseColumns(ALL, { widthRem: 38, panelOpen: true }), ['holder', 'nif', 'not_after', 'dehu']);
  assert.deepEqual(chooseColumns(ALL, { widthRem: 20.4, panelOpen: true }), ['holder', 'not_after']);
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
