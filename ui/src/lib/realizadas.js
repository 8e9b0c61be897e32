// The rules of the two pages of delivered items ("realizadas": what was
// already opened on DEHú), free of the framework: the watched holders, the
// merge of replies, the list with its holder selection, filters and order,
// the missing documents, the action of each line, the labels and dates, and
// the strictly sequential runs of searches and downloads.
//
// The documents page uses every rule; the opened-notifications page is its
// reduced form (mode 'abiertas': no service window, no documents of other PCs,
// no receipts).
import { estadoLabels } from './labels.js';
import { documentosTexts as D } from '../strings/documentos.js';

/** The service serves a document for 29 days after it was made available. */
export const DEHU_WINDOW_S = 2505600;

export const nowSeconds = () => Math.max(0, Math.floor(Date.now() / 1000));

const asciiUpper = (s) => String(s ?? '').replace(/[a-z]/g, (c) => c.toUpperCase());
/** Fingerprints and keys compare ignoring ASCII case. */
export const sameFingerprint = (a, b) => asciiUpper(a) === asciiUpper(b);

const nonEmpty = (s) => typeof s === 'string' && s !== '';
// A document saved by another PC carries its identity, which may be empty
// (then it reads "otro equipo"): present is what counts.
const sharedElsewhere = (row) => typeof row.shared_by === 'string';

/** The name under which the pages of notifications and documents show a holder. */
export function holderName(row) {
  const info = row?.info ?? {};
  if ((info.kind === 'representante' || info.kind === 'sello-empresa') && nonEmpty(info.organization)) {
    return info.organization;
  }
  for (const name of [row?.meta?.alias, info.holder, row?.display_name]) if (nonEmpty(name)) return name;
  return '';
}

/** Rows on this machine with a NIF and marked for DEHú, in row order. */
export const watchedHolders = (rows) =>
  (rows ?? []).filter((r) => r.on_this_machine === true && nonEmpty(r.info?.nif) && r.meta?.dehu_enabled === true);

export const holderOf = (holders, fingerprint) => holders.find((h) => sameFingerprint(h.fingerprint, fingerprint));

/** The kept replies whose fingerprint is (exactly) one of the new ones' go; the new ones are appended. */
export function mergeReplies(kept, fresh) {
  const incoming = fresh ?? [];
  const replaced = new Set(incoming.map((r) => r.fingerprint));
  return [...(kept ?? []).filter((r) => !replaced.has(r.fingerprint)), ...incoming];
}

const filterRules = {
  todas: () => true,
  notificaciones: (row) => row.item?.tipo === 'notificacion',
  comunicaciones: (row) => row.item?.tipo === 'comunicacion',
  'sin-descargar': (row) => !nonEmpty(row.file_path),
};
export const filterKeys = Object.keys(filterRules);

/**
 * The lines of the list: {holder, fingerprint, row, key}, one per item of every
 * reply that has a watched holder (and is the selected one when a holder is
 * selected), kept by the filter, newest first (the order of equal dates kept).
 */
export function listEntries(replies, holders, selected = '', filter = 'todas') {
  const keep = filterRules[filter] ?? filterRules.todas;
  const entries = [];
  for (const reply of replies ?? []) {
    if (selected && !sameFingerprint(reply.fingerprint, selected)) continue;
    const holder = holderOf(holders, reply.fingerprint);
    if (!holder) continue;
    for (const row of reply.items ?? []) {
      if (keep(row)) {
        const key = `${reply.fingerprint}\u0000${row.item?.identificador ?? ''}`;
        entries.push({ holder, fingerprint: holder.fingerprint, row, key });
      }
    }
  }
  const ts = (e) => Number(e.row.item?.puesta_disposicion_ts ?? 0);
  return entries
    .map((e, i) => /** @type {[typeof e, number]} */ ([e, i]))
    .sort((a, b) => ts(b[0]) - ts(a[0]) || a[1] - b[1])
    .map(([e]) => e);
}

/** Made available less than 29 days ago (strictly). */
export const inDehuWindow = (entry, now = nowSeconds()) =>
  Number(entry.row.item?.puesta_disposicion_ts ?? 0) > now - DEHU_WINDOW_S;

/**
 * The entries the main button downloads: no saved file and no failed
 * download; on the documents page also not saved by another PC and within
 * the service window.
 */
export function missingEntries(entries, mode = 'documentos', now = nowSeconds()) {
  return entries.filter((e) => {
    if (nonEmpty(e.row.file_path) || nonEmpty(e.row.download_error)) return false;
    if (mode === 'abiertas') return true;
    return !sharedElsewhere(e.row) && inDehuWindow(e, now);
  });
}

export const lastSearch = (replies) => (replies ?? []).reduce((m, r) => Math.max(m, Number(r.checked_at ?? 0)), 0);
export const itemsFound = (replies) => (replies ?? []).reduce((n, r) => n + (r.items?.length ?? 0), 0);

/** The replies of watched holders whose last search failed: {fingerprint, name, error}. */
export function failedSearches(replies, holders) {
  return (replies ?? [])
    .filter((r) => nonEmpty(r.error))
    .map((r) => ({ reply: r, holder: holderOf(holders, r.fingerprint) }))
    .filter((x) => x.holder)
    .map(({ reply, holder }) => ({
      fingerprint: reply.fingerprint,
      name: holderName(holder) || reply.fingerprint,
      error: reply.error,
    }));
}

