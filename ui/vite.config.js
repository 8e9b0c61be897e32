import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

// The build stamp the router compares with "/_app/version.json" after a page
// failed to load; both come from the same file of this build.
const stamp = JSON.parse(readFileSync(new URL('./public/_app/version.json', import.meta.url), 'utf8')).version;

// The build output is compiled into the program; VQ_UI_OUT_DIR lets the
// CMake build put it in its own tree.
export default defineConfig({
  plugins: [svelte()],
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
