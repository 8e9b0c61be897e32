// The window of a long list drawn around the view only, for the tables and
// lists that hold thousands of lines (the certificates, the vault's entries,
// the watch list): the lines within the view band and OVERSCAN_PX around it
// are in the page; two empty lines as tall as those left out above and below
// keep the list's height and the scroll bar. Each drawn line's height is
// measured after it is drawn; the others count as the mean of the measured
// (lib/line-window.js). The view band is the part of the window the list's
// body shows in, clipped by every scrolling box around it, so a list in a box
// of bounded height is windowed by that box's scrolling.
import { untrack } from 'svelte';
import { createHeights, lineWindow, viewBand } from '../lib/line-window.js';

const scrollingAncestors = (el) => {
  const out = [];
  for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
    if (getComputedStyle(p).overflowY !== 'visible') out.push(p);
  }
  return out;
};

export class RowWindow {
  band = $state.raw({ top: 0, bottom: typeof window === 'undefined' ? 1000 : window.innerHeight });
  measured = $state(0); // bumped when a measured height changes
  heights = createHeights();
  /** @type {HTMLElement | null} */
  body = null;
  #scrollers = [];

  /** The window of `keys` (the lines' keys in list order) for the band now. */
  of(keys) {
    void this.measured;
    return lineWindow(keys, (key) => this.heights.of(key), this.band);
  }

  updateBand() {
    if (!this.body) return;
    const next = viewBand(
      this.body.getBoundingClientRect().top,
      this.#scrollers.map((p) => p.getBoundingClientRect()),
      window.innerHeight,
    );
    const now = untrack(() => this.band);
    if (Math.abs(next.top - now.top) >= 1 || Math.abs(next.bottom - now.bottom) >= 1) this.band = next;
  }

  /** Records the heights of the drawn lines, `keys` in their order. */
  measure(keys) {
    if (!this.body) return;
    const lines = this.body.querySelectorAll(':scope > :not(.window-spacer)');
    if (lines.length !== keys.length) return;
    let changed = false;
    for (let i = 0; i < keys.length; i++)
      changed = this.heights.set(keys[i], lines[i].getBoundingClientRect().height) || changed;
    if (changed) untrack(() => (this.measured += 1));
  }

  /**
   * Follows the scrolling, the window's size and the body's width (another
   * width wraps the lines anew: every height is measured again). `shownKeys`
   * answers the keys of the lines drawn now. Answers the function that stops.
   */
  attach(body, shownKeys) {
    this.body = body;
    this.#scrollers = scrollingAncestors(body);
    this.updateBand();
    const onScroll = () => this.updateBand();
    const onResize = () => {
      this.#scrollers = scrollingAncestors(body);
      this.updateBand();
    };
    let width = body.getBoundingClientRect().width;
    // Measured in the next frame, not in the observer's own callback: the
    // lines drawn anew there would change the body's size again within the
    // same observation, which the browser reports as an uncaught error.
    let frame = 0;
    const remeasure = () => {
      frame = 0;
      const w = body.getBoundingClientRect().width;
      if (Math.abs(w - width) < 0.5) return;
      width = w;
      this.heights.clear();
      this.measure(untrack(shownKeys));
      this.updateBand();
    };
    const resized = new ResizeObserver(() => {
      if (frame === 0) frame = requestAnimationFrame(remeasure);
    });
    resized.observe(body);
    window.addEventListener('scroll', onScroll, { capture: true, passive: true });
    window.addEventListener('resize', onResize);
    return () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      resized.disconnect();
      window.removeEventListener('scroll', onScroll, { capture: true });
      window.removeEventListener('resize', onResize);
      if (this.body === body) this.body = null;
    };
  }
}
