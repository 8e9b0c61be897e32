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
