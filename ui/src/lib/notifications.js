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
  const checked = watched.filter((r) => r.dehu && !r.dehu.error);
  const neverChecked = watched.filter((r) => !r.dehu);
  const code = (r) => dehuErrorCode(r.dehu?.error);
  const notRegistered = watched.filter((r) => r.dehu?.error && code(r) === DEHU_NOT_REGISTERED);
  const notAuthorised = watched.filter((r) => r.dehu?.error && code(r) === DEHU_NOT_AUTHORISED);
  const failed = watched.filter(
    (r) => r.dehu?.error && code(r) !== DEHU_NOT_REGISTERED && code(r) !== DEHU_NOT_AUTHORISED,
  );
  const withPending = checked.filter((r) => openPendingCount(r) > 0);
  const withItems = checked.filter((r) => (r.dehu.items ?? []).length > 0);
  return {
    withNif,
    watched,
    notWatched,
    checked,
    neverChecked,
    notRegistered,
    notAuthorised,
    failed,
    withPending,
    withItems,
    pendingTotal: withPending.reduce((s, r) => s + openPendingCount(r), 0),
    archivedTotal: checked.reduce((s, r) => s + (r.dehu.archived ?? 0), 0),
    lastCheck: checked.reduce((m, r) => Math.max(m, r.dehu.checked_at ?? 0), 0),
  };
}

export function holderSummary(row) {
  const unseen = (row.dehu?.items ?? []).filter((i) => !i.seen);
  const deadlines = unseen.map((i) => i.plazo_hasta_ts).filter((t) => t !== null && t !== undefined);
  return {
    row,
    notificaciones: unseen.filter((i) => i.tipo === 'notificacion').length,
    comunicaciones: unseen.filter((i) => i.tipo === 'comunicacion').length,
    soonest: deadlines.length ? Math.min(...deadlines) : null,
    archived: row.dehu?.archived ?? 0,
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

/** One summary per checked row, in holder order. */
export function orderedSummaries(checkedRows) {
  return checkedRows.map(holderSummary).sort(compareHolders);
}

export const FILTERS = ['todas', 'notificaciones', 'comunicaciones', 'urgentes', 'archivadas'];

/** The items shown under a filter and holder selection, as {row, item, key}. */
export function itemList(withItems, filter, selected, now = nowSeconds()) {
  const out = [];
  for (const row of withItems) {
    if (selected && row.fingerprint !== selected) continue;
    for (const item of row.dehu.items ?? []) {
      let keep;
      if (filter === 'archivadas') keep = !!item.seen;
      else if (item.seen) keep = false;
      else if (filter === 'notificaciones') keep = item.tipo === 'notificacion';
      else if (filter === 'comunicaciones') keep = item.tipo === 'comunicacion';
      else if (filter === 'urgentes')
        keep =
          item.plazo_hasta_ts !== null && item.plazo_hasta_ts !== undefined && daysUntil(item.plazo_hasta_ts, now) <= 3;
      else keep = true;
      if (keep) out.push({ row, item, key: `${row.fingerprint}${item.identificador}` });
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
