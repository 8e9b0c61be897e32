// Which columns the certificates table draws at the width it has, and how
// wide each is. Every column but the holder's has a least width (in rem), as
// wide as the longest word of its labels needs, so that its texts wrap between
// words only; the holder's column is kept the widest: when it would get less
// than HOLDER_MIN_REM, or less than HOLDER_SHARE of the table, the columns
// that matter least give way, one by one, in the order of GIVE_WAY (with the
// panel open too: the table is then narrower and keeps what its width leaves
// room for). What a column left out shows is in the row's panel. The holder
// and the expiry always stay.
//
// Of the room the holder does not need (HOLDER_MIN_REM, and HOLDER_GROW_SHARE
// of the table), a column gets what holds its texts on one line (their
// measured widths: `cellSamples` names what to measure), in
// the turns of GROW, the columns whose texts would wrap first and those that
// end in an ellipsis last; the holder's column takes the rest. The expiry's
// cell puts its pill under its date when the two do not fit beside each
// other, each row alone: short of room for its longest texts (the pill
// «caducado hace {n} d») it grows to the widest of its texts that the room
// holds, and those rows take one line.

import {
  dehuCell,
  expiryDate,
  expiryPill,
  kindLabel,
  nifCell,
  providerLabel,
  sourceText,
  stateText,
} from './cert-page.js';

/** The table's columns, in the order they are drawn. */
export const TABLE_COLUMNS = [
  'holder',
  'nif',
  'kind',
  'provider',
  'not_after',
  'dehu',
  'client',
  'owner',
  'source',
  'active',
];

/** The least widths, in rem; the box that ticks a row is `select`. */
export const COLUMN_REM = {
  select: 1.75,
  nif: 5.25, // «10000001G» in monospace
  kind: 7.5, // «(autenticación)», «Representante»
  provider: 6, // «Camerfirma»
  not_after: 6.5, // the date, and under it its pill («caduca hoy», «120 d»)
  dehu: 7.5, // «alta pendiente» (a button), «12 pendientes»
  client: 7,
  owner: 6.75, // its heading, «Responsable»
  source: 5, // «(usuario)», «bóveda»
  active: 5.5, // «instalado» in bold
};

/** The columns that give way, the first to go first. */
export const GIVE_WAY = ['source', 'provider', 'owner', 'kind', 'client', 'active', 'dehu', 'nif'];

/**
 * The columns that grow to hold their texts on one line, in turns: first the
 * labels, which wrap, then the expiry (its pill goes under its date), then
 * the texts that end in an ellipsis; within a turn the column that needs the
 * least first, so that as many as can get one line.
 */
export const GROW = [['active', 'source', 'kind', 'provider', 'dehu', 'nif'], ['not_after'], ['owner', 'client']];

/**
 * The columns that, short of room for all their texts on one line, grow to
 * the widest of them the room holds: a cell whose texts do not fit puts the
 * last under the first (the pill under its date), and the other rows keep one
 * line.
 */
export const GROW_PART = ['not_after'];

export const HOLDER_MIN_REM = 14;
export const HOLDER_SHARE = 0.25;
/** The share of the table the holder keeps while the other columns grow. */
export const HOLDER_GROW_SHARE = 0.2;
/** A column grows at most to the holder's room less this, so that the holder's stays the widest. */
export const GROW_BELOW_HOLDER_REM = 0.5;
/** What a cell adds to its texts' width: its padding on both sides, and a little for rounding. */
export const CELL_PADDING_REM = 0.8;
/** The most samples measured per column: its longest texts. */
export const SAMPLES_PER_COLUMN = 8;

/** @type {(widthRem: unknown) => widthRem is number} */
const knownWidth = (widthRem) => typeof widthRem === 'number' && Number.isFinite(widthRem) && widthRem > 0;
const holderNeed = (widthRem) => Math.max(HOLDER_MIN_REM, HOLDER_SHARE * widthRem);

/**
 * The columns to draw, in table order: of `candidates` (the columns the page
 * offers: without the client's when grouped by client, without a column no
 * row has a text for), those that leave the holder its room in a table of
 * `widthRem` (its inner width; null while unknown: every candidate).
 */
