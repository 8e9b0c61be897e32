// The window of a long table: which of its lines are in the page, so that a
// list of thousands costs no more per change than the screenful around the
// view. The lines above and below the window are stood in for by two empty
// rows as tall as they would be: a line's height once it has been drawn, the
// mean of the drawn ones before that. Framework-free; the page measures and
// draws.

/** The height taken for a line before any line has been drawn (px). */
export const FIRST_ESTIMATE_PX = 44;
/** Drawn beyond each edge of the view (px), so that scrolling meets drawn lines. */
export const OVERSCAN_PX = 800;
/** At least this many lines are drawn (all of them in a shorter table). */
export const MIN_LINES = 40;

/**
 * Line heights by key: the measured ones, and the estimate for the others
 * (the mean of the measured ones).
 */
export function createHeights(first = FIRST_ESTIMATE_PX) {
  const known = new Map();
  let sum = 0;
  return {
    get estimate() {
      return known.size === 0 ? first : sum / known.size;
    },
    of(key) {
      return known.get(key) ?? this.estimate;
    },
    /** Records a measured height; true when it is new or changed. */
    set(key, px) {
      if (!(px > 0)) return false;
      const old = known.get(key);
      if (old !== undefined && Math.abs(old - px) < 0.5) return false;
      sum += px - (old ?? 0);
      known.set(key, px);
      return true;
    },
    /** Forgets every height (the table's width changed, so lines wrap anew). */
    clear() {
      known.clear();
      sum = 0;
    },
    get size() {
      return known.size;
    },
  };
}

/**
 * The window of `keys` (the lines' keys in table order) for the view band
 * [top, bottom) in table coordinates (0 = the top of the first line):
 * {from, to} (the lines drawn are from ≤ i < to) and the heights `before` and
 * `after` that the lines left out above and below take.
 */
export function lineWindow(keys, heightOf, { top, bottom }, overscan = OVERSCAN_PX, minLines = MIN_LINES) {
  const n = keys.length;
  if (n <= minLines) return { from: 0, to: n, before: 0, after: 0 };
  const low = top - overscan;
  const high = Math.max(bottom, top) + overscan;
  let y = 0;
  let from = -1;
  let to = n;
  for (let i = 0; i < n; i++) {
    const h = heightOf(keys[i]);
    if (from < 0 && y + h > low) from = i;
    if (y >= high) {
      to = i;
      break;
    }
    y += h;
  }
  // A view beyond the end (the list just got shorter): its last lines.
  if (from < 0) from = n;
  if (to < from) to = from;
  if (to - from < minLines) {
    to = Math.min(n, from + minLines);
    from = Math.max(0, to - minLines);
  }
  let before = 0;
  for (let i = 0; i < from; i++) before += heightOf(keys[i]);
  let after = 0;
  for (let i = to; i < n; i++) after += heightOf(keys[i]);
  return { from, to, before, after };
}

/**
 * The part of the viewport in which a table body shows, in the body's own
 * coordinates: `bodyTop` is the body's top in the viewport, `clips` the
 * {top, bottom} boxes of its scrolling ancestors, `viewportHeight` the window's.
 */
export function viewBand(bodyTop, clips, viewportHeight) {
  let top = 0;
  let bottom = viewportHeight;
  for (const c of clips) {
    top = Math.max(top, c.top);
    bottom = Math.min(bottom, c.bottom);
  }
  return { top: top - bodyTop, bottom: bottom - bodyTop };
}
