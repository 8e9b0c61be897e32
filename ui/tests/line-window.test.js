// The window of a long table: the measured heights and their mean, which
// lines are drawn for a view band and how tall the rows standing in for the
// others are, and the view band of a table body under scrolling ancestors.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FIRST_ESTIMATE_PX, createHeights, lineWindow, viewBand } from '../src/lib/line-window.js';

const keys = (n) => Array.from({ length: n }, (_, i) => `k${i}`);
const uniform = (px) => () => px;

test('line heights: the first estimate, then the mean of the measured ones; a change of width forgets them', () => {
  const h = createHeights();
  assert.equal(h.of('a'), FIRST_ESTIMATE_PX);
  assert.equal(h.set('a', 30), true);
  assert.equal(h.set('b', 50), true);
  assert.equal(h.set('b', 50.2), false, 'the same height again is no change');
  assert.equal(h.set('c', 0), false, 'a line not laid out (height 0) is not recorded');
  assert.equal(h.of('a'), 30);
  assert.equal(h.of('z'), 40);
  assert.equal(h.set('a', 70), true);
  assert.equal(h.of('z'), 60);
  h.clear();
  assert.equal(h.size, 0);
  assert.equal(h.of('a'), FIRST_ESTIMATE_PX);
});

test('the window: the lines within the band and the overscan, and the heights of the lines left out', () => {
  // 1,000 lines of 10 px; the band, the overscan and the minimum in lines.
  const cases = [
    // band, overscan, min → from, to
    [{ top: 0, bottom: 100 }, 50, 5, 0, 15],
    [{ top: 1000, bottom: 1100 }, 50, 5, 95, 115],
    [{ top: 1005, bottom: 1100 }, 0, 5, 100, 110],
    [{ top: 1000, bottom: 1010 }, 0, 5, 100, 105],
    // Beyond the end (a shorter list than the one scrolled): its last lines.
    [{ top: 50000, bottom: 51000 }, 100, 5, 995, 1000],
    // Above the start (the body lies below the view).
    [{ top: -3000, bottom: -2000 }, 100, 5, 0, 5],
    [{ top: -300, bottom: 700 }, 0, 5, 0, 70],
  ];
  for (const [band, overscan, min, from, to] of cases) {
    const w = lineWindow(keys(1000), uniform(10), band, overscan, min);
    assert.deepEqual([w.from, w.to], [from, to], JSON.stringify(band));
    assert.equal(w.before, from * 10);
    assert.equal(w.after, (1000 - to) * 10);
  }
});

test('the window: a short table is drawn whole; lines of their own heights', () => {
  assert.deepEqual(lineWindow(keys(30), uniform(10), { top: 5000, bottom: 6000 }, 0, 40), {
    from: 0,
    to: 30,
    before: 0,
    after: 0,
  });
  // Lines 0-9 of 100 px, the rest of 10 px: a band at 1000 px begins at line 10.
  const tall = (k) => (Number(k.slice(1)) < 10 ? 100 : 10);
  const w = lineWindow(keys(100), tall, { top: 1000, bottom: 1100 }, 0, 5);
  assert.deepEqual([w.from, w.to, w.before, w.after], [10, 20, 1000, 800]);
});

test("the view band of a table body: the viewport cut by the scrolling ancestors, in the body's coordinates", () => {
  assert.deepEqual(viewBand(200, [], 1000), { top: -200, bottom: 800 });
  assert.deepEqual(viewBand(-5000, [], 1000), { top: 5000, bottom: 6000 });
  assert.deepEqual(
    viewBand(
      -100,
      [
        { top: 150, bottom: 650 },
        { top: -50, bottom: 5000 },
      ],
      1000,
    ),
    { top: 250, bottom: 750 },
  );
});
