// Where the keyboard's focus goes after an action: an action that took its
// control away (the button disabled while it runs, a block drawn anew) leaves
// the focus on the page's body, and the next Tab would start again at the side
// bar. Framework-free; the components hand in the elements.

/** True when the focus is nowhere a user can act: the body, or a control gone or disabled. */
export function focusLost(doc) {
  const a = doc.activeElement;
  return !a || a === doc.body || a === doc.documentElement || !a.isConnected || a.disabled === true;
}

/**
 * Puts the focus on the first of `targets` that is in the page and enabled,
 * when an action left it nowhere (focusLost); a focus the user moved on
 * stays where it is. Answers the element focused, else null.
 */
export function refocus(doc, ...targets) {
  if (!focusLost(doc)) return null;
  const to = targets.find((t) => t && t.isConnected && !t.disabled) ?? null;
  to?.focus();
  return to;
}

// ---- Tab ----------------------------------------------------------------------
// Past the page's last control the web view hands the focus to the window
// around it, which has nothing else to give it to: a Tab stop on nothing, and
// the same before the first control with Shift+Tab. The page and each dialog
// go round their own controls instead.

/** What can take the focus: the controls, the links and what a `tabindex` puts in the Tab order. */
export const CONTROLS =
  'a[href], button, input:not([type="hidden"]), select, textarea, [tabindex]:not([tabindex="-1"])';

/**
 * The stops of Tab among `controls` (in the page's order): the enabled ones
 * that take the focus by Tab, with one stop for each group of round choices
 * (the ticked one, else the group's first), as the browser counts them.
 */
export function tabStops(controls) {
  const enabled = controls.filter((c) => !c.disabled && c.tabIndex >= 0);
  const groups = new Map();
  for (const c of enabled) {
    if (c.type !== 'radio' || !c.name) continue;
    const group = groups.get(c.name);
    if (!group || (c.checked && !group.checked)) groups.set(c.name, c);
  }
  return enabled.filter((c) => c.type !== 'radio' || !c.name || groups.get(c.name) === c);
}

/**
 * Where Tab (Shift+Tab with `back`) goes from `active` among `stops`: the
 * next one (the one before), from the last to the first and back; from
 * anywhere else, the first (the last). Null without stops.
 */
export function nextStop(stops, active, back) {
  if (stops.length === 0) return null;
  const at = stops.indexOf(active);
  if (at === -1) return back ? stops.at(-1) : stops[0];
  return stops[(at + (back ? -1 : 1) + stops.length) % stops.length];
}

/** The Tab stops inside `root` that are drawn (and not behind an inert part). */
export function drawnStops(root) {
  return tabStops(
    [...root.querySelectorAll(CONTROLS)].filter((c) => c.getClientRects().length > 0 && !c.closest('[inert]')),
  );
}

/**
 * Moves the focus for a Tab key press inside `root`, when it is one: every
 * press with `every` (a dialog, whose box and page behind must never take
 * it), else only from the last stop forward and the first backward (a page,
 * whose order in between is the browser's). Answers whether it did; then the
 * browser's own move is not wanted.
 */
export function tabAround(event, root, { every = false } = {}) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey || event.defaultPrevented) return false;
  const stops = drawnStops(root);
  const active = root.ownerDocument.activeElement;
  const at = stops.indexOf(active);
  const end = event.shiftKey ? at === 0 : at !== -1 && at === stops.length - 1;
  if (!every && !end) return false;
  const to = nextStop(stops, active, event.shiftKey);
  if (!to) return false;
  to.focus();
  return true;
}
