// What the certificates page draws from its rows: dates in the Spanish
// formats, the head, the table area, the cells of one row, the client
// choices, the desktop notices' texts, the CSV file name and the address
// fragment. Framework-free; the page and its panel only render these.

import { kindLabels, providerLabels, sourceLabels } from './labels.js';
import { dehuErrorCode, dehuErrorLabel, expiryLevel } from './rules.js';
import {
  NO_CLIENT,
  clientNames,
  compareEs,
  groupByClient,
  groupEntry,
  hasNif,
  isWatched,
  pendingCount,
  rowName,
} from './cert-list.js';
import { certificadosTexts as T, panelTexts as P } from '../strings/certificados.js';

const present = (v) => v !== null && v !== undefined;
const nonEmpty = (v) => typeof v === 'string' && v !== '';
const hasError = (d) => !!d && nonEmpty(d.error);

// ---- Dates -------------------------------------------------------------------

// Made on their first use, so that the locale data is read only when a date is shown.
let formats = null;
const dateFormats = () =>
  (formats ??= {
    short: new Intl.DateTimeFormat('es-ES', { day: '2-digit', month: '2-digit', year: 'numeric' }),
    dateTime: new Intl.DateTimeFormat('es-ES', { dateStyle: 'medium', timeStyle: 'short' }),
  });

/** A Unix-second time as the instant it names. */
export const fromUnix = (ts) => new Date(ts * 1000);

