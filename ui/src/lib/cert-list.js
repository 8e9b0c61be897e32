// The certificate list rules: which rows are shown, the status of each row,
// the duplicate groups of one holder, the search, the filters, the sort with
// its tie-breaks, the grouping by client, the selection and the bulk runs.
// Every function but the bulk runner is pure: it takes lists and returns new
// ones, never changing its input.

import { kindLabels, providerLabels } from './labels.js';
import { dehuErrorCode, expiryLevel } from './rules.js';
import { certificadosTexts as T, statusLabelTexts } from '../strings/certificados.js';

/** The status keys with their labels, in the order of the status filter. */
export const statusLabels = statusLabelTexts;

export const NO_CLIENT = '__none__';
export const WEEK_SECONDS = 604_800;
/** Sort key of a row without parsed data in the expiry column: 2^53 − 1. */
export const NO_EXPIRY = Number.MAX_SAFE_INTEGER;
/** Sort key of a row without client: sorts after every text in Spanish collation. */
export const NO_CLIENT_KEY = '\uFFFF';

export const defaultFilters = Object.freeze({ search: '', provider: '', kind: '', status: '', owner: '', client: '' });

// Made on the first comparison: the collation data is read only when a list
// has something to sort.
let esCollator = null;
const collator = () => (esCollator ??= new Intl.Collator('es'));
export const compareEs = (a, b) => collator().compare(a, b);

const present = (v) => v !== null && v !== undefined;
const nonEmpty = (v) => typeof v === 'string' && v !== '';
const nowSeconds = () => Math.floor(Date.now() / 1000);

/** The first non-empty of alias, holder and display name. */
export function rowName(row) {
  return [row?.meta?.alias, row?.info?.holder, row?.display_name].find(nonEmpty) ?? '';
}

export function hasNif(row) {
  return nonEmpty(row?.info?.nif);
}

/** Watched in DEHú: on this computer, with a NIF and meta.dehu_enabled. */
export function isWatched(row) {
  return !!row?.on_this_machine && hasNif(row) && row?.meta?.dehu_enabled === true;
}

export function isSigningCert(row) {
  return !!row?.info && row.info.kind !== 'ca' && row.info.kind !== 'otro';
}

/** The rows the page works on: the signing ones, or all with show_other_certs. */
export function baseRows(rows, settings) {
  return settings?.show_other_certs ? rows.slice() : rows.filter(isSigningCert);
}

export function hiddenCount(rows) {
  return rows.length - rows.filter(isSigningCert).length;
}

/** The key that groups the certificates of one holder, or null. */
export function holderKey(row) {
  const info = row?.info;
  if (!info) return null;
  switch (info.kind) {
    case 'persona-fisica':
      return nonEmpty(info.nif) ? `pf:${info.nif}` : null;
    case 'representante':
      return nonEmpty(info.nif) ? `rep:${info.nif}:${info.organization_id ?? info.organization ?? ''}` : null;
    case 'sello-empresa':
      return nonEmpty(info.organization_id) ? `sello:${info.organization_id}` : null;
    case 'dnie-autenticacion':
    case 'dnie-firma':
      return nonEmpty(info.nif) ? `${info.kind}:${info.nif}` : null;
    default:
      return null;
  }
}

/** Pending items of a row's last DEHú check. */
export function pendingCount(row) {
  const d = row?.dehu;
  if (!d) return 0;
  if (Array.isArray(d.items) && d.items.length > 0) return d.items.filter((i) => !i.seen).length;
  return Math.max(0, (d.notificaciones ?? 0) + (d.comunicaciones ?? 0) - (d.archived ?? 0));
}

/** A refusal for registration (4102, 4103) checked less than a week ago. */
export function altaBackoff(row, now = nowSeconds()) {
  const d = row?.dehu;
  if (!d) return false;
  const code = dehuErrorCode(d.error);
  if (code !== '4102' && code !== '4103') return false;
  return (d.checked_at ?? 0) + WEEK_SECONDS > now;
}

/** Fingerprint → the other still-valid rows of the same holder. */
export function duplicateMap(rows) {
  const groups = new Map();
  for (const row of rows) {
    if (row.days_left === null || row.days_left === undefined || row.days_left < 0) continue;
    const key = holderKey(row);
    if (key === null) continue;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(row);
  }
  const map = new Map();
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    for (const row of group) {
      map.set(
        row.fingerprint,
        group.filter((other) => other !== row),
      );
    }
  }
  return map;
}

