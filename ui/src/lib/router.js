// The client-side router on the history API: URL paths, no fragments. A route
// is {path, load, props?}: `load` returns a promise of the page's module,
// whose default export is the page component. The router shows the route of
// the current address, follows the links of the page and the browser's back
// and forward, and preloads a route's code when the pointer rests on a link.

import { writable } from 'svelte/store';
import { errorText } from './invoke.js';
import { errorTexts } from '../strings/error.js';

export const PRELOAD_DELAY_MS = 20;

/** The path without one trailing "/" ("/" stays "/"). */
export function normalizePath(path) {
  const p = path || '/';
  return p.length > 1 && p.endsWith('/') ? p.slice(0, -1) : p;
}

/** The route whose path is exactly `path`, or null. */
export function matchRoute(routes, path) {
  return routes.find((r) => r.path === path) ?? null;
}

/** "/" is active only on "/"; any other entry on every path that begins with its own. */
export function isActive(entryPath, currentPath) {
  if (entryPath === '/') return currentPath === '/';
  return currentPath.startsWith(entryPath);
}

/**
 * The path the router should show for a click, or null when the click is the
 * browser's: another button or a modifier key, already handled, a target
 * other than this window, a download, another scheme or host than `base` (the
 * window's location). Scheme and host are compared, not origins: the
 * program's own scheme has an opaque origin, as "mailto:" has.
 */
export function routedPath(click, anchor, base) {
  if (!anchor || click.defaultPrevented || click.button !== 0) return null;
  if (click.metaKey || click.ctrlKey || click.shiftKey || click.altKey) return null;
  if (anchor.target && anchor.target !== '_self') return null;
  if (anchor.hasAttribute?.('download')) return null;
  const href = anchor.href;
  if (!href) return null;
  let url;
  try {
    url = new URL(href);
  } catch {
    return null;
  }
  if (url.protocol !== base.protocol || url.host !== base.host) return null;
  return url.pathname + url.search + url.hash;
}

function anchorOf(event) {
  const path = event.composedPath?.() ?? [];
  return path.find((n) => n && n.nodeName === 'A') ?? null;
}

/**
 * The router of one window. `page` holds {path, component, props, error},
 * error being {status, message} for the error page. `buildStamp` is the build's
 * own stamp, compared with "/_app/version.json" after a page failed to load.
 */
export function createRouter({
  routes,
  win = window,
  buildStamp = /** @type {string | null} */ (null),
  log = console,
}) {
  /** @type {import('svelte/store').Writable<{path: string, component: any, props: Record<string, any>, error: {status: number, message: string} | null}>} */
  const page = writable({ path: normalizePath(win.location.pathname), component: null, props: {}, error: null });
  const loaded = new Map();
  let shown = 0;

  function load(route) {
    let p = loaded.get(route);
    if (!p) {
      p = Promise.resolve().then(() => route.load());
      loaded.set(route, p);
      p.catch(() => loaded.delete(route));
    }
    return p;
  }

  async function stampChanged() {
    if (!buildStamp) return false;
    try {
      const r = await win.fetch('/_app/version.json', { cache: 'no-store' });
      const { version } = await r.json();
      return typeof version === 'string' && version !== buildStamp;
    } catch {
      return false;
    }
  }

  async function show(path) {
    const n = ++shown;
    const route = matchRoute(routes, path);
    if (!route) {
      page.set({ path, component: null, props: {}, error: { status: 404, message: errorTexts.notFound(path) } });
      return;
    }
    try {
      const module = await load(route);
      if (n !== shown) return;
      page.set({ path, component: module.default, props: route.props ?? {}, error: null });
    } catch (e) {
      if (n !== shown) return;
      log.error(e);
      if (await stampChanged()) {
        win.location.assign(path);
        return;
      }
      page.set({ path, component: null, props: {}, error: { status: 500, message: errorText(e) } });
    }
  }

  // The current address, with one trailing "/" dropped from the address bar too.
  function showCurrent() {
    const { pathname, search, hash } = win.location;
    const path = normalizePath(pathname);
    if (path !== pathname) win.history.replaceState(win.history.state, '', path + search + hash);
    return show(path);
  }

  /** Shows `target` (a path, with search and fragment if any) and records it in the history. */
  function goto(target, { replace = false } = {}) {
    const url = new URL(target, win.location.href);
    const path = normalizePath(url.pathname);
    const where = path + url.search + url.hash;
    if (replace) win.history.replaceState(null, '', where);
    else if (where !== win.location.pathname + win.location.search + win.location.hash) {
      win.history.pushState(null, '', where);
    }
    win.scrollTo?.(0, 0);
    return show(path);
  }

  /** Loads a route's code ahead of a visit; failures are left for the visit. */
  function preload(target) {
    const route = matchRoute(routes, normalizePath(new URL(target, win.location.href).pathname));
    if (route) load(route).catch(() => {});
  }

  const onClick = (e) => {
    const target = routedPath(e, anchorOf(e), win.location);
    if (target === null) return;
    e.preventDefault();
    goto(target);
  };
  let hoverTimer = null;
  const onOver = (e) => {
    const target = routedPath({ button: 0 }, anchorOf(e), win.location);
    if (target === null) return;
    win.clearTimeout(hoverTimer);
    hoverTimer = win.setTimeout(() => preload(target), PRELOAD_DELAY_MS);
  };
  const onOut = () => win.clearTimeout(hoverTimer);
  const onPop = () => showCurrent();

  /** Follows links and the history from now on; returns the function that stops it. */
  function start() {
    win.document.addEventListener('click', onClick);
    win.document.addEventListener('mouseover', onOver);
    win.document.addEventListener('mouseout', onOut);
    win.addEventListener('popstate', onPop);
    showCurrent();
    return () => {
      win.document.removeEventListener('click', onClick);
      win.document.removeEventListener('mouseover', onOver);
      win.document.removeEventListener('mouseout', onOut);
      win.removeEventListener('popstate', onPop);
      win.clearTimeout(hoverTimer);
    };
  }

  return { page, start, goto, preload };
}
