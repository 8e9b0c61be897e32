// Rules of the notifications page: which rows are holders, their names and
// order, the item list under a filter, deadline badges and the targets of a
// check of every holder. Pure functions of their inputs; no framework.

import { dehuErrorCode, DEHU_NOT_REGISTERED, DEHU_NOT_AUTHORISED } from './rules.js';
import { altaBackoff, rowName } from './cert-list.js';

export const NO_DEADLINE = 2 ** 53 - 1;
const DAY = 86400;

export const nowSeconds = () => Math.floor(Date.now() / 1000);

const isOrg = (row) =>
  (row?.info?.kind === 'representante' || row?.info?.kind === 'sello-empresa') && !!row?.info?.organization;

export function holderName(row) {
  if (isOrg(row)) return row.info.organization;
  return rowName(row);
}

export function holderSubtitle(row) {
  const parts = [];
  if (isOrg(row)) {
    if (row.meta?.alias) parts.push(row.meta.alias);
    if (row.info.holder) parts.push(`repr. ${row.info.holder}`);
  }
  if (row?.meta?.client) parts.push(row.meta.client);
  return parts.join(' · ');
}

/** Whole UTC calendar days from now to `ts` (both Unix seconds). */
export function daysUntil(ts, now = nowSeconds()) {
  return Math.floor(ts / DAY) - Math.floor(now / DAY);
}

/** Unseen items of a row; the status counts when it carries no items. */
export function openPendingCount(row) {
  const d = row?.dehu;
  if (!d) return 0;
  const items = d.items ?? [];
  if (items.length > 0) return items.filter((i) => !i.seen).length;
  return (d.notificaciones ?? 0) + (d.comunicaciones ?? 0);
}

/**
 * When a status's items and counts were read from DEHú: its check's time
 * after a good check, the last good check's after a failed one that kept
 * them (`known_at`), null when no check answered.
 */
export function knownAt(status) {
  if (!status) return null;
  if (status.known_at !== null && status.known_at !== undefined) return status.known_at;
  return status.error ? null : (status.checked_at ?? 0);
}

/** Whether a row's status lists what DEHú said, even if its last check failed. */
export const knownStatus = (row) => knownAt(row?.dehu) !== null;

/**
 * The holder a status is of: its NIF, so that the certificates of one
 * company's representatives and a renewed certificate make one holder; a
 * status without a NIF is a holder of its own.
 */
export function holderKey(row) {
  const nif = String(row?.dehu?.nif ?? '')
    .trim()
    .toUpperCase();
  return nif ? `nif:${nif}` : `fp:${row?.fingerprint}`;
}

/**
 * One group per holder among rows with a known status, in row order: {key,
 * row, rows, entries, stale}. `row` is the row whose status is the freshest
 * (its names and its certificate stand for the holder); `entries` are the
 * holder's items, each identificador once, as {row, item} with the freshest
 * status's copy; `stale` tells that the freshest status's last check failed
 * (its items are the last known ones).
 */
export function holderGroups(rows) {
  const groups = new Map();
  for (const row of rows) {
    if (!knownStatus(row)) continue;
    const key = holderKey(row);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(row);
  }
  return [...groups.entries()].map(([key, members]) => {
    const byFreshness = [...members].sort((a, b) => knownAt(b.dehu) - knownAt(a.dehu));
    const seen = new Set();
    const entries = [];
    for (const r of byFreshness) {
      for (const item of r.dehu.items ?? []) {
        if (seen.has(item.identificador)) continue;
        seen.add(item.identificador);
        entries.push({ row: r, item });
      }
    }
    const row = byFreshness[0];
    return { key, row, rows: members, entries, stale: !!row.dehu.error };
  });
}

/** Unseen items of a holder group; the largest status count when none lists items. */
export function groupPendingCount(group) {
  if (group.entries.length > 0) return group.entries.filter((e) => !e.item.seen).length;
  return Math.max(0, ...group.rows.map((r) => (r.dehu.notificaciones ?? 0) + (r.dehu.comunicaciones ?? 0)));
}

/**
 * The badge of a deadline: {text, style} with style 'overdue', 'critical' or
 * 'near'. `place` is 'holders' (holders table) or 'list' (item list).
 */
export function deadlineBadge(ts, place, now = nowSeconds()) {
  const days = daysUntil(ts, now);
  if (days < 0) return { text: place === 'holders' ? 'vencida' : 'vencido', style: 'overdue' };
  if (days === 0) return { text: 'hoy', style: 'critical' };
  return { text: `${days} d`, style: days <= 2 ? 'critical' : 'near' };
}

