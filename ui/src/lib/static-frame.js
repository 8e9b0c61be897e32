// The entry page as the program serves it, before any script has run: the
// frame of the root layout (brand, navigation, version footer) is written into
// index.html by the build, so that the window's first paint waits for no
// script and no command. The application then mounts over it (main.js); until
// `app_info` answers, the mounted footer shows the placeholder as the layout
// always does. Same classes as RootLayout.svelte, so the mount moves nothing.
import { layoutTexts as L } from '../strings/layout.js';

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escape = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

/** The frame's markup with `version` in the footer; no entry is marked active. */
export function staticFrameHtml(version) {
  const nav = L.nav
    .map((e) => `<a href="${escape(e.path)}" class="nav-entry"><span>${escape(e.label)}</span></a>`)
    .join('');
  return (
    `<div class="shell"><aside class="sidebar"><div class="brand">${escape(L.brand)}</div>` +
    `<nav aria-label="${escape(L.navLabel)}">${nav}</nav>` +
    `<footer class="sidebar-footer"><a href="${escape(L.footerPath)}" class="nav-entry" data-testid="version">` +
    `${escape(L.footer(version))}</a></footer></aside>` +
    `<main class="main"><div class="page"></div></main></div>`
  );
}

/** Marker in index.html that the build replaces with the frame. */
export const STATIC_FRAME_MARKER = '<!--vq-static-frame-->';