export function chooseColumns(candidates, { widthRem = null } = {}) {
  let shown = TABLE_COLUMNS.filter((c) => candidates.includes(c) || c === 'holder');
  if (!knownWidth(widthRem)) return shown;
  const need = holderNeed(widthRem);
  const holderRem = (list) =>
    widthRem - COLUMN_REM.select - list.reduce((sum, c) => sum + (c === 'holder' ? 0 : COLUMN_REM[c]), 0);
  for (const column of GIVE_WAY) {
    if (holderRem(shown) >= need) break;
    shown = shown.filter((c) => c !== column);
  }
  return shown;
}

/**
 * The widths in rem of the `shown` columns but the holder's (which takes what
 * they leave) in a table of `widthRem`: each column its least width, then, in
 * the turns of GROW while the holder keeps its room, the width that holds its
 * texts on one line (the widest of its texts' widths, `textRem`, by column:
 * each measured text's, padding included), short of the holder's room by
 * GROW_BELOW_HOLDER_REM. A column whose whole growth does not fit keeps its
 * least width, and a later one may grow instead; but a column of GROW_PART
 * grows to the widest of its texts that the room holds.
 */
export function columnWidths(shown, { widthRem = null, textRem = {} } = {}) {
  const others = shown.filter((c) => c !== 'holder');
  const widths = Object.fromEntries(others.map((c) => [c, COLUMN_REM[c]]));
  if (!knownWidth(widthRem)) return widths;
  const oneLineRem = widestOf(textRem);
  const need = Math.max(HOLDER_MIN_REM, HOLDER_GROW_SHARE * widthRem);
  let spare = widthRem - COLUMN_REM.select - others.reduce((sum, c) => sum + COLUMN_REM[c], 0) - need;
  const most = need - GROW_BELOW_HOLDER_REM;
  const growth = (column) => {
    const one = oneLineRem[column];
    if (!(column in widths) || typeof one !== 'number' || !Number.isFinite(one)) return 0;
    return Math.max(0, Math.min(one, most) - widths[column]);
  };
  // The growth to the widest of the column's texts that `room` holds whole.
  const partGrowth = (column, room) =>
    Math.max(
      0,
      ...(textRem[column] ?? [])
        .filter((w) => Number.isFinite(w) && w <= most)
        .map((w) => w - widths[column])
        .filter((g) => g <= room),
    );
  for (const turn of GROW) {
    const wanted = turn
      .map((column) => ({ column, grow: growth(column) }))
      .filter((g) => g.grow > 0)
      .sort((a, b) => a.grow - b.grow);
    for (const { column, grow } of wanted) {
      const got = grow <= spare ? grow : GROW_PART.includes(column) ? partGrowth(column, spare) : 0;
      if (got === 0) break;
      widths[column] += got;
      spare -= got;
    }
  }
  return widths;
}

/**
 * What to measure for the columns' one-line widths: for each of `columns`
 * but the holder's, its heading and the distinct contents of its cells in
 * `rows`, the longest SAMPLES_PER_COLUMN of them (for a column of GROW_PART
 * the longest of each length first). A sample is `{ key, column,
 * head, pieces }`, its pieces the cell's texts in their order, each `{ text,
 * cls }` with the class the cell draws it with.
 * @param {any[]} rows
 * @param {string[]} columns
 * @param {{ settings?: import('./replies').Settings, headings?: Record<string, string>, headMark?: string }} [options]
 */
