import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';
import { staticFrameHtml, STATIC_FRAME_MARKER } from './src/lib/static-frame.js';

// The build stamp the router compares with "/_app/version.json" after a page
// failed to load; both come from the same file of this build.
const stamp = JSON.parse(readFileSync(new URL('./public/_app/version.json', import.meta.url), 'utf8')).version;

// The program's version: the CMake build passes its own (VQ_APP_VERSION); a
// build by hand reads it from the project line of CMakeLists.txt, its one home.
function projectVersion() {
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = /project\(velmoranquist VERSION ([0-9.]+)/.exec(cmake);
  if (!found) throw new Error('CMakeLists.txt names no project version');
  return found[1];
}
const version = process.env.VQ_APP_VERSION || projectVersion();

// The entry page paints without waiting for a script or a request: the frame
// of the root layout with the version is written into it, and the style sheet
// that index.html links is put into the page itself (and left out of the
// files when no script names it).
function entryPage() {
  return {
    name: 'velmoranquist-entry-page',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        let out = html.replace(STATIC_FRAME_MARKER, staticFrameHtml(version));
        if (!ctx.bundle) return out;
        const bundle = ctx.bundle;
        out = out.replace(/<link rel="stylesheet"[^>]*href="\/([^"]+\.css)"[^>]*>/g, (tag, file) => {
          const asset = bundle[file];
          if (!asset || asset.type !== 'asset') return tag;
          const named = Object.values(bundle).some((c) => c.type === 'chunk' && c.code.includes(file));
          if (!named) delete bundle[file];
          const css = typeof asset.source === 'string' ? asset.source : new TextDecoder().decode(asset.source);
          return `<style>${css.trim()}</style>`;
        });
        return out;
      },
    },
  };
}

// The build output is compiled into the program; VQ_UI_OUT_DIR lets the
// CMake build put it in its own tree.
export default defineConfig({
  plugins: [svelte(), entryPage()],
  base: '/',
  define: { __VQ_BUILD_STAMP__: JSON.stringify(stamp) },
  build: {
    outDir: process.env.VQ_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsDir: '_app/immutable',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