/** A date text as the web view reads it, or null when it reads no date. */
export function textDate(text) {
  if (!nonEmpty(text)) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** {dd/mm/yyyy}: two-digit day, two-digit month, four-digit year, in local time. */
export function shortDate(date) {
  return date ? dateFormats().short.format(date) : '';
}

/** {fecha y hora}: the Spanish medium date followed by the short time, in local time. */
export function dateTime(date) {
  return date ? dateFormats().dateTime.format(date) : '';
}

/** Whole days from today to the day of `ts`, both counted as UTC days. */
export function dayCount(ts, now) {
  return Math.floor(ts / 86400) - Math.floor(now / 86400);
}

// ---- Names and choices ---------------------------------------------------------

/** The alias, else the holder (the Titular cell and the duplicate hint). */
export function aliasOrHolder(row) {
  return [row?.meta?.alias, row?.info?.holder].find(nonEmpty) ?? '';
}

/** The names of the first three rows joined, with " y {n − 3} más" after. */
export function namesLine(names) {
  const head = names.slice(0, 3).join(T.namesSeparator);
  return names.length > 3 ? head + T.namesMore(names.length - 3) : head;
}

/** The client list merged with the clients of the base rows, without repeats, collated. */
export function clientChoices(clientList, base) {
  return [...new Set([...(clientList ?? []), ...clientNames(base)])].filter(nonEmpty).sort(compareEs);
}

/** Counts of the client filter: '' all rows, NO_CLIENT those without client, then each client. */
export function clientCounts(base) {
  const counts = { '': base.length, [NO_CLIENT]: 0 };
  for (const r of base) {
    const c = r.meta?.client;
    if (!nonEmpty(c)) counts[NO_CLIENT] += 1;
    else counts[c] = (counts[c] ?? 0) + 1;
  }
  return counts;
}

// ---- Head and table area ---------------------------------------------------------

export function headCounts({ loaded, error, visible, base, sync }) {
  if (!loaded || nonEmpty(error)) return null;
  let text = T.counts(visible, base);
  if (sync) {
    // Writes into the shared folder that failed: the list is whole, the
    // changes of this PC wait for the next pass. What could not be read is
    // said below the head (vaultUnreadLines).
    const unread = vaultUnreadLines(sync);
    const failed = textList(sync.errors);
    if (failed.length) text += T.vaultNotWritten(failed.join(' · '));
    if (unread.length) text += T.vaultUnread;
    if (!failed.length && !unread.length) text += ` ${T.vaultSynced}`;
    if ((sync.available ?? 0) > 0) text += T.notInstalledHere(sync.available);
  }
  return text;
}

const textList = (v) => (Array.isArray(v) ? v.filter(nonEmpty) : []);

/**
 * The texts of what the list could not read or take in from the vault (a
 * damaged file, the shared folder out of reach), one line each; [] when
 * there is none. The list shows everything else.
 */
export function vaultUnreadLines(sync) {
  return sync ? textList(sync.unread) : [];
}

export function showWelcome({ loaded, error, settings }) {
  if (!loaded || nonEmpty(error)) return false;
  return !settings.org_asked || (settings.sync_folder === '' && !settings.onboarding_done);
}

/** The table area's first case that applies: a text, or null for the table. */
export function tableAreaText({ loaded, error, rows, base, visible }) {
  if (!loaded) return T.loading;
  if (rows.length === 0 && !nonEmpty(error)) return T.noCerts;
  if (base.length === 0 && !nonEmpty(error)) return T.noSigning(rows.length);
  if (visible.length === 0) return T.noMatch;
  return null;
}

/**
 * The lines of the table body in order: the visible rows, or while grouping
 * each group's line followed by its rows unless it is collapsed. Each line has
 * a key unique in the table, and either `row` or `group` (with `collapsed`).
 */
export function tableLines(visible, grouped, collapsed) {
  const rowLine = (row) => ({ key: `r|${row.fingerprint}|${row.source}`, row });
  if (!grouped) return visible.map(rowLine);
  const out = [];
  for (const group of groupByClient(visible)) {
    const isCollapsed = collapsed.has(groupEntry(group.client));
    out.push({ key: `g|${group.client}`, group, collapsed: isCollapsed });
    if (!isCollapsed) for (const row of group.rows) out.push(rowLine(row));
  }
  return out;
}

// ---- Cells -----------------------------------------------------------------------

export function duplicateBadge(row, dup) {
  const others = dup.get(row.fingerprint);
  if (!others) return null;
  const lines = others.map((o) => {
    const d = textDate(o.info?.not_after);
    return T.duplicateHintLine(aliasOrHolder(o), d ? shortDate(d) : T.unknownDate, !!o.on_this_machine);
  });
  return { text: T.duplicateBadge(others.length + 1), hint: [T.duplicateHintHead, ...lines].join('\n') };
}

/** The organization line under the holder, or null when it is not shown. */
export function organizationLine(info) {
  if (!info) return null;
  const org = info.organization;
  const id = info.organization_id;
  if (present(org) || (present(id) && info.kind !== 'sello-empresa')) {
    return [org, id].filter(present).join(T.orgSeparator);
  }
  return null;
}

export function nifCell(info) {
  return info?.nif ?? info?.organization_id ?? '';
}

export const kindLabel = (info) => (info ? (kindLabels[info.kind] ?? info.kind) : '');
export const providerLabel = (info) => (info ? (providerLabels[info.provider] ?? info.provider) : '');

export function expiryPill(daysLeft, settings) {
  if (!present(daysLeft)) return null;
  const level = expiryLevel(daysLeft, settings);
  if (daysLeft < 0) return { level, text: T.expiredAgo(-daysLeft) };
  if (daysLeft === 0) return { level, text: T.expiresToday };
  return { level, text: T.daysLeft(daysLeft) };
}

export function expiryDate(info) {
  return shortDate(textDate(info?.not_after));
}

/** The DEHú cell: {kind, text, hint, code?}, kind one of alta, error, pending, ok, unwatched, none. */
export function dehuCell(row) {
  const d = row.dehu;
  if (hasError(d)) {
    const code = dehuErrorCode(d.error);
    if (code === '4102' || code === '4103') return { kind: 'alta', text: T.altaPending, hint: d.error, code };
    return { kind: 'error', text: dehuErrorLabel(d.error), hint: d.error };
  }
  if (d) {
    const n = pendingCount(row);
    if (n > 0)
      return {
        kind: 'pending',
        text: T.pendingPill(n),
        hint: T.pendingHint(d.notificaciones ?? 0, d.comunicaciones ?? 0),
      };
    return { kind: 'ok', text: T.upToDate, hint: T.checkedHint(dateTime(fromUnix(d.checked_at ?? 0))) };
  }
  if (hasNif(row) && !isWatched(row)) return { kind: 'unwatched', text: T.unwatched, hint: T.unwatchedHint };
  return { kind: 'none', text: T.noDehu, hint: '' };
}

export function sourceText(row) {
  const label = sourceLabels[row.source] ?? row.source;
  return row.on_this_machine && row.in_vault ? label + T.inVaultToo : label;
}

export function stateText(row) {
  if (!row.on_this_machine) return T.notInstalled;
  return row.active ? T.active : T.inactive;
}

// ---- Notices -------------------------------------------------------------------------

/** The start-up expiry notice of these rows (already `expiringRows`), or null for none. */
export function expiryNotice(rows) {
  if (rows.length === 0) return null;
  return {
    title: rows.length === 1 ? T.expiringOne : T.expiringMany(rows.length),
    body: namesLine(rows.map(rowName)),
  };
}

/** The automatic pass's news: statuses without error whose totals grew since `noted`. */
export function dehuNews(statuses, noted, targets) {
  const byFingerprint = new Map(targets.map((t) => [t.fingerprint, t]));
  const news = (statuses ?? []).filter(
    (s) => !hasError(s) && (s.notificaciones ?? 0) + (s.comunicaciones ?? 0) > (noted.get(s.fingerprint) ?? 0),
  );
  if (news.length === 0) return null;
  const names = news.map((s) => {
    const t = byFingerprint.get(s.fingerprint);
    return [t?.meta?.alias, t?.info?.holder, s.nif].find(nonEmpty) ?? '';
  });
  return { title: news.length === 1 ? T.newsOne : T.newsMany(news.length), body: namesLine(names) };
}

export function downloadsNotice(downloaded) {
  return downloaded > 0 ? { title: T.docsTitle, body: T.docsBody(downloaded) } : null;
}

// ---- CSV, fragment, tags ------------------------------------------------------------------

/** "certificados-{YYYY-MM-DD}.csv" with the current date in UTC. */
export function csvFileName(now = new Date()) {
  return T.csvName(now.toISOString().slice(0, 10));
}

/** The fingerprint an address fragment names, upper-cased, or null. */
export function fragmentFingerprint(hash) {
  const raw = (hash ?? '').replace(/^#/, '');
  if (raw === '') return null;
  try {
    return decodeURIComponent(raw).toUpperCase();
  } catch {
    return null;
  }
}

/** Tags from the form's text: split at ",", blanks trimmed, empty pieces dropped. */
export function splitTags(text) {
  return (text ?? '')
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

// ---- Panel ---------------------------------------------------------------------------------

export function expiryDetail(daysLeft) {
  if (!present(daysLeft)) return '';
  return daysLeft < 0 ? P.daysAgo(-daysLeft) : P.daysLeft(daysLeft);
}

/** The history line of the vault block, or null for an empty history. */
export function historyLine(history) {
  if (!history || history.length === 0) return null;
  return P.history(history.length, dateTime(fromUnix(history[0][1])));
}

/** The DEHú block of a watched row: its case and what it shows. */
export function dehuBlock(row, now) {
  const d = row.dehu;
  if (!d) return { kind: 'never' };
  if (hasError(d)) {
    const code = dehuErrorCode(d.error);
    if (code === '4102' || code === '4103')
      return { kind: 'alta', code, note: code === '4102' ? P.notRegistered : P.notAuthorised };
    return { kind: 'error', label: dehuErrorLabel(d.error), error: d.error };
  }
  const checked = dateTime(fromUnix(d.checked_at ?? 0));
  const notificaciones = d.notificaciones ?? 0;
  const comunicaciones = d.comunicaciones ?? 0;
  if (notificaciones + comunicaciones === 0) return { kind: 'clear', checked };
  const items = (d.items ?? [])
    .filter((i) => !i.seen)
    .map((i) => {
      let due;
      if (!present(i.plazo_hasta_ts)) due = { text: P.communication, urgent: false };
      else {
        const n = dayCount(i.plazo_hasta_ts, now);
        due = n < 0 ? { text: P.overdue, urgent: false } : { text: P.daysRemaining(n), urgent: n <= 2 };
      }
      return {
        emisor: i.emisor,
        due,
        line: P.itemLine(i.concepto, shortDate(fromUnix(i.puesta_disposicion_ts ?? 0))),
        identificador: i.identificador,
      };
    });
  return {
    kind: 'pending',
    notificaciones,
    comunicaciones,
    oldest: present(d.oldest_ts) ? P.oldest(shortDate(fromUnix(d.oldest_ts))) : null,
    checked,
    archived: (d.archived ?? 0) > 0 ? P.archived(d.archived) : null,
    items,
  };
}

/** The code the registration guide opens with from the panel: the last error's, else 4102. */
export function guideCode(row) {
  const code = hasError(row.dehu) ? dehuErrorCode(row.dehu.error) : null;
  return code ?? '4102';
}

/** The removal line of the panel, or null when the row cannot be removed from anywhere. */
export function removalNote(row) {
  const here = row.on_this_machine && row.writable;
  if (!here && !row.in_vault) return null;
  if (row.on_this_machine && row.in_vault) return P.removeBoth;
  return here ? P.removeHere : P.removeVault;
}
