import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build output is compiled into the program; VQ_UI_OUT_DIR lets the
// CMake build put it in its own tree.
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: process.env.VQ_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsDir: '_app/immutable',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
