import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkFields, enterSends, oneAtATime, pressedSubmit } from '../src/lib/form-box.js';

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
const enter = (target, keys = {}) => ({ type: 'keypress', key: 'Enter', target, ...keys });

test('Enter sends the group as a form does: its key press, not taken, from its fields, while its first submit button is enabled', () => {
  const text = input('text');
  const send = submit();
  const box = group(text, input('password'), input('checkbox'), input('radio'), input('file'), send);
  const [password, checkbox, radio, file] = box.querySelectorAll('input').slice(1);
  const cases = [
    [enter(text), true],
    [enter(password), true],
    [enter(checkbox), true],
    [enter(radio), true],
    [enter(text, { shiftKey: true }), true],
    [enter(file), false],
    [enter(input('NUMBER')), false], // not in this group
    // The key down: a suggestion list or the field may still take the key
    // in its default action; only a key press that follows sends.
    [enter(text, { type: 'keydown' }), false],
    // Taken by the field or a handler of its own.
    [enter(text, { defaultPrevented: true }), false],
    // A held key repeats its key press.
    [enter(text, { repeat: true }), false],
    [enter(text, { isComposing: true }), false],
    [enter(text, { ctrlKey: true }), false],
    [enter(text, { altKey: true }), false],
    [enter(text, { metaKey: true }), false],
    [{ type: 'keypress', key: 'a', target: text }, false],
  ];
  for (const [event, sends] of cases) assert.equal(enterSends(event, box), sends, JSON.stringify(event));
  send.disabled = true;
  assert.equal(enterSends(enter(text), box), false, 'the first submit button disabled');
  assert.equal(enterSends(enter(text), group(text)), false, 'no submit button');
});

test('one send at a time: a second one while the first is pending is dropped, and the next after it runs', async () => {
  const calls = [];
  let finish;
  const send = oneAtATime((event) => {
    calls.push(event);
    return new Promise((resolve, reject) => (finish = { resolve, reject }));
  });
  const first = send('first');
  assert.equal(send('double click'), null);
  assert.equal(send('held Enter'), null);
  finish.resolve();
  await first;
  const next = send('after it');
  assert.deepEqual(calls, ['first', 'after it']);
  // A failure frees the group too, and is not swallowed.
  finish.reject(new Error('refused'));
  await assert.rejects(next, /refused/);
  assert.notEqual(send('again'), null);
  // A handler that answers at once (a check that failed) never holds the group.
  const quick = oneAtATime(() => undefined);
  assert.deepEqual([quick(1), quick(2)], [undefined, undefined]);
  assert.deepEqual(calls, ['first', 'after it', 'again']);
});

test('a click presses a submit button of the group only, only an enabled one, and once for a double click', () => {
  const send = submit();
  const box = group(input('text'), send);
  assert.equal(pressedSubmit({ target: send }, box), send);
  assert.equal(pressedSubmit({ target: send, detail: 1 }, box), send);
  assert.equal(pressedSubmit({ target: send, detail: 0 }, box), send, 'pressed by the keyboard');
  assert.equal(pressedSubmit({ target: send, detail: 2 }, box), null, 'the second click of a double click');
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

// Each group is named, as a form is, for the accessibility tree.
test('every group of fields has an accessible name', () => {
  const src = path.join(path.dirname(fileURLToPath(import.meta.url)), '../src');
  const unnamed = readdirSync(src, { recursive: true })
    .filter((f) => f.endsWith('.svelte'))
    .flatMap((f) =>
      [...readFileSync(path.join(src, f), 'utf8').matchAll(/<FormBox\b[^>]*>/g)]
        .filter((m) => !/\saria-label(ledby)?=/.test(m[0]))
        .map((m) => `${f}: ${m[0].replace(/\s+/g, ' ')}`),
    );
  assert.deepEqual(unnamed, []);
});