/** The derived sets of the page, each in row order, and its totals. */
export function holderSets(rows) {
  const withNif = rows.filter((r) => r.on_this_machine && r.info?.nif);
  const watched = withNif.filter((r) => r.meta?.dehu_enabled);
  const notWatched = withNif.filter((r) => !r.meta?.dehu_enabled);
  // Rows whose last check answered, and rows that still show what an
  // earlier check knew.
  const checked = watched.filter((r) => r.dehu && !r.dehu.error);
  const known = watched.filter(knownStatus);
  const neverChecked = watched.filter((r) => !r.dehu);
  const code = (r) => dehuErrorCode(r.dehu?.error);
  const notRegistered = watched.filter((r) => r.dehu?.error && code(r) === DEHU_NOT_REGISTERED);
  const notAuthorised = watched.filter((r) => r.dehu?.error && code(r) === DEHU_NOT_AUTHORISED);
  const failed = watched.filter(
    (r) => r.dehu?.error && code(r) !== DEHU_NOT_REGISTERED && code(r) !== DEHU_NOT_AUTHORISED,
  );
  const groups = holderGroups(known);
  const pendingGroups = groups.filter((g) => groupPendingCount(g) > 0);
  const stale = groups.filter((g) => g.stale);
  return {
    withNif,
    watched,
    notWatched,
    checked,
    known,
    neverChecked,
    notRegistered,
    notAuthorised,
    failed,
    groups,
    stale,
    withPending: pendingGroups.map((g) => g.row),
    withItems: known.filter((r) => (r.dehu.items ?? []).length > 0),
    pendingTotal: pendingGroups.reduce((s, g) => s + groupPendingCount(g), 0),
    archivedTotal: groups.reduce((s, g) => s + g.entries.filter((e) => e.item.seen).length, 0),
    lastCheck: known.reduce((m, r) => Math.max(m, knownAt(r.dehu)), 0),
    staleSince: stale.reduce(
      (m, g) => (m === null ? knownAt(g.row.dehu) : Math.min(m, knownAt(g.row.dehu))),
      /** @type {number | null} */ (null),
    ),
  };
}

/**
 * The failed rows grouped by their error text, in the order each text first
 * appears: {error, rows}. One outage that failed every holder the same way
 * is one group, said once.
 */
export function failureGroups(failed) {
  const groups = new Map();
  for (const r of failed) {
    const key = r.dehu.error;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  return [...groups.entries()].map(([error, rows]) => ({ error, rows }));
}

/** The summary of one holder group (or of one row, as a group of its own). */
export function holderSummary(groupOrRow) {
  const group = groupOrRow?.entries ? groupOrRow : holderGroups([groupOrRow])[0];
  const unseen = group.entries.filter((e) => !e.item.seen).map((e) => e.item);
  const deadlines = unseen.map((i) => i.plazo_hasta_ts).filter((t) => t !== null && t !== undefined);
  return {
    row: group.row,
    group,
    notificaciones: unseen.filter((i) => i.tipo === 'notificacion').length,
    comunicaciones: unseen.filter((i) => i.tipo === 'comunicacion').length,
    soonest: deadlines.length ? Math.min(...deadlines) : null,
    archived: group.entries.filter((e) => e.item.seen).length,
  };
}

export const unseenCount = (s) => s.notificaciones + s.comunicaciones;

const collator = new Intl.Collator('es');

export function compareHolders(a, b) {
  const ua = unseenCount(a);
  const ub = unseenCount(b);
  if (ua > 0 !== ub > 0) return ua > 0 ? -1 : 1;
  const sa = a.soonest ?? NO_DEADLINE;
  const sb = b.soonest ?? NO_DEADLINE;
  if (sa !== sb) return sa < sb ? -1 : 1;
  if (ua !== ub) return ub - ua;
  return collator.compare(holderName(a.row), holderName(b.row));
}

/** One summary per holder of the rows with a known status, in holder order. */
export function orderedSummaries(knownRows) {
  return holderGroups(knownRows).map(holderSummary).sort(compareHolders);
}

export const FILTERS = ['todas', 'notificaciones', 'comunicaciones', 'urgentes', 'archivadas'];

/**
 * The items shown under a filter and holder selection, as {row, item, key,
 * stale}: each notification of a holder once, whichever certificate read it.
 * `selected` is the fingerprint of any row of the holder.
 */
export function itemList(rows, filter, selected, now = nowSeconds()) {
  const out = [];
  for (const group of holderGroups(rows)) {
    if (selected && !group.rows.some((r) => r.fingerprint === selected)) continue;
    for (const { row, item } of group.entries) {
      let keep;
      if (filter === 'archivadas') keep = !!item.seen;
      else if (item.seen) keep = false;
      else if (filter === 'notificaciones') keep = item.tipo === 'notificacion';
      else if (filter === 'comunicaciones') keep = item.tipo === 'comunicacion';
      else if (filter === 'urgentes')
        keep =
          item.plazo_hasta_ts !== null && item.plazo_hasta_ts !== undefined && daysUntil(item.plazo_hasta_ts, now) <= 3;
      else keep = true;
      if (keep) out.push({ row, item, key: `${group.row.fingerprint}${item.identificador}`, stale: group.stale });
    }
  }
  const deadline = (e) => e.item.plazo_hasta_ts ?? NO_DEADLINE;
  return out.sort(
    (a, b) => deadline(a) - deadline(b) || (b.item.puesta_disposicion_ts ?? 0) - (a.item.puesta_disposicion_ts ?? 0),
  );
}

/** Rows "Comprobar todos" checks, in row order. */
export function checkAllTargets(watched, now = nowSeconds()) {
  return watched.filter((r) => !altaBackoff(r, now));
}
