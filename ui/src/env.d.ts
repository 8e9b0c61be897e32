// What the page code finds besides its own modules: Vite's import.meta.glob,
// and the build stamp that the Vite build puts in (vite.config.js, define).
/// <reference types="vite/client" />

declare const __VQ_BUILD_STAMP__: string;
