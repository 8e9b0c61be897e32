import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkFields, enterSends, pressedSubmit } from '../src/lib/form-box.js';

// A stand-in for a group of fields: elements that answer closest(), the
// group's contains() and querySelector(All)() over its own list.
function group(...elements) {
  const box = {
    contains: (el) => elements.includes(el),
    querySelector: (sel) => box.querySelectorAll(sel)[0] ?? null,
    querySelectorAll: (sel) =>
      sel.includes('submit')
        ? elements.filter((e) => e.submit)
        : elements.filter((e) => ['INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName)),
  };
  return box;
}
const submit = (fields = {}) => {
  const el = { tagName: 'BUTTON', submit: true, disabled: false, ...fields };
  el.closest = () => el;
  return el;
};
const input = (type, fields = {}) => {
  const el = { tagName: 'INPUT', type, disabled: false, valid: true, reported: 0, ...fields };
  el.closest = () => null;
  el.checkValidity = () => el.valid;
  el.reportValidity = () => (el.reported += 1);
  return el;
};
const enter = (target, keys = {}) => ({ key: 'Enter', target, ...keys });

test('Enter sends the group from its text-like fields while its first submit button is enabled', () => {
  const text = input('text');
  const send = submit();
  const box = group(text, input('password'), input('checkbox'), send);
  const [password, checkbox] = [box.querySelectorAll('input')[1], box.querySelectorAll('input')[2]];
  const cases = [
    [enter(text), true],
    [enter(password), true],
    [enter(input('NUMBER')), false], // not in this group
    [enter(checkbox), false],
    [enter(text, { isComposing: true }), false],
    [enter(text, { ctrlKey: true }), false],
    [enter(text, { altKey: true }), false],
    [{ key: 'a', target: text }, false],
  ];
  for (const [event, sends] of cases) assert.equal(enterSends(event, box), sends, JSON.stringify(event));
  send.disabled = true;
  assert.equal(enterSends(enter(text), box), false, 'the first submit button disabled');
  assert.equal(enterSends(enter(text), group(text)), false, 'no submit button');
});

test('a click presses a submit button of the group only, and only an enabled one', () => {
  const send = submit();
  const box = group(input('text'), send);
  assert.equal(pressedSubmit({ target: send }, box), send);
  assert.equal(pressedSubmit({ target: submit() }, box), null, 'another group’s button');
  assert.equal(pressedSubmit({ target: input('text') }, box), null);
  send.disabled = true;
  assert.equal(pressedSubmit({ target: send }, box), null);
});

test('the fields are checked as a form checks them: the first failing one reports, disabled ones are left out', () => {
  const a = input('text');
  const b = input('password', { valid: false });
  const c = input('text', { valid: false });
  const off = input('text', { valid: false, disabled: true });
  assert.equal(checkFields(group(off, a, b, c, submit())), false);
  assert.deepEqual([a.reported, b.reported, c.reported, off.reported], [0, 1, 0, 0]);
  b.valid = c.valid = true;
  assert.equal(checkFields(group(off, a, b, c)), true);
});

// The web view keeps every field it has seen inside a <form> element for the
// life of the window; the pages' forms are groups of fields instead.
test('no page or component draws a <form> element', () => {
  const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src');
  const found = readdirSync(src, { recursive: true })
    .filter((f) => f.endsWith('.svelte'))
    .filter((f) => /<form[\s>]/.test(readFileSync(path.join(src, f), 'utf8')));
  assert.deepEqual(found, []);
});
