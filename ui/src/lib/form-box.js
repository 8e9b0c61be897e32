// What a form does, for a group of fields that is not a <form> element: the
// pages' forms are drawn anew at every visit, and the web view keeps every
// field it has ever seen inside a <form> (a password field some 7 KiB, other
// fields less) for as long as the window lives, so that a day of page visits
// grew the web process without bound. A group of fields (components/
// FormBox.svelte) sends itself as a form would: a click on one of its submit
// buttons, or Enter in one of its text fields when its first submit button is
// enabled, checks its fields (the first invalid one shows its message and
// takes the focus) and then calls its submit handler. Framework-free; the
// component hands in the events and the elements.

// The fields in which Enter sends the form (the others: Enter does what the
// control does, or nothing).
const ENTER_SENDS = new Set([
  'text',
  'search',
  'url',
  'tel',
  'email',
  'password',
  'number',
  'date',
  'time',
  'datetime-local',
  'month',
  'week',
]);

const SUBMIT = 'button[type="submit"], input[type="submit"]';
const FIELDS = 'input, select, textarea';

/**
 * The submit button a click in the group presses (the click's target or what
 * holds it, inside `box`, enabled), else null.
 */
export function pressedSubmit(event, box) {
  const button = event.target?.closest?.(SUBMIT) ?? null;
  return button && box.contains(button) && !button.disabled ? button : null;
}

/**
 * True when a key press in the group sends it: Enter (without Alt, Ctrl or
 * the system key, not while composing) in one of its text-like fields, with
 * the group's first submit button enabled.
 */
export function enterSends(event, box) {
  if (event.key !== 'Enter' || event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return false;
  const t = event.target;
  if (!t || t.tagName !== 'INPUT' || !ENTER_SENDS.has(String(t.type).toLowerCase()) || !box.contains(t)) return false;
  const first = box.querySelector(SUBMIT);
  return !!first && !first.disabled;
}

/**
 * Checks the group's fields as sending a form does: every field's own check
 * runs, and the first that fails shows its message (and takes the focus).
 * True when all pass.
 */
export function checkFields(box) {
  const fields = [...box.querySelectorAll(FIELDS)].filter((f) => !f.disabled);
  const failing = fields.filter((f) => !f.checkValidity());
  if (failing.length === 0) return true;
  failing[0].reportValidity();
  return false;
}
