// The start script: the channel delivery for the shell, the application with
// its router, then the first route.
import { mount } from 'svelte';
import App from './App.svelte';
import { router } from './app-router.js';
import { installChannelDelivery } from './lib/channel.js';
import './app.css';

installChannelDelivery(window);
mount(App, { target: document.getElementById('app') });
router.start();
