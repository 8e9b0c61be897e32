import { test } from 'node:test';
import assert from 'node:assert/strict';
import { focusLost, refocus } from '../src/lib/focus.js';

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
