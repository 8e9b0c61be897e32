import { test } from 'node:test';
import assert from 'node:assert/strict';
import { focusLost, nextStop, refocus, tabStops } from '../src/lib/focus.js';

// A stand-in for the document: its body, and controls that record their focus.
function page() {
  const doc = { body: { isConnected: true }, documentElement: { isConnected: true }, activeElement: null };
  const control = (fields = {}) => {
    const el = { isConnected: true, disabled: false, ...fields, focus: () => (doc.activeElement = el) };
    return el;
  };
  doc.activeElement = doc.body;
  return { doc, control };
}

test('the focus counts as lost on the body, on a control gone or disabled, and not on a live control', () => {
  const { doc, control } = page();
  const cases = [
    [doc.body, true],
    [null, true],
    [control({ isConnected: false }), true],
    [control({ disabled: true }), true],
    [control(), false],
  ];
  for (const [active, lost] of cases) {
    doc.activeElement = active;
    assert.equal(focusLost(doc), lost, JSON.stringify(active));
  }
});

test('refocus takes the first target in the page and enabled, and leaves a focus the user moved on', () => {
  const { doc, control } = page();
  const gone = control({ isConnected: false });
  const off = control({ disabled: true });
  const result = control();
  assert.equal(refocus(doc, null, gone, off, result), result);
  assert.equal(doc.activeElement, result);

  const elsewhere = control();
  doc.activeElement = elsewhere;
  assert.equal(refocus(doc, control()), null);
  assert.equal(doc.activeElement, elsewhere);

  doc.activeElement = doc.body;
  assert.equal(refocus(doc, gone, off), null);
  assert.equal(doc.activeElement, doc.body);
});

test('Tab stops: enabled controls that Tab reaches, one per group of round choices (the ticked one, else the first)', () => {
  const c = (name, fields = {}) => ({ name, type: 'button', disabled: false, tabIndex: 0, ...fields });
  const first = c('first');
  const off = c('off', { disabled: true });
  const scripted = c('scripted', { tabIndex: -1 });
  const a1 = c('a', { type: 'radio' });
  const a2 = c('a', { type: 'radio', checked: true });
  const b1 = c('b', { type: 'radio' });
  const b2 = c('b', { type: 'radio' });
  const lone = c('', { type: 'radio' });
  const last = c('last');
  assert.deepEqual(tabStops([first, off, scripted, a1, a2, b1, b2, lone, last]), [first, a2, b1, lone, last]);
});

test('Tab goes round the stops, from the last to the first and back; from anywhere else to an end', () => {
  const [a, b, c] = ['a', 'b', 'c'];
  const cases = [
    [a, false, b],
    [c, false, a],
    [a, true, c],
    [b, true, a],
    [null, false, a], // nothing focused, or the box
    [null, true, c],
    ['elsewhere', false, a],
  ];
  for (const [active, back, to] of cases) assert.equal(nextStop([a, b, c], active, back), to, `${active} ${back}`);
  assert.equal(nextStop([], a, false), null);
});