export function normalizeText(text) {
  return (text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}

// A row's search text, made once per row object (rows are never changed in place).
const searchCache = new WeakMap();

export function searchText(row) {
  let text = searchCache.get(row);
  if (text !== undefined) return text;
  const info = row.info ?? {};
  const meta = row.meta ?? {};
  text = normalizeText(
    [
      info.holder,
      meta.alias,
      info.nif,
      info.organization,
      info.organization_id,
      meta.owner,
      meta.client,
      meta.issued_by,
      meta.notes,
      (meta.tags ?? []).join(' '),
      row.display_name,
    ]
      .map((v) => v ?? '')
      .join(' '),
  );
  searchCache.set(row, text);
  return text;
}

export function rowStatuses(row, settings, dup) {
  const out = [];
  if (!row.on_this_machine) out.push('no-instalado');
  else out.push(row.active ? 'activo' : 'inactivo');
  const level = expiryLevel(row.days_left, settings);
  if (level === 'expired') out.push('caducado');
  else if (level === 'warn' || level === 'alert' || level === 'critical') out.push('proximo');
  if (dup.has(row.fingerprint)) out.push('varios');
  if (pendingCount(row) > 0) out.push('dehu');
  return out;
}

export function filterRows(rows, filters, settings, dup) {
  const f = { ...defaultFilters, ...filters };
  const query = normalizeText(f.search).trim();
  return rows.filter((row) => {
    if (query !== '' && !searchText(row).includes(query)) return false;
    if (f.provider !== '' && row.info?.provider !== f.provider) return false;
    if (f.kind !== '' && row.info?.kind !== f.kind) return false;
    if (f.status !== '' && !rowStatuses(row, settings, dup).includes(f.status)) return false;
    if (f.owner !== '' && (row.meta?.owner ?? '') !== f.owner) return false;
    if (f.client === NO_CLIENT) {
      if (nonEmpty(row.meta?.client)) return false;
    } else if (f.client !== '' && row.meta?.client !== f.client) {
      return false;
    }
    return true;
  });
}

export function filtersSet(filters) {
  return Object.keys(defaultFilters).some((k) => (filters?.[k] ?? '') !== '');
}

export function sortKey(row, column) {
  const info = row.info;
  const meta = row.meta;
  switch (column) {
    case 'holder':
      return normalizeText(rowName(row));
    case 'nif':
      return info ? (info.nif ?? info.organization_id ?? '') : '';
    case 'kind':
      return info ? (kindLabels[info.kind] ?? '') : '';
    case 'provider':
      return info ? (providerLabels[info.provider] ?? '') : '';
    case 'not_after':
      return info ? info.not_after_ts : NO_EXPIRY;
    case 'owner':
      return normalizeText(meta?.owner);
    case 'client': {
      const c = normalizeText(meta?.client);
      return c === '' ? NO_CLIENT_KEY : c;
    }
    case 'source':
      return row.source;
    case 'active':
      return !row.on_this_machine ? 2 : row.active ? 0 : 1;
    default:
      return '';
  }
}

function compareKeys(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator().compare(String(a ?? ''), String(b ?? ''));
}

/** A stable sort of a copy; ties by expiry ascending in both directions. */
export function sortRows(rows, column, ascending) {
  const keyed = rows.map((row) => ({ row, key: sortKey(row, column), ts: row.info?.not_after_ts ?? 0 }));
  keyed.sort((x, y) => {
    const c = compareKeys(x.key, y.key);
    if (c !== 0) return ascending ? c : -c;
    return x.ts - y.ts;
  });
  return keyed.map((k) => k.row);
}

/** The next sort after a click on a column's header. */
export function nextSort(current, column) {
  if (current.column === column) return { column, ascending: !current.ascending };
  return { column, ascending: true };
}

function distinctSorted(values) {
  return [...new Set(values.filter(nonEmpty))].sort(compareEs);
}

export function clientNames(rows) {
  return distinctSorted(rows.map((r) => r.meta?.client));
}

export function ownerNames(rows) {
  return distinctSorted(rows.map((r) => r.meta?.owner));
}

/** One group per client, by name in Spanish collation; rows without client last, under ''. */
export function groupByClient(rows) {
  const groups = new Map();
  for (const row of rows) {
    const client = row.meta?.client ?? '';
    if (!groups.has(client)) groups.set(client, []);
    groups.get(client).push(row);
  }
  const named = [...groups.keys()].filter((c) => c !== '').sort(compareEs);
  const out = named.map((client) => ({ client, rows: groups.get(client) }));
  if (groups.has('')) out.push({ client: '', rows: groups.get('') });
  return out;
}

/** The collapsed-groups entry of a group: its client, NO_CLIENT for the one without. */
export const groupEntry = (client) => (client === '' ? NO_CLIENT : client);

export function expiringRows(rows, settings) {
  return rows.filter(
    (r) =>
      r.on_this_machine &&
      r.active &&
      r.days_left !== null &&
      r.days_left !== undefined &&
      r.days_left <= settings.warn_days,
  );
}

// ---- Selection -------------------------------------------------------------

export function allVisibleSelected(visible, selection) {
  return visible.length > 0 && visible.every((r) => selection.has(r.fingerprint));
}

/** The selection after a change of the header box. */
export function toggleAllVisible(visible, selection) {
  const next = new Set(selection);
  if (allVisibleSelected(visible, selection)) for (const r of visible) next.delete(r.fingerprint);
  else for (const r of visible) next.add(r.fingerprint);
  return next;
}

export function toggleOne(selection, fingerprint) {
  const next = new Set(selection);
  if (next.has(fingerprint)) next.delete(fingerprint);
  else next.add(fingerprint);
  return next;
}

/** The selection without fingerprints that are no longer among the rows. */
export function pruneSelection(selection, rows) {
  const present = new Set(rows.map((r) => r.fingerprint));
  const next = new Set([...selection].filter((f) => present.has(f)));
  return next.size === selection.size ? selection : next;
}

/** The base rows whose fingerprint is selected (filters do not matter). */
export function selectedRows(base, selection) {
  return base.filter((r) => selection.has(r.fingerprint));
}

// ---- Bulk actions ------------------------------------------------------------

const onHere = (r) => !!r.on_this_machine;
const writableHere = (r) => onHere(r) && !!r.writable;

/**
 * The bulk actions of the selection bar in their order: which rows each takes
 * and what it does with one row through `api` (the command functions).
 */
export const bulkActions = [
  { id: 'upload', vaultOnly: true, takes: onHere, run: (r, api) => api.vaultUpload(r.fingerprint) },
  { id: 'install', vaultOnly: true, takes: (r) => !onHere(r), run: (r, api) => api.vaultInstall(r.fingerprint) },
  {
    id: 'watch',
    hint: T.watchHint,
    takes: (r) => hasNif(r) && !isWatched(r),
    run: (r, api) => api.metaSetDehu([r.fingerprint], true),
  },
  { id: 'unwatch', takes: (r) => hasNif(r) && isWatched(r), run: (r, api) => api.metaSetDehu([r.fingerprint], false) },
  {
    id: 'check',
    hint: T.checkHint,
    takes: isWatched,
    run: async (r, api) => {
      const statuses = await api.dehuCheck([r.fingerprint], false);
      const failed = (statuses ?? []).find((s) => present(s?.error));
      if (failed) throw T.bulkCheckError(failed.error);
    },
  },
  {
    id: 'activate',
    takes: (r) => writableHere(r) && !r.active,
    run: (r, api) => api.storeSetActive(r.fingerprint, true),
  },
  {
    id: 'deactivate',
    takes: (r) => writableHere(r) && !!r.active,
    run: (r, api) => api.storeSetActive(r.fingerprint, false),
  },
];

/** Rows the removal dialog gets from the selection: removable here or in the vault. */
export function removableRows(rows) {
  return rows.filter((r) => writableHere(r) || !!r.in_vault);
}

const failureText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));

