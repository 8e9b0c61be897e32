// The pages' lint: ESLint's recommended rules and the Svelte plugin's, over
// the pages (run in the web view) and their node --test files. scripts/lint
// runs it; a finding fails the test run.
import js from '@eslint/js';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';

export default [
  js.configs.recommended,
  ...svelte.configs.recommended,
  {
    files: ['src/**/*.{js,svelte}'],
    // The build stamp is put in by the Vite build (vite.config.js, define).
    languageOptions: { globals: { ...globals.browser, __VQ_BUILD_STAMP__: 'readonly' } },
  },
  {
    rules: {
      // {' '} keeps a space that Svelte 5 trims at the start of an element or block.
      'svelte/no-useless-mustaches': 'off',
    },
  },
  {
    files: ['tests/**/*.js'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
];
