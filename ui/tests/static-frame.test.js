// The frame written into the served entry page: the same entries, texts and
// classes as the mounted root layout, and the program's one version.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { staticFrameHtml, STATIC_FRAME_MARKER } from '../src/lib/static-frame.js';
import { layoutTexts } from '../src/strings/layout.js';

test('the frame holds the brand, the six entries in order and the footer with the version', () => {
  const html = staticFrameHtml('0.1.48');
  assert.match(html, /<div class="brand">Velmoranquist<\/div>/);
  const links = [
    ...html.matchAll(/<a href="([^"]*)" class="nav-entry"(?: data-testid="version")?>(?:<span>)?([^<]*)/g),
  ];
  assert.deepEqual(
    links.map((m) => [m[1], m[2]]),
    [...layoutTexts.nav.map((e) => [e.path, e.label]), ['/novedades', 'Versión 0.1.48 · novedades']],
  );
  assert.match(html, /data-testid="version">Versión 0\.1\.48 · novedades<\/a>/);
  assert.match(html, /<nav aria-label="Secciones">/);
  assert.doesNotMatch(html, /aria-current|active/, 'the served frame marks no entry: the router does');
  assert.match(html, /<main class="main"><div class="page"><\/div><\/main>/);
});

test('texts are escaped', () => {
  assert.match(staticFrameHtml('1.0<b>&"\''), /Versión 1\.0&lt;b&gt;&amp;&quot;&#39; · novedades/);
});

test('the entry page carries the marker; the program version has one home', () => {
  const page = readFileSync(new URL('../index.html', import.meta.url), 'utf8');
  assert.ok(page.includes(`<div id="app">${STATIC_FRAME_MARKER}</div>`));
  // The version is the project line of CMakeLists.txt; the package names none of its own.
  const pkg = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
  assert.equal(pkg.version, undefined);
});
