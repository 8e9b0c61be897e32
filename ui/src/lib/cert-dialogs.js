// The rules of the certificate dialogs and the client filter: what the
// removal dialog ticks, lists, warns about and runs; the choices, names and
// texts of the registration guide; the options and keys of the client filter.

import { isClientKey } from './cert-rows.js';
import { NO_CLIENT, hasNif, normalizeText, rowName } from './cert-list.js';
import { dialogTexts as D } from '../strings/certificados.js';

const nonEmpty = (v) => typeof v === 'string' && v !== '';

/** What follows the last "\" or "/" of a path. */
export function fileName(path) {
  const p = path ?? '';
  return p.slice(Math.max(p.lastIndexOf('\\'), p.lastIndexOf('/')) + 1);
}

// ---- Removal -------------------------------------------------------------------

export const removableHere = (r) => !!r.on_this_machine && !!r.writable;
export const inVault = (r) => !!r.in_vault;
export const atRisk = (r) => removableHere(r) && !inVault(r);

export function removeTitle(rows) {
  return rows.length === 1 ? D.removeOne : D.removeMany(rows.length);
}

/** The boxes as the dialog opens. */
export function removeInitialFlags(rows) {
  const here = rows.some(removableHere);
  return { fromSystem: here, fromVault: !here && rows.some(inVault), backup: false };
}

/** The listed rows (the first eight) and the "y {n − 8} más" line or null. */
export function removeListing(rows) {
  return {
    shown: rows.slice(0, 8).map((r) => ({
      row: r,
      name: rowName(r),
      id: hasNif(r) ? (r.info.organization_id ?? r.info.nif) : null,
      expired: r.days_left !== null && r.days_left !== undefined && r.days_left < 0,
    })),
    more: rows.length > 8 ? D.more(rows.length - 8) : null,
  };
}

/** The "Atención:" warning's text after the bold word, or null when nothing is at risk. */
export function riskWarning(rows, fromSystem) {
  if (!fromSystem) return null;
  const k = rows.filter(atRisk).length;
  if (k === 0) return null;
  return k === 1 ? D.atRiskOne : D.atRiskMany(k);
}

/**
 * The calls of one removal in list order: for each row, null when skipped,
 * else {row, fromSystem, fromVault, backupToVault, progress}.
 */
export function removePlan(rows, flags) {
  const n = rows.length;
  return rows.map((row, i) => {
    const fromSystem = !!flags.fromSystem && removableHere(row);
    const fromVault = !!flags.fromVault && inVault(row);
    if (!fromSystem && !fromVault) return null;
    return {
      row,
      fromSystem,
      fromVault,
      backupToVault: !!flags.backup && fromSystem && !inVault(row),
      progress: n === 1 ? D.removing : D.removingOf(i + 1, n),
    };
  });
}

// ---- Registration guide -----------------------------------------------------------

/** The choices: rows on this computer with a NIF; the row it was opened for first when not among them. */
export function altaChoices(rows, forRow) {
  const choices = rows.filter((r) => r.on_this_machine && hasNif(r));
  if (forRow && !choices.some((r) => r.fingerprint === forRow.fingerprint)) return [forRow, ...choices];
  return choices;
}

export function altaChoiceLabel(row) {
  let text = rowName(row);
  if (nonEmpty(row.info?.organization)) text += D.choiceSeparator + row.info.organization;
  return text + D.choiceSeparator + (row.info?.nif ?? '');
}

const isCompany = (row) => row?.info?.kind === 'representante' || row?.info?.kind === 'sello-empresa';

/** The holder named in the already-registered warning. */
export function altaHolderName(row) {
  if (!row) return D.theHolder;
  if (isCompany(row)) return [row.info.organization, row.info.organization_id].find(nonEmpty) ?? D.theCompany;
  return [row.info?.holder].find(nonEmpty) ?? D.theHolder;
}

/** With which certificate step 1 asks to enter. */
export function altaHow(row) {
  if (row && isClientKey(row.fingerprint)) return D.howClient;
  if (isCompany(row)) return D.howCompany;
  return D.howThis;
}

/** The agency's name for the first agency certificate: its organization, else its holder. */
export function agencyName(fingerprint, rows) {
  const f = (fingerprint ?? '').toUpperCase();
  const row = rows.find((r) => (r.fingerprint ?? '').toUpperCase() === f);
  return [row?.info?.organization, row?.info?.holder].find(nonEmpty) ?? D.theAgency;
}

/** The Base64 body of a PEM certificate on one line: no marker lines, no white space. */
export function pemBody(pem) {
  return (pem ?? '')
    .split('\n')
    .filter((line) => !/-----(BEGIN|END) CERTIFICATE-----/.test(line))
    .join('')
    .replace(/\s+/g, '');
}

// ---- Client filter -------------------------------------------------------------------

export function clientButtonText(value) {
  if (value === '') return D.clientAll;
  if (value === NO_CLIENT) return D.clientNone;
  return value;
}

/**
 * The button's accessible name: its visible text (without the arrow), with
 * "Cliente" before it when the text does not say it already.
 */
export function clientButtonName(value) {
  const text = clientButtonText(value);
  return text.startsWith(D.clientLabel) ? text : `${D.clientLabel}: ${text}`;
}

/**
 * The options of the open list: all, without client, then the choices that
 * match the search; `first` is the option to highlight: the first match
 * while a search is typed, else the first option.
 */
export function clientOptions(choices, search) {
  const q = normalizeText(search.trim());
  const matching = q === '' ? choices : choices.filter((c) => normalizeText(c).includes(q));
  return {
    options: [
      { value: '', label: D.allClients },
      { value: NO_CLIENT, label: D.clientNone },
      ...matching.map((c) => ({ value: c, label: c })),
    ],
    first: q !== '' && matching.length > 0 ? 2 : 0,
    noMatch: q !== '' && matching.length === 0 ? D.noClientMatch(search.trim()) : null,
  };
}

/**
 * One key on the button or the search field. `state` is {open, highlight};
 * answers {open, highlight, choose (an index or null), handled}.
 */
export function clientFilterKey(state, key, count) {
  const { open, highlight } = state;
  if (!open) {
    if (key === 'ArrowDown' || key === 'Enter') return { open: true, highlight: 0, choose: null, handled: true };
    return { open, highlight, choose: null, handled: false };
  }
  switch (key) {
    case 'Escape':
      return { open: false, highlight, choose: null, handled: true };
    case 'ArrowDown':
      return { open, highlight: Math.min(highlight + 1, count - 1), choose: null, handled: true };
    case 'ArrowUp':
      return { open, highlight: Math.max(highlight - 1, 0), choose: null, handled: true };
    case 'Enter':
      return { open, highlight, choose: count > 0 ? highlight : null, handled: true };
    default:
      return { open, highlight, choose: null, handled: false };
  }
}
