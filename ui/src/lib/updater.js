// The update flow and its store, shared by the update banner and the About
// page. `updaterStore` holds {state}, where state is one phase:
//
//   {phase: 'idle'}                        initial; after a silent check that found nothing or failed
//   {phase: 'checking'}                    a check is running
//   {phase: 'available', update}           an update was found
//   {phase: 'up-to-date', at}              a manual check found nothing (at: ms since the epoch)
//   {phase: 'error', message}              a manual check, a download or an installation failed
//   {phase: 'downloading', update, percent} percent 0-100, or null while the size is unknown
//   {phase: 'ready', update}               installed; the restart follows

import { writable, get } from 'svelte/store';
import { errorText } from './invoke.js';
import * as updaterPlugin from './updater-plugin.js';

export const CHECK_EVERY_MS = 21_600_000; // six hours

/** Percent of `received` out of `total`, rounded; null while the total is unknown or 0. */
export function downloadPercent(received, total) {
  if (!total) return null;
  return Math.min(100, Math.max(0, Math.round((received / total) * 100)));
}

/**
 * One update flow over the given plugin calls (check, downloadAndInstall,
 * restart); `now` gives the time in milliseconds, `timers` the interval functions.
 */
export function createUpdater({ plugin = updaterPlugin, now = () => Date.now(), timers = globalThis } = {}) {
  const store = writable({ state: { phase: 'idle' } });
  const phase = () => get(store).state.phase;
  const enter = (state) => store.set({ state });

  async function checkForUpdate(silent = false) {
    if (phase() === 'checking' || phase() === 'downloading') return;
    enter({ phase: 'checking' });
    let update;
    try {
      update = await plugin.check();
    } catch (e) {
      enter(silent ? { phase: 'idle' } : { phase: 'error', message: errorText(e) });
      return;
    }
    const at = now();
    if (update) enter({ phase: 'available', update });
    else enter(silent ? { phase: 'idle' } : { phase: 'up-to-date', at });
  }

  async function installUpdate() {
    const state = get(store).state;
    if (state.phase !== 'available' && state.phase !== 'ready') return;
    const { update } = state;
    enter({ phase: 'downloading', update, percent: null });
    let total = null;
    let received = 0;
    try {
      await plugin.downloadAndInstall(update, (event) => {
        if (event?.event === 'Started') {
          total = event.data?.contentLength ?? null;
        } else if (event?.event === 'Progress') {
          received += Number(event.data?.chunkLength) || 0;
          enter({ phase: 'downloading', update, percent: downloadPercent(received, total) });
        }
      });
      enter({ phase: 'ready', update });
      await plugin.restart();
    } catch (e) {
      enter({ phase: 'error', message: errorText(e) });
    }
  }

  /** A silent check now and every six hours; returns the function that stops them. */
  function startUpdateChecks() {
    checkForUpdate(true);
    const id = timers.setInterval(() => checkForUpdate(true), CHECK_EVERY_MS);
    return () => timers.clearInterval(id);
  }

  return { updaterStore: store, checkForUpdate, installUpdate, startUpdateChecks };
}

// The window's one flow.
const flow = createUpdater();
export const updaterStore = flow.updaterStore;
export const checkForUpdate = flow.checkForUpdate;
export const installUpdate = flow.installUpdate;
export const startUpdateChecks = flow.startUpdateChecks;
