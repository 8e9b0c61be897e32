// Which columns the certificates table draws at the width it has. Every
// column but the holder's has a fixed width (in rem), as wide as the longest
// word of its labels needs, so that its texts wrap between words only; the
// holder's column takes what the others leave, and is kept the widest: when
// it would get less than HOLDER_MIN_REM, or less than HOLDER_SHARE of the
// table, the columns that matter least give way, one by one, in the order of
// GIVE_WAY. What a column left out shows is in the row's panel. The holder
// and the expiry always stay. With the panel open only the main columns are
// candidates (the panel shows the rest of the open certificate).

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

/** The fixed widths, in rem; the box that ticks a row is `select`. */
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

/** The columns kept with the panel open (at most). */
export const PANEL_COLUMNS = ['holder', 'nif', 'not_after', 'dehu', 'active'];

export const HOLDER_MIN_REM = 14;
export const HOLDER_SHARE = 0.25;

/**
 * The columns to draw, in table order: of `candidates` (the columns the page
 * offers: without the client's when grouped by client, without a column no
 * row has a text for), those that leave the holder its room in a table of
 * `widthRem` (its inner width; null while unknown: every candidate).
 */
export function chooseColumns(candidates, { widthRem = null, panelOpen = false } = {}) {
  let shown = TABLE_COLUMNS.filter((c) => candidates.includes(c) || c === 'holder');
  if (panelOpen) shown = shown.filter((c) => PANEL_COLUMNS.includes(c));
  if (typeof widthRem !== 'number' || !Number.isFinite(widthRem) || widthRem <= 0) return shown;
  const need = Math.max(HOLDER_MIN_REM, HOLDER_SHARE * widthRem);
  const holderRem = (list) =>
    widthRem - COLUMN_REM.select - list.reduce((sum, c) => sum + (c === 'holder' ? 0 : COLUMN_REM[c]), 0);
  for (const column of GIVE_WAY) {
    if (holderRem(shown) >= need) break;
    shown = shown.filter((c) => c !== column);
  }
  return shown;
}

/**
 * The columns of texts that may be empty on every row, and then are not
 * offered: the client and the person in charge.
 */
export function emptyColumns(rows) {
  const has = (key) => rows.some((r) => typeof r.meta?.[key] === 'string' && r.meta[key].trim() !== '');
  return ['client', 'owner'].filter((c) => !has(c));
}
