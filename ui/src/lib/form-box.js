// What a form does, for a group of fields that is not a <form> element: the
// pages' forms are drawn anew at every visit, and the web view keeps every
// field it has ever seen inside a <form> (a password field some 7 KiB, other
// fields less) for as long as the window lives, so that a day of page visits
// grew the web process without bound. A group of fields (components/
// FormBox.svelte) sends itself as a form would: a click on one of its submit
// buttons, or Enter in one of its fields when its first submit button is
// enabled, checks its fields (the first invalid one shows its message and
// takes the focus) and then calls its submit handler, once at a time.
// Framework-free; the component hands in the events and the elements.
//
// Enter sends on its key press (`keypress`), not on its key down, because
// that is where the web engines themselves send a form on Enter: the key down
// goes first to the page's handlers and then to the field's own default
// action, and only a key down that neither took (`preventDefault`, or the
// engine's "default handled") is followed by a key press. A field with a
// suggestion list (`list`) takes the key down of Enter while its suggestions
// are shown, to put the chosen one into the field: WebKitGTK does so in the
// field's default action, after the page's handlers (so a handler of the key
// down cannot tell), and Chromium's suggestion list takes the key before the
// page sees it at all. Either way no key press follows, and the group is not
// sent with the half-typed text.
// The fields in which Enter sends the form (the others: Enter does what the
// control does, or nothing). A box to tick and a round choice send too, as
// both engines do for a form with a submit button.
const ENTER_SENDS = new Set([
  'checkbox',
  'radio',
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
 * holds it, inside `box`, enabled), else null. The second click of a double
 * click (`detail` 2 and on) presses nothing: the first one sent the group.
 */
export function pressedSubmit(event, box) {
  if (event.detail > 1) return null;
  const button = event.target?.closest?.(SUBMIT) ?? null;
  return button && box.contains(button) && !button.disabled ? button : null;
}

/**
 * True when a key press in the group sends it: the key press (`keypress`) of
 * Enter, first of its kind (not repeated by a held key), not taken by the
 * field or a handler (`defaultPrevented`), without Alt, Ctrl or the system
 * key, not while composing, in one of the group's fields named above, with
 * the group's first submit button enabled.
 */
export function enterSends(event, box) {
  if (event.type !== 'keypress' || event.key !== 'Enter' || event.defaultPrevented || event.repeat) return false;
  if (event.altKey || event.ctrlKey || event.metaKey || event.isComposing) return false;
  const t = event.target;
  if (!t || t.tagName !== 'INPUT' || !ENTER_SENDS.has(String(t.type).toLowerCase()) || !box.contains(t)) return false;
  const first = box.querySelector(SUBMIT);
  return !!first && !first.disabled;
}

/**
 * Wraps a group's submit handler so that one send runs at a time: while the
 * promise the handler answered is pending, a further send (the second click
 * of a double click, an Enter pressed again) is dropped. Answers null for a
 * dropped send, else what the handler answered (a promise: one that ends as
 * the handler's, so that a failure left unheard reaches the page's report of
 * unhandled failures).
 */
export function oneAtATime(handler) {
  let running = false;
  return (event) => {
    if (running) return null;
    const result = handler(event);
    if (!result || typeof result.then !== 'function') return result;
    running = true;
    return Promise.resolve(result).finally(() => {
      running = false;
    });
  };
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
