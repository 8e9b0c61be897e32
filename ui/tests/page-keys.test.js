// The keys every page knows: Ctrl+F (⌘F on a Mac keyboard) and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageKey } from '../src/lib/page-keys.js';

test('Ctrl+F and ⌘F ask for the search field, in either case; other keys and other modifiers do not', () => {
  const cases = [
    [{ key: 'f', ctrlKey: true }, 'search'],
    [{ key: 'F', ctrlKey: true }, 'search'],
    [{ key: 'f', metaKey: true }, 'search'],
    [{ key: 'f' }, null],
    [{ key: 'f', ctrlKey: true, shiftKey: true }, null],
    [{ key: 'f', ctrlKey: true, altKey: true }, null],
    [{ key: 'g', ctrlKey: true }, null],
    [{ key: 'Escape' }, null],
    [{ ctrlKey: true }, null],
  ];
  for (const [e, want] of cases) assert.equal(pageKey(e), want, JSON.stringify(e));
});
