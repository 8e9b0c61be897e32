// The core's command table (src/commands/dispatch.cpp) and the pages' command
// functions (ui/src/lib/commands.js) name the same commands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const read = (path) => readFileSync(fileURLToPath(new URL(path, import.meta.url)), 'utf8');

// Commands of the table that no page calls, each with the reason. None today.
const notCalledByThePages = new Set([]);

// The table's initializer: from its start to its closing "};".
function tableBlock(source) {
  const start = source.indexOf('kCommands{');
  return start < 0 ? '' : source.slice(start, source.indexOf('};', start));
}

function tableNames(source) {
  return [...tableBlock(source).matchAll(/CommandEntry\{\s*"([^"]*)"\s*,\s*CommandKind::(Inline|Async)\s*,/g)].map(
    (m) => m[1],
  );
}

// The rows of the table counted apart from the reader above: every entry
// opened in the table. A row the reader misses (another spelling, a new
// kind) makes the two counts differ.
function tableRows(source) {
  return tableBlock(source).split('CommandEntry{').length - 1;
}

function pageNames(source) {
  // The shell's own services ("plugin:…") are not commands of the table.
  return [...source.matchAll(/invokeCommand\(\s*(['"`])([^'"`]+)\1/g)]
    .map((m) => m[2])
    .filter((name) => !name.startsWith('plugin:'));
}

const dispatch = read('../../src/commands/dispatch.cpp');
const table = tableNames(dispatch);
const pages = new Set(pageNames(read('../src/lib/commands.js')));

test('the table lists each command once', () => {
  assert.ok(table.length > 0, 'the table was found');
  assert.equal(table.length, tableRows(dispatch), 'every row of the table was read');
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
    tableNames(
      'kCommands{\n    CommandEntry{"a_b", CommandKind::Inline, &a},\n    CommandEntry{"c", CommandKind::Async, &c_command},\n};',
    ),
    ['a_b', 'c'],
  );
  const rows = [
    'constexpr std::array kCommands{',
    '    CommandEntry{"a", CommandKind::Inline, &a},',
    '    CommandEntry{"b", CommandKind::Later, &b},',
    '};',
    'CommandEntry{"not_a_row", CommandKind::Inline, &x};',
  ].join('\n');
  assert.deepEqual(tableNames(rows), ['a'], 'only the table is read, and only the kinds the reader knows');
  assert.equal(tableRows(rows), 2, 'so the row of another kind shows as a difference of the counts');
  assert.deepEqual(pageNames(`invokeCommand('x', {}); invokeCommand("y"); invokeCommand('plugin:dialog|open')`), [
    'x',
    'y',
  ]);
});
