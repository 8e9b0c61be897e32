// The core's command table (src/commands/dispatch.cpp) and the pages' command
// functions (ui/src/lib/commands.js) name the same commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const read = (path) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), 'utf8');

// Commands of the table that no page calls, each with the reason. None today.
const notCalledByThePages = new Set([]);

function tableNames(source) {
  return [...source.matchAll(/CommandEntry\{\s*"([^"]*)"\s*,\s*CommandKind::(Inline|Async)\s*,/g)].map((m) => m[1]);
}

function pageNames(source) {
  // The shell's own services ("plugin:…") are not commands of the table.
  return [...source.matchAll(/invokeCommand\(\s*(['"`])([^'"`]+)\1/g)]
    .map((m) => m[2])
    .filter((name) => !name.startsWith('plugin:'));
}

const table = tableNames(read('../../src/commands/dispatch.cpp'));
const pages = new Set(pageNames(read('../src/lib/commands.js')));

test('the table lists each command once', () => {
  assert.equal(table.length, 47);
  assert.equal(new Set(table).size, table.length);
});

test('every command of the table has its function for the pages, but the listed exceptions', () => {
  const missing = table.filter((name) => !pages.has(name) && !notCalledByThePages.has(name));
  assert.deepEqual(missing, []);
  for (const name of notCalledByThePages) assert.ok(!pages.has(name), `${name} is called after all`);
});

test('the pages call no command that the table lacks', () => {
  const known = new Set(table);
  assert.deepEqual(
    [...pages].filter((name) => !known.has(name)),
    [],
  );
});

test('the readers find the names as they are written', () => {
  assert.deepEqual(
    tableNames('CommandEntry{"a_b", CommandKind::Inline, &a},\n    CommandEntry{"c", CommandKind::Async, &c_command},'),
    ['a_b', 'c'],
  );
  assert.deepEqual(pageNames(`invokeCommand('x', {}); invokeCommand("y"); invokeCommand('plugin:dialog|open')`), [
    'x',
    'y',
  ]);
});
