// The certificates page's own work: the reload of its data, the start-up
// expiry notice, the automatic DEHú pass of each page instance, and the
// desktop notifications they show. The page hands in the command functions
// and what receives the results, so this module knows no framework.

import { errorText, invokePlugin } from './invoke.js';
import { clientToCertRow } from './cert-rows.js';
import { altaBackoff, expiringRows, isWatched, pendingCount } from './cert-list.js';
import { dehuNews, downloadsNotice, expiryNotice } from './cert-page.js';
import { readText, storageKeys, writeText } from './storage.js';

export const RELOAD_EVERY_MS = 300_000; // five minutes

/**
 * Desktop notifications through the web view's notification interface (the
 * shell's notification module serves it). `granted()` is the permission test:
 * while the web view's permission is "default" the shell's own check decides;
 * otherwise only "granted" grants. `ask()` tests and, when not granted,
 * requests permission.
 */
export function createNotifier({ win = globalThis, plugin = invokePlugin } = {}) {
  async function granted() {
    const N = win.Notification;
    if (!N) return false;
    const permission = N.permission;
    if (permission === 'default') return (await plugin('plugin:notification|is_permission_granted', {})) === true;
    return permission === 'granted';
  }
  async function ask() {
    if (await granted()) return true;
    return (await win.Notification.requestPermission()) === 'granted';
  }
  function show({ title, body }) {
    new win.Notification(title, { body });
  }
  return { granted, ask, show };
}

/**
 * Resolves once the web view has drawn its next frame: in the callbacks of
 * the frame after it, so that what the caller then changes is drawn in that
 * one. After `waitMs` when no frame comes (a hidden window draws none); at
 * once where there are no frames to wait for.
 */
export function afterNextFrame({ win = globalThis, waitMs = 100 } = {}) {
  /** @type {Promise<void>} */
  const drawn = new Promise((resolve) => {
    if (typeof win.requestAnimationFrame !== 'function') return resolve();
    const timer = win.setTimeout(resolve, waitMs);
    win.requestAnimationFrame(() =>
      win.requestAnimationFrame(() => {
        win.clearTimeout(timer);
        resolve();
      }),
    );
  });
  return drawn;
}

/**
 * Reloads the page's data: settings, then the certificate list, then the
 * client list, each waiting for the one before (the list's pass over the
 * shared folder may bring clients). `page` receives what arrives
 * (setSettings, setList, setClientList, setError, pruneSelection, setLoaded);
 * the page is loaded once the list is there, so that its rows are drawn
 * while the client list is on its way; a failure stops there and becomes the
 * page error, keeping what came before. The list's rows are drawn in a task
 * of their own after `afterFrame()`: with thousands of certificates, reading
 * the reply and drawing the table in one task would hold up the frames for
 * both.
 */
export async function reloadCertificates(api, page, { afterFrame = afterNextFrame } = {}) {
  page.setError('');
  try {
    page.setSettings(await api.settingsGet());
    const list = await api.certificatesList();
    page.setList(list.certificates ?? [], list.sync ?? null);
    await afterFrame();
    page.setLoaded();
    page.setClientList(await api.clientsList());
    api.refreshDehuSummary();
    page.pruneSelection();
  } catch (e) {
    page.setError(errorText(e));
  } finally {
    page.setLoaded();
  }
}

/**
 * The rows after a metadata save: the rows of the saved certificate carry the
 * record the core stored and sent back; the others stay as they are (the
 * same objects). The full reload stays for the timer and the page's opening.
 */
export function withSavedMeta(rows, record) {
  if (!record || typeof record.fingerprint !== 'string') return rows;
  const fp = record.fingerprint.toUpperCase();
  let changed = false;
  const next = rows.map((r) => {
    if (typeof r.fingerprint !== 'string' || r.fingerprint.toUpperCase() !== fp) return r;
    changed = true;
    return { ...r, meta: record };
  });
  return changed ? next : rows;
}

/**
 * The notice of expiring certificates, once per window session and only with
 * notify_on_startup; `base` are the page's base rows. Any failure ends it silently.
 */
export async function startupExpiryNotice({ settings, base, notifier }) {
  try {
    if (!settings.notify_on_startup) return;
    if (readText('session', storageKeys.notified) !== null) return;
    const notice = expiryNotice(expiringRows(base, settings));
    if (!notice) return;
    if (!(await notifier.ask())) return;
    notifier.show(notice);
    writeText('session', storageKeys.notified, '1');
  } catch {
    /* the notice just does not appear */
  }
}

/** The watched holders the automatic pass queries: rows, then client pseudo-rows. */
export function autoPassTargets(rows, clients, now) {
  const seen = new Set();
  return [...rows, ...clients.map(clientToCertRow)].filter((r) => {
    if (!isWatched(r) || altaBackoff(r, now)) return false;
    // A certificate listed by both stores is one holder to query.
    const key = r.fingerprint.toUpperCase();
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/**
 * The automatic DEHú pass of one page instance: a second call does nothing.
 * `run({rows, api, reload, notifier, now})` with `rows` all rows of the list.
 */
export function createAutoDehuPass() {
  let ran = false;
  return async function autoDehuPass({ rows, api, reload, notifier, now = Math.floor(Date.now() / 1000) }) {
    if (ran) return;
    ran = true;
    let clients = [];
    try {
      clients = (await api.dehuClientsList()) ?? [];
    } catch {
      clients = [];
    }
    const targets = autoPassTargets(rows, clients, now);
    if (targets.length === 0) return;
    const noted = new Map(targets.map((t) => [t.fingerprint, pendingCount(t)]));

    api.dehuRealizadasAuto().then(
      async (reply) => {
        const notice = downloadsNotice(reply?.downloaded ?? 0);
        try {
          if (notice && (await notifier.granted())) notifier.show(notice);
        } catch {
          /* ignored */
        }
      },
      () => {},
    );

    try {
      const statuses = await api.dehuCheck(
        targets.map((t) => t.fingerprint),
        true,
      );
      await reload();
      const news = dehuNews(statuses, noted, targets);
      if (!news) return;
      if (!(await notifier.ask())) return;
      notifier.show(news);
    } catch {
      /* the pass ends silently */
    }
  };
}

/**
 * Runs `work(item)` for every item in the web view's idle time, a few
 * milliseconds at a time, so that it never holds up a frame or a keystroke;
 * returns the function that stops it. Where the web view has no idle
 * callbacks, short time-outs stand in for them.
 */
export function inIdleTime(items, work, { win = globalThis, sliceMs = 4 } = {}) {
  const idle = typeof win.requestIdleCallback === 'function';
  const request = idle ? (f) => win.requestIdleCallback(f, { timeout: 1000 }) : (f) => win.setTimeout(f, 16);
  const cancel = idle ? (h) => win.cancelIdleCallback(h) : (h) => win.clearTimeout(h);
  const now = () => win.performance?.now?.() ?? Date.now();
  let i = 0;
  let handle = null;
  const step = () => {
    handle = null;
    const end = now() + sliceMs;
    do work(items[i++]);
    while (i < items.length && now() < end);
    if (i < items.length) handle = request(step);
  };
  if (items.length > 0) handle = request(step);
  return () => {
    if (handle !== null) cancel(handle);
    handle = null;
  };
}