/**
 * The bulk runner of one page. `onChange(run)` receives the run shown in the
 * selection bar (null when none): {label, done, total, running, failures}.
 * `reload()` reloads the page's data; `onMessage(text)` sets the page message.
 */
export function createBulkRunner({ reload, onMessage, onChange }) {
  let shown = null;
  const show = (run) => {
    shown = run;
    onChange(run === null ? null : { ...run, failures: run.failures.slice() });
  };
  return {
    get shown() {
      return shown;
    },
    /** Runs `action` once per row, one after another; resolves when done. */
    async run(label, rows, action) {
      if (rows.length === 0 || shown !== null) return;
      const run = { label, done: 0, total: rows.length, running: true, failures: /** @type {string[]} */ ([]) };
      show(run);
      for (const row of rows) {
        try {
          await action(row);
        } catch (e) {
          run.failures.push(T.bulkFailureLine(rowName(row), failureText(e)));
        }
        run.done += 1;
        show(run);
      }
      try {
        await reload();
      } catch {
        /* the reload shows its own failure */
      }
      run.running = false;
      if (run.failures.length === 0) {
        show(null);
        onMessage(T.bulkDone(label, run.total));
      } else {
        show(run);
      }
    },
    /** "Cerrar": dismisses a finished run's failures. */
    dismiss() {
      if (shown !== null && !shown.running) show(null);
    },
  };
}