/** The choices of the holder picker: all, then each watched holder with its reply's item count. */
export function holderChoices(holders, replies) {
  const choices = [{ value: '', label: D.holderAll(itemsFound(replies)) }];
  for (const h of holders) {
    const reply = (replies ?? []).find((r) => sameFingerprint(r.fingerprint, h.fingerprint));
    choices.push({
      value: h.fingerprint,
      label: D.holderChoice(holderName(h), reply ? (reply.items?.length ?? 0) : null),
    });
  }
  return choices;
}

/** "user@host" reads "user (host)"; no "@" as it is; empty or missing: "otro equipo". */
export function sharedByLabel(identity) {
  if (!nonEmpty(identity)) return D.sharedOther;
  const at = identity.indexOf('@');
  return at < 0 ? identity : `${identity.slice(0, at)} (${identity.slice(at + 1)})`;
}

export const estadoLabel = (estado) => estadoLabels[estado] ?? estado ?? '';
export const tipoLabel = (tipo) => D.tipo[tipo] ?? tipo ?? '';

/** Unix seconds as an es-ES dd/mm/yyyy date in local time. */
export const dayDate = (seconds) =>
  new Date(Number(seconds) * 1000).toLocaleDateString('es-ES', { day: '2-digit', month: '2-digit', year: 'numeric' });
/** Unix seconds as an es-ES medium date with short time. */
export const searchDate = (seconds) =>
  new Date(Number(seconds) * 1000).toLocaleString('es-ES', { dateStyle: 'medium', timeStyle: 'short' });

/** 'amber' for a failed download beside a saved file, 'red' without one, '' for none. */
export function downloadErrorTone(row) {
  if (!nonEmpty(row.download_error)) return '';
  return nonEmpty(row.file_path) ? 'amber' : 'red';
}

/**
 * What the action cell of a line offers, first matching case:
 *  {kind:'saved', redownload, receipt}   open and show in folder (+ again, + receipt)
 *  {kind:'shared', label, redownload}    saved by another PC (+ download here)
 *  {kind:'download', retry}              download, or retry after a failure
 *  {kind:'outside'}                      out of the service window
 * On the opened-notifications page only 'saved' (without extras) and 'download'.
 */
export function entryAction(entry, mode = 'documentos', now = nowSeconds()) {
  const row = entry.row;
  const retry = nonEmpty(row.download_error);
  if (mode === 'abiertas') {
    return nonEmpty(row.file_path) ? { kind: 'saved', redownload: false, receipt: false } : { kind: 'download', retry };
  }
  const inside = inDehuWindow(entry, now);
  if (nonEmpty(row.file_path)) {
    const accepted = row.item?.tipo === 'notificacion' && row.item?.estado === 'ACEPTADA';
    return { kind: 'saved', redownload: inside, receipt: inside && accepted };
  }
  if (sharedElsewhere(row)) {
    const when = row.shared_at !== null && row.shared_at !== undefined ? D.sharedAt(dayDate(row.shared_at)) : '';
    return { kind: 'shared', label: D.sharedBy(sharedByLabel(row.shared_by)) + when, redownload: inside };
  }
  if (inside) return { kind: 'download', retry };
  return { kind: 'outside' };
}

/** The identificadores grouped by holder: holders in the order of their first entry, items in list order. */
export function groupByHolder(entries) {
  const groups = [];
  for (const e of entries) {
    let g = groups.find((x) => x.fingerprint === e.fingerprint);
    if (!g) groups.push((g = { fingerprint: e.fingerprint, identificadores: [] }));
    g.identificadores.push(e.row.item.identificador);
  }
  return groups;
}

/**
 * Runs `step(x)` for each element strictly one after another. Each result is
 * handed to `onResult` at once, each failure to `onError` (and the run goes
 * on); `onProgress({done, total})` is told before the first and after each.
 * @template T, R
 * @param {T[]} list
 * @param {{
 *   step: (x: T) => Promise<R>,
 *   onResult?: (result: R) => void,
 *   onError?: (error: unknown) => void,
 *   onProgress?: (progress: { done: number, total: number }) => void,
 * }} handlers
 */
export async function runInTurn(list, { step, onResult = () => {}, onError = () => {}, onProgress = () => {} }) {
  const total = list.length;
  let done = 0;
  onProgress({ done, total });
  for (const x of list) {
    try {
      onResult(await step(x));
    } catch (e) {
      onError(e);
    }
    done += 1;
    onProgress({ done, total });
  }
}

/** One download per document, grouped by holder: the [fingerprint, identificador] pairs in calling order. */
export const downloadOrder = (entries) =>
  groupByHolder(entries).flatMap((g) => g.identificadores.map((id) => [g.fingerprint, id]));

/**
 * Makes sure there is a documents folder before a download: `settings` as it
 * stands, `pick()` the folder picker (null when cancelled), `save(settings)`
 * the stored settings. Resolves with {chosen, settings}; a failed save rejects.
 */
export async function chooseDocsFolder(settings, pick, save) {
  if (!settings) return { chosen: false, settings };
  const folder = await pick();
  if (typeof folder !== 'string' || folder === '') return { chosen: false, settings };
  return { chosen: true, settings: await save({ ...settings, dehu_docs_dir: folder }) };
}

export const folderDialogOptions = () => ({ directory: true, multiple: false, title: D.folderDialog });
export const redownloadDialog = () => ({
  title: D.redownloadConfirm.title,
  kind: 'warning',
  okLabel: D.redownloadConfirm.ok,
  cancelLabel: D.redownloadConfirm.cancel,
});

/** A folder text counts as missing when it is empty after trimming. */
export const hasDocsFolder = (settings) => nonEmpty(settings?.dehu_docs_dir) && settings.dehu_docs_dir.trim() !== '';
