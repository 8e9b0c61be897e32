// The rules of the settings page, apart from its drawing: the derived lists
// of certificates, the agency-certificate choice, the error report, the
// client lines and the settings document the page sends back.
import { ajustesTexts as A } from '../strings/ajustes.js';
import { dehuErrorLabel } from './rules.js';

const collator = new Intl.Collator('es');
const sameFingerprint = (a, b) => typeof a === 'string' && typeof b === 'string' && a.toUpperCase() === b.toUpperCase();

/** The name a certificate goes by in the page's lists. */
export function listName(row) {
  for (const t of [row?.meta?.alias, row?.info?.holder, row?.display_name]) {
    if (typeof t === 'string' && t !== '') return t;
  }
  return '';
}

/** Decomposed, without combining accents (U+0300 to U+036F), lower case. */
export function normalizeSearch(text) {
  return (text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}

/** The rows that `keep` accepts, each certificate once (with its first row: both stores may hold it). */
function distinct(certificates, keep) {
  const seen = new Set();
  const out = [];
  for (const row of certificates ?? []) {
    if (!keep(row)) continue;
    const key = String(row.fingerprint).toUpperCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(row);
  }
  return out;
}

/** Sorted by list name, each name made once (not twice per comparison). */
function sortedByListName(rows) {
  const named = rows.map((row) => ({ row, name: listName(row) }));
  named.sort((a, b) => collator.compare(a.name, b.name));
  return named.map((n) => n.row);
}

/** The certificates that carry a NIF (those only in the vault too), sorted by list name. */
export function certificatesWithNif(certificates) {
  return sortedByListName(distinct(certificates, (row) => Boolean(row?.info?.nif)));
}

// A row's normalised search text, made once per row object: the page keeps
// its lists as they came (a reload brings new rows, no row is changed in
// place), so a key typed in the search only compares texts.
const searchCache = new WeakMap();

/** List name, organisation, NIF and client, normalised. */
export function searchText(row) {
  let text = searchCache.get(row);
  if (text === undefined) {
    text = normalizeSearch(
      [listName(row), row.info?.organization ?? '', row.info?.nif ?? '', row.meta?.client ?? ''].join(' '),
    );
    searchCache.set(row, text);
  }
  return text;
}

/** The certificates with NIF that the search (normalised, not trimmed) finds; all with a blank search. */
export function shownCertificates(withNif, search) {
  if ((search ?? '').trim() === '') return withNif;
  const needle = normalizeSearch(search);
  return withNif.filter((row) => searchText(row).includes(needle));
}

export const isWatched = (row) => Boolean(row?.meta?.dehu_enabled);
export const watchedCount = (withNif) => withNif.filter(isWatched).length;

/** The fingerprints "Vigilar todos" / "Vigilar los mostrados" (true) or "Ninguno" (false) sends. */
export function watchTargets(shown, enabled) {
  return shown.filter((row) => isWatched(row) !== enabled).map((row) => row.fingerprint);
}

const AGENCY_KINDS = new Set(['persona-fisica', 'representante', 'sello-empresa']);

/** The certificates of this PC that can sign DEHú queries for the agency, by list name. */
export function agencyCandidates(certificates) {
  return sortedByListName(
    distinct(
      certificates,
      (row) =>
        row.on_this_machine &&
        row.has_private_key &&
        row.info?.can_sign &&
        (row.days_left ?? 0) >= 0 &&
        AGENCY_KINDS.has(row.info?.kind),
    ),
  );
}

/** How a candidate reads in an agency picker. */
export function agencyOptionLabel(row) {
  let label = listName(row);
  if (row.info?.organization) label += ` · ${row.info.organization}`;
  label += ` · ${A.gestoria.kindWords[row.info?.kind] ?? ''}`;
  if (row.days_left !== null && row.days_left !== undefined) label += A.gestoria.expiresIn(row.days_left);
  return label;
}

/** The certificate of the list with this fingerprint (ignoring case), or null. */
export function findCertificate(certificates, fingerprint) {
  return (certificates ?? []).find((row) => sameFingerprint(row.fingerprint, fingerprint)) ?? null;
}

/**
 * The agency list to send after a picker changed: the chosen fingerprint
 * takes the place at `index`, the empty choice removes that place; then no
 * empty entries, no repeats (first kept, ignoring case), at most two.
 */
export function gestoriaChange(stored, index, value) {
  const list = [...(stored ?? [])];
  if (value) {
    while (list.length < index) list.push('');
    list[index] = value;
  } else if (index < list.length) {
    list.splice(index, 1);
  }
  const out = [];
  for (const fp of list) {
    if (!fp) continue;
    if (out.some((kept) => sameFingerprint(kept, fp))) continue;
    out.push(fp);
  }
  return out.slice(0, 2);
}

/** The amber boxes under the agency pickers, one per stored certificate that needs one. */
export function gestoriaWarnings(stored, certificates) {
  const out = [];
  (stored ?? []).slice(0, 2).forEach((fp, index) => {
    const row = findCertificate(certificates, fp);
    if (!row) {
      out.push(A.gestoria.notInstalled[index]);
      return;
    }
    const days = row.days_left ?? 0;
    if (days < 60) out.push(A.gestoria.renew(days));
  });
  return out;
}

/** The profile form before the stored profile has come. */
export const blankProfile = () => ({
  org_name: '',
  contact_name: '',
  contact_email: '',
  contact_phone: '',
  consent_contact: false,
});

/**
 * The form's copy of the stored profile in `status`; a field of `typed` (the
 * form as it is) that is no longer as it was before the load keeps its value.
 */
export function profileCopy(status, typed = blankProfile()) {
  const blank = blankProfile();
  const copy = { ...blank };
  for (const key of Object.keys(blank)) copy[key] = typed[key] !== blank[key] ? typed[key] : status[key];
  return copy;
}

/** The arguments of the user's error report, or null when there is nothing to send. */
export function reportArguments(text) {
  const note = (text ?? '').trim();
  if (note === '') return null;
  return { kind: 'user_report', message: note.slice(0, 500), context: '', userNote: note };
}

export function reportReplyMessage(reply) {
  return String(reply).includes('enviad') ? A.telemetry.reportSent : A.telemetry.reportQueued(reply);
}

/** The small muted part of a client line after its name. */
export function clientDetail(client) {
  let text = `· ${client.nif}`;
  if (client.entidad) text += A.clients.entidad;
  if (client.dehu) {
    text += client.dehu.error ? ` · ${dehuErrorLabel(client.dehu.error)}` : A.clients.checked;
  }
  return text;
}

export const canAddClient = (nif, nombre) => (nif ?? '').trim() !== '' && (nombre ?? '').trim() !== '';

/** The page's settings as `settings_save` takes them: the three thresholds as numbers. */
export function settingsForSave(settings, changes = {}) {
  return {
    ...settings,
    warn_days: Number(settings.warn_days),
    alert_days: Number(settings.alert_days),
    critical_days: Number(settings.critical_days),
    ...changes,
  };
}

/** Whether the line that brings the first-run welcome back is shown. */
export const onboardingDismissed = (settings) =>
  Boolean(settings?.onboarding_done) && (settings?.sync_folder ?? '').trim() === '';

/** Unix seconds as an es-ES medium date with a short time, in local time. */
export function dateTimeText(seconds) {
  return new Date(seconds * 1000).toLocaleString('es-ES', { dateStyle: 'medium', timeStyle: 'short' });
}
