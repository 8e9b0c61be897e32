// The keys the pages keep in the web view's storage, and reading and writing
// them: a storage that cannot be read or written (or a value that does not
// parse) gives the default, and a failed write is ignored.
//
//   key                                 storage  value
//   velmoranquist:group                 session  JSON true or false: certificates grouped by client
//   velmoranquist:collapsed             session  JSON list of collapsed client groups ("__none__": no client)
//   velmoranquist:notified              session  the text "1" once the start-up expiry notice was shown
//   velmoranquist:notif:holders-open    local    the text "1" or "0": the holders card is open or closed
//   velmoranquist:backup-failed         session  the text of this start's backup that failed or came out
//                                                incomplete; "" once a backup was made whole
//   velmoranquist:store-notice-seen     session  the text of the notice of a store made anew, once dismissed

export const storageKeys = Object.freeze({
  group: 'velmoranquist:group',
  collapsed: 'velmoranquist:collapsed',
  notified: 'velmoranquist:notified',
  holdersOpen: 'velmoranquist:notif:holders-open',
  backupFailed: 'velmoranquist:backup-failed',
  storeNoticeSeen: 'velmoranquist:store-notice-seen',
});

function area(kind) {
  return kind === 'local' ? globalThis.localStorage : globalThis.sessionStorage;
}

/**
 * The text under `key` in the 'session' or 'local' storage, or `fallback`.
 * @template [T=null]
 * @param {'session' | 'local'} kind
 * @param {string} key
 * @param {T} [fallback]
 * @returns {string | T}
 */
export function readText(kind, key, fallback = /** @type {T} */ (null)) {
  try {
    const v = area(kind).getItem(key);
    return v === null || v === undefined ? fallback : v;
  } catch {
    return fallback;
  }
}

export function writeText(kind, key, text) {
  try {
    area(kind).setItem(key, String(text));
  } catch {
    /* ignored: the page keeps working with what it has */
  }
}

/**
 * The JSON value under `key`, or `fallback` when absent, unreadable or not JSON.
 * @param {'session' | 'local'} kind
 * @param {string} key
 * @param {any} [fallback]
 * @returns {any}
 */
export function readJson(kind, key, fallback = null) {
  const text = readText(kind, key, null);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function writeJson(kind, key, value) {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeText(kind, key, text);
}