export function cellSamples(rows, columns, { settings = undefined, headings = {}, headMark = '' } = {}) {
  const piece = (text, cls = '') => ({ text: String(text ?? ''), cls });
  // Rows share their expiry days and counts of days: each text is made once a pass.
  const dates = new Map();
  const dateOf = (info) => {
    let text = dates.get(info.not_after);
    if (text === undefined) dates.set(info.not_after, (text = expiryDate(info)));
    return text;
  };
  const pills = new Map();
  const pillOf = (daysLeft) => {
    let pill = pills.get(daysLeft);
    if (pill === undefined) pills.set(daysLeft, (pill = expiryPill(daysLeft, settings)));
    return pill;
  };
  // Each cell's one text with its class, `[text, cls]`; the expiry's date and pill apart.
  const dehuClass = { alta: 'pill pill-alta', pending: 'pill pill-pending', none: 'muted' };
  const cells = {
    nif: (r) => [nifCell(r.info), 'mono'],
    kind: (r) => [kindLabel(r.info), ''],
    provider: (r) => [providerLabel(r.info), ''],
    dehu: (r) => {
      const d = dehuCell(r);
      return [d.text, dehuClass[d.kind] ?? `dehu-${d.kind}`];
    },
    client: (r) => [r.meta?.client ?? '', ''],
    owner: (r) => [r.meta?.owner ?? '', ''],
    source: (r) => [sourceText(r), ''],
    active: (r) => [stateText(r), r.on_this_machine ? '' : 'not-here'],
    not_after: null,
  };
  const needsInfo = new Set(['nif', 'kind', 'provider', 'not_after']);
  const out = [];
  for (const column of columns) {
    if (!(column in cells)) continue;
    if (typeof headings[column] === 'string')
      out.push({ key: `${column}:head`, column, head: true, pieces: [piece(headings[column] + headMark)] });
    // Each distinct content (its pieces' classes and texts), with its length
    // in characters, in the order first met; a row's pieces are made only
    // when its content is new.
    const seen = new Map();
    const meet = (key, make) => {
      if (seen.has(key)) return;
      const pieces = make();
      seen.set(key, { pieces, length: pieces.reduce((sum, p) => sum + p.text.length, 0) });
    };
    const cellOf = cells[column];
    for (const row of rows) {
      if (needsInfo.has(column) && !row.info) continue;
      if (column === 'not_after') {
        const date = String(dateOf(row.info) ?? '');
        const pill = pillOf(row.days_left);
        const pillText = pill ? String(pill.text ?? '') : '';
        const pillCls = pill ? `pill level-${pill.level}` : '';
        if (date === '' && pillText === '') continue;
        const key = [
          ...(date === '' ? [] : [`\u0000${date}`]),
          ...(pillText === '' ? [] : [`${pillCls}\u0000${pillText}`]),
        ].join('\u0001');
        meet(key, () => [
          ...(date === '' ? [] : [piece(date)]),
          ...(pillText === '' ? [] : [piece(pillText, pillCls)]),
        ]);
        continue;
      }
      const [text, c] = cellOf(row);
      const t = String(text ?? '');
      if (t === '') continue;
      meet(`${c}\u0000${t}`, () => [piece(t, c)]);
    }
    const longest = [...seen.entries()].sort((a, b) => b[1].length - a[1].length);
    // A column of GROW_PART may grow to a shorter text: the longest of each length first.
    const firsts = GROW_PART.includes(column)
      ? longest.filter((e, i) => i === 0 || e[1].length !== longest[i - 1][1].length)
      : [];
    const first = new Set(firsts);
    [...firsts, ...longest.filter((e) => !first.has(e))]
      .slice(0, SAMPLES_PER_COLUMN)
      .forEach(([key, { pieces }]) => out.push({ key: `${column}:${key}`, column, head: false, pieces }));
  }
  return out;
}

/** Of each column's texts' widths (textWidths), the widest: the width that holds them on one line. */
export const widestOf = (textRem) => Object.fromEntries(Object.entries(textRem).map(([c, ws]) => [c, Math.max(...ws)]));

/**
 * The width in rem of each of a column's measured samples, by column, from
 * their measured widths in px (`measured`: `{ column, px }` each), padding
 * included.
 */
export function textWidths(measured, remPx) {
  const out = {};
  for (const { column, px } of measured) {
    if (!(px > 0) || !(remPx > 0)) continue;
    (out[column] ??= []).push(px / remPx + CELL_PADDING_REM);
  }
  return out;
}

/** The panel beside the table: clamp(20rem, 28vw, 26rem) and the gap of 1rem before it. */
export const panelRem = (viewportRem) => Math.min(26, Math.max(20, 0.28 * viewportRem)) + 1;

/**
 * The table's width in rem with the panel open or not, from the width last
 * `measured` (`{ rem, panelOpen }`, rem null while unknown) in a window of
 * `viewportRem`: the measure itself when the panel was as it is, else the
 * measure less or plus the panel's room.
 */
export function widthWithPanel(measured, panelOpen, viewportRem) {
  const { rem } = measured;
  if (!knownWidth(rem) || measured.panelOpen === panelOpen || !knownWidth(viewportRem)) return rem;
  const next = panelOpen ? rem - panelRem(viewportRem) : rem + panelRem(viewportRem);
  return next > 0 ? next : rem;
}

/**
 * The columns of texts that may be empty on every row, and then are not
 * offered: the client and the person in charge.
 */
export function emptyColumns(rows) {
  const has = (key) => rows.some((r) => typeof r.meta?.[key] === 'string' && r.meta[key].trim() !== '');
  return ['client', 'owner'].filter((c) => !has(c));
}
