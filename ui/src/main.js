// The start script: the channel delivery for the shell, the application with
// its router, then the first route.
import { mount } from 'svelte';
import App from './App.svelte';
import { router } from './app-router.js';
import { installChannelDelivery } from './lib/channel.js';
import './app.css';

installChannelDelivery(window);

// The served page shows the layout's frame with the version already (see
// lib/static-frame.js); the application takes its place once that frame has
// been drawn, so the first paint never waits for the scripts.
function start() {
  const target = /** @type {HTMLElement} */ (document.getElementById('app'));
  target.replaceChildren();
  mount(App, { target });
  router.start();
}
if (document.visibilityState === 'visible' && typeof requestAnimationFrame === 'function') {
  requestAnimationFrame(() => setTimeout(start, 0));
} else {
  start();
}
