// The release notes: the parsing of one note, the order, and the notes the
// program carries (one per version from 0.1.0 to 0.1.48, dated and sectioned).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { parseReleaseNote, buildReleaseNotes, versionOfKey, newestFirst } from '../src/lib/release-notes.js';

const dir = new URL('../src/release-notes/', import.meta.url);
const sources = Object.fromEntries(
  readdirSync(dir).map((f) => [`/release-notes/${f}`, readFileSync(new URL(f, dir), 'utf8')]),
);
const notes = buildReleaseNotes(sources);
const byVersion = Object.fromEntries(notes.map((n) => [n.version, n]));

test('one note: version, title, date and the body rendered without blank lines', () => {
  const note = parseReleaseNote(
    '/release-notes/v0.1.7.md',
    '# Contraseña  recordada\n\n*22 de septiembre de 2026*\n  \n### ✨ Nuevo\n\n- Uno con **negrita**\n- Dos\nNota: sigue.\n',
  );
  assert.equal(note.version, '0.1.7');
  assert.equal(note.title, 'Contraseña  recordada');
  assert.equal(note.date, '22 de septiembre de 2026');
  assert.equal(
    note.html,
    '<h3>Nuevo</h3>\n<ul>\n<li>Uno con <strong>negrita</strong></li>\n<li>Dos\nNota: sigue.</li>\n</ul>\n',
  );
  assert.equal(parseReleaseNote('/release-notes/notas.md', '# T\n*d*').version, '0.0.0');
  assert.equal(parseReleaseNote('/x', '').title, '');
  for (const [key, v] of [
    ['/release-notes/v1.2.3.md', '1.2.3'],
    ['/release-notes/v1.2.md', '0.0.0'],
    ['v0.1.10.md.bak', '0.0.0'],
  ]) {
    assert.equal(versionOfKey(key), v, key);
  }
});

test('headings are drawn without their leading pictographs, which a machine without an emoji font shows as boxes', () => {
  const cases = [
    ['### ✨ Nuevo', '<h3>Nuevo</h3>'],
    ['### 🔧 Arreglado', '<h3>Arreglado</h3>'],
    ['### ⚠️ Aviso', '<h3>Aviso</h3>'],
    ['## 👩‍💻 🔧  Dos', '<h2>Dos</h2>'],
    ['### Cambios', '<h3>Cambios</h3>'],
    ['### Nuevo ✨', '<h3>Nuevo ✨</h3>'],
    ['- ✨ en una lista', '<ul>\n<li>✨ en una lista</li>\n</ul>'],
  ];
  for (const [markdown, html] of cases)
    assert.equal(parseReleaseNote('/release-notes/v0.1.0.md', `# T\n*d*\n${markdown}`).html.trim(), html, markdown);
});

test('newest first, number by number', () => {
  const sorted = ['0.1.9', '0.1.10', '0.2.0', '0.1.11', '1.0.0', '0.1.9'].sort(newestFirst);
  assert.deepEqual(sorted, ['1.0.0', '0.2.0', '0.1.11', '0.1.10', '0.1.9', '0.1.9']);
  const order = notes.map((n) => n.version);
  assert.deepEqual(order.slice(0, 2), ['0.1.48', '0.1.47']);
  assert.ok(order.indexOf('0.1.11') < order.indexOf('0.1.10'));
  assert.ok(order.indexOf('0.1.10') < order.indexOf('0.1.9'));
});

test('49 notes, 0.1.0 to 0.1.48, each dated as released', () => {
  assert.equal(notes.length, 49);
  assert.deepEqual(
    notes.map((n) => n.version).reverse(),
    Array.from({ length: 49 }, (_, i) => `0.1.${i}`),
  );
  const dates = [
    [0, 9, '22 de septiembre de 2026'],
    [10, 15, '23 de septiembre de 2026'],
    [16, 23, '24 de septiembre de 2026'],
    [24, 35, '25 de septiembre de 2026'],
    [36, 39, '26 de septiembre de 2026'],
    [40, 40, '27 de septiembre de 2026'],
    [41, 41, '1 de octubre de 2026'],
    [42, 42, '3 de octubre de 2026'],
    [43, 44, '23 de octubre de 2026'],
    [45, 46, '24 de octubre de 2026'],
    [47, 47, '27 de octubre de 2026'],
    [48, 48, '28 de octubre de 2026'],
  ];
  for (const [from, to, date] of dates) {
    for (let p = from; p <= to; p += 1) assert.equal(byVersion[`0.1.${p}`].date, date, `0.1.${p}`);
  }
});

test('each note has its sections, one to six items, and only 0.1.1 a closing note', () => {
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const onlyNew = [3, 4, 5, 8, 9, 11, ...range(13, 20), 22, 27, 30, 31, 40, 41, 43, 46, 47, 48];
  const onlyFixed = [10, 12, ...range(32, 39), 42, 44, 45];
  const kinds = {};
  for (const p of onlyNew) kinds[p] = ['Nuevo'];
  for (const p of onlyFixed) kinds[p] = ['Arreglado'];
  for (let p = 0; p <= 48; p += 1) kinds[p] ??= ['Nuevo', 'Arreglado'];
  for (let p = 0; p <= 48; p += 1) {
    const version = `0.1.${p}`;
    const text = sources[`/release-notes/v${version}.md`];
    assert.ok(text.startsWith('# '), version);
    const headings = [...byVersion[version].html.matchAll(/<h3>(.*?)<\/h3>/g)].map((m) => m[1]);
    assert.deepEqual(headings, kinds[p], version);
    const items = (byVersion[version].html.match(/<li>/g) ?? []).length;
    assert.ok(items >= 1 && items <= 6, `${version}: ${items} items`);
    assert.equal(/^Nota: /m.test(text), p === 1, version);
  }
  // The closing line of 0.1.1 follows its last item: it continues that item.
  assert.match(byVersion['0.1.1'].html, /\nNota: [^<]*<\/li>\n<\/ul>\n$/);
});
