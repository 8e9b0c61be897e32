// The synchronisation page's rules, free of the framework: the vault state of
// a status, the rows of the entry table, the texts built from replies and the
// options of the native dialogs.
import { sincronizacionTexts as S } from '../strings/sincronizacion.js';
import { limits } from './defaults.js';

/** 'loading' without a status; 'open', 'locked' or 'new' from it. */
export function vaultState(status) {
  if (!status) return 'loading';
  if (status.unlocked) return 'open';
  if (status.exists) return 'locked';
  return 'new';
}

/** The first 8 characters of the organisation identifier. */
export const shortOrgId = (orgId) => (orgId ?? '').slice(0, 8);

/** Error text when the two typed passwords differ, else ''. */
export const vaultPasswordsError = (a, b) => (a === b ? '' : S.passwordsDiffer);
export const filePasswordsError = (a, b) => (a === b ? '' : S.filePasswordsDiffer);

/**
 * The form's own message for a new password shorter than the core's least
 * length (limits.minPasswordChars, in Unicode scalar values as the core counts), else '': `kind` is
 * 'org' (the organisation's) or 'file' (a transfer file's). An empty field
 * is the field's `required` check.
 */
export function shortPasswordText(text, kind) {
  if (typeof text !== 'string' || text === '' || [...text].length >= limits.minPasswordChars) return '';
  return kind === 'file' ? S.filePasswordShort : S.orgPasswordShort;
}

// One formatter for every line: a vault of 2,000 entries made 2,000 of them
// (toLocaleDateString), most of a second without a frame in the window.
const expiryFormat = new Intl.DateTimeFormat('es-ES', { day: '2-digit', month: '2-digit', year: 'numeric' });

/** An RFC 3339 date-time as es-ES dd/mm/yyyy (local date); '' when unreadable. */
export function expiryDate(text) {
  const d = new Date(text ?? '');
  if (Number.isNaN(d.getTime())) return '';
  return expiryFormat.format(d);
}

/** One line of the entry table, texts only, with the labels of kind and provider. */
export function entryRow(entry, kindLabels, providerLabels) {
  const meta = entry.meta ?? {};
  const snap = entry.snapshot ?? {};
  return {
    fingerprint: entry.fingerprint,
    holder: meta.alias ? meta.alias : (snap.holder ?? ''),
    kind: kindLabels[snap.kind] ?? snap.kind ?? '',
    provider: providerLabels[snap.provider] ?? snap.provider ?? '',
    expires: expiryDate(snap.not_after),
    owner: meta.owner ?? '',
  };
}

/** Unix seconds as local HH:MM (es-ES). */
export function clockTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString('es-ES', { hour: '2-digit', minute: '2-digit' });
}

/** The pass's message, then what it could not read from the vault. */
export function syncMessage(r) {
  const text = S.synced(clockTime(r.synced_at), r.pulled, r.pushed, r.available);
  const unread = Array.isArray(r.unread) ? r.unread.filter((t) => typeof t === 'string' && t !== '') : [];
  return unread.length ? `${text} ${S.syncUnread(unread.join(' · '))}` : text;
}
export const importMessage = (r) => S.imported(r.added, r.updated, r.skipped);

/**
 * The line under an import's message that names the records of the file left
 * out, each by its holder and the first 8 characters of its fingerprint, with
 * the core's reason; '' when none was (or the core is older and says nothing).
 */
export function importLeftOutLine(r) {
  const left = Array.isArray(r?.left_out)
    ? r.left_out.filter((l) => l && typeof l.fingerprint === 'string' && typeof l.reason === 'string')
    : [];
  if (!left.length) return '';
  const named = left.map((l) => {
    const holder = typeof l.holder === 'string' ? l.holder : '';
    return `${S.leftOutName(holder, l.fingerprint.slice(0, 8))}: ${l.reason}`;
  });
  return S.importLeftOut(left.length, named.join(' · '));
}
export const exportMessage = (count) => S.exported(count);

/** The proposed name of an export: the current UTC date. */
export function exportFileName(now = new Date()) {
  return `boveda-${now.toISOString().slice(0, 10)}.certvault`;
}

const filters = () => [{ name: S.filterName, extensions: [S.filterExtension] }];

export const folderDialogOptions = () => ({ directory: true, multiple: false, title: S.folderDialog });
export const fileDialogOptions = () => ({ directory: false, multiple: false, title: S.fileDialog, filters: filters() });
export const saveDialogOptions = (now = new Date()) => ({
  title: S.saveDialog,
  defaultPath: exportFileName(now),
  filters: filters(),
});

/** The message shown after a vault action succeeded. */
export const actionMessages = { create: S.created, open: S.opened, close: S.closed, forget: S.forgotten };

/** The busy line of the work in progress, by its kind. */
export const busyText = S.busy;
