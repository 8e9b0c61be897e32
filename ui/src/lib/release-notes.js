// The release notes: one Markdown text per version, compiled into the page
// under the key "/release-notes/v{version}.md". Each text is "# " and the
// title, the date between single asterisks, then the sections.

import { marked } from 'marked';

/** The version named by a key ".../v{major}.{minor}.{patch}.md", else "0.0.0". */
export function versionOfKey(key) {
  const m = /v(\d+\.\d+\.\d+)\.md$/.exec(key ?? '');
  return m ? m[1] : '0.0.0';
}

/** Negative when a comes before b newest first, i.e. when a is the newer version. */
export function newestFirst(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < 3; i += 1) {
    if (pa[i] !== pb[i]) return pb[i] - pa[i];
  }
  return 0;
}

// A heading's leading pictographs ("✨ Nuevo", "🔧 Arreglado"): a machine
// without a colour emoji font (a plain Debian desktop) draws them as empty
// boxes, so the headings are drawn with their words alone.
const HEADING_PICTOGRAPHS = /(<h[1-6]>)\s*(?:[\p{Extended_Pictographic}\u{1F1E6}-\u{1F1FF}][\u{FE0F}\u{200D}]*\s*)+/gu;

/** One note: {version, title, date, html}. Empty and blank lines are dropped first. */
export function parseReleaseNote(key, text) {
  const lines = String(text ?? '')
    .split('\n')
    .filter((l) => l.trim() !== '');
  const title = (lines[0] ?? '').replace(/^# */, '');
  const date = (lines[1] ?? '').replace(/^\*/, '').replace(/\*$/, '');
  const body = lines.slice(2).join('\n');
  const html = marked.parse(body, { async: false }).replace(HEADING_PICTOGRAPHS, '$1');
  return { version: versionOfKey(key), title, date, html };
}

/** Every note of `sources` ({key: text}), newest first. */
export function buildReleaseNotes(sources) {
  return Object.entries(sources)
    .map(([key, text]) => parseReleaseNote(key, text))
    .sort((a, b) => newestFirst(a.version, b.version));
}
