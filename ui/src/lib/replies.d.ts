// The shapes of the core's command replies, as its reply writers produce them
// (src/commands/, the records' field tables in src/db/ and src/vault/). The
// wrappers of commands.js return these; a page that reads a field the reply
// does not have fails the type check (svelte-check, ui/jsconfig.json).
// A key the core writes as null when it has no value is typed `| null`.

export interface AppInfo {
  version: string;
  os: string;
  arch: string;
}

/** What a certificate says of itself (a row's `info`). */
export interface CertInfo {
  fingerprint: string;
  holder: string;
  given_name: string | null;
  surname: string | null;
  nif: string | null;
  organization: string | null;
  organization_id: string | null;
  kind: string;
  provider: string;
  issuer_cn: string;
  serial: string;
  not_before: string;
  not_after: string;
  not_after_ts: number;
  can_sign: boolean;
}

/** The office's notes on a certificate, shared through the vault. */
export interface CertMeta {
  fingerprint: string;
  alias: string;
  issued_by: string;
  owner: string;
  notes: string;
  tags: string[];
  client: string;
  dehu_enabled: boolean;
  updated_at: number;
  updated_by: string;
}

export type DehuTipo = 'notificacion' | 'comunicacion';

/** A pending item that a DEHú check listed. */
export interface DehuItem {
  identificador: string;
  codigo_origen: string;
  tipo: DehuTipo;
  concepto: string;
  descripcion: string | null;
  emisor: string;
  emisor_raiz: string | null;
  puesta_disposicion: string;
  puesta_disposicion_ts: number;
  plazo_hasta_ts: number | null;
  seen: boolean;
}

/** The last DEHú check of one holder (a certificate or "NIF:…"). */
export interface DehuStatus {
  fingerprint: string;
  nif: string;
  checked_at: number;
  notificaciones: number;
  comunicaciones: number;
  oldest_ts: number | null;
  items: DehuItem[];
  error: string | null;
  archived: number;
  via: string | null;
  known_at: number | null;
}

/** One synchronisation pass (sync_now, certificates_list's `sync`). */
export interface SyncReport {
  pulled: number;
  pushed: number;
  available: number;
  linked: number;
  synced_at: number;
  errors?: string[];
  unread?: string[];
  unreachable?: true;
}

export type CertSource = string;

export interface CertRow {
  fingerprint: string;
  display_name: string;
  der_base64: string;
  has_private_key: boolean;
  active: boolean;
  source: CertSource;
  writable: boolean;
  info: CertInfo | null;
  days_left: number | null;
  parse_error: string | null;
  meta: CertMeta | null;
  on_this_machine: boolean;
  in_vault: boolean;
  dehu: DehuStatus | null;
}

export interface CertificateList {
  certificates: CertRow[];
  sync: SyncReport | null;
}

export interface VaultStatus {
  folder: string;
  exists: boolean;
  unlocked: boolean;
  org_id: string | null;
  remembered: boolean;
  /** vault_status only, after a start that made this PC's damaged store anew: the notice for the user. */
  store_notice?: string;
}

/** vault_create, vault_unlock: the status, and why the password was not remembered. */
export interface VaultOpened extends VaultStatus {
  remember_failure: string | null;
}

/** What the vault keeps of a certificate beside its file. */
export interface CertSnapshot {
  holder: string;
  nif: string | null;
  organization: string | null;
  organization_id: string | null;
  kind?: string;
  provider?: string;
  issuer_cn: string;
  not_after: string;
  not_after_ts: number;
}

export interface VaultEntry {
  fingerprint: string;
  snapshot: CertSnapshot;
  meta: CertMeta;
}

/** One earlier version of an entry: its kind and when it was archived. */
export type HistoryVersion = [kind: string, archived_at: number];

export interface ImportLeftOut {
  fingerprint: string;
  holder: string;
  reason: string;
}

export interface ImportReport {
  added: number;
  updated: number;
  skipped: number;
  /** Present only when records of the file were left out. */
  left_out?: ImportLeftOut[];
}

export interface Settings {
  warn_days: number;
  alert_days: number;
  critical_days: number;
  sync_folder: string;
  notify_on_startup: boolean;
  show_other_certs: boolean;
  onboarding_done: boolean;
  backup_dir: string;
  last_backup_at: number;
  telemetry_enabled: boolean;
  telemetry_install_id: string;
  telemetry_token: string;
  telemetry_last_ping: number;
  telemetry_last_version: string;
  org_asked: boolean;
  org_name: string;
  contact_name: string;
  contact_email: string;
  contact_phone: string;
  consent_contact: boolean;
  dehu_docs_dir: string;
  dehu_gestoria_certs: string[];
  dehu_gestoria_updated_at: number;
  dehu_auto_download: boolean;
}

/** A client of the agency watched at DEHú without a certificate in the app. */
export interface DehuClientEntry {
  nif: string;
  nombre: string;
  entidad: string;
  enabled: boolean;
  deleted: boolean;
  updated_at: number;
  updated_by: string;
  key: string;
  dehu: DehuStatus | null;
}

export interface DehuSummary {
  checked: number;
  with_pending: number;
  pending: number;
  errors: number;
  last_checked_at: number | null;
}

/** A delivered item as the service listed it. */
export interface Realizada {
  identificador: string;
  codigo_origen: string;
  tipo: DehuTipo;
  concepto: string;
  descripcion: string | null;
  emisor: string;
  puesta_disposicion: string;
  puesta_disposicion_ts: number;
  estado: string;
  receptor: string | null;
  referencia_acuse: string | null;
  csv: string | null;
}

export interface RealizadaRow {
  item: Realizada;
  file_path: string;
  downloaded_at: number | null;
  download_error: string | null;
  shared_by: string | null;
  shared_at: number | null;
}

/** dehu_realizadas, dehu_download: one reply per holder searched. */
export interface DehuDownloadReply {
  fingerprint: string;
  checked_at: number;
  error: string | null;
  items: RealizadaRow[];
}

export interface RealizadasAuto {
  searched: number;
  new_items: number;
  downloaded: number;
}

/** dehu_comparecer: the saved document, its receipt when one came, and a note. */
export interface Comparecencia {
  documento: string;
  justificante: string | null;
  nota: string | null;
}

export interface TelemetryStatus {
  enabled: boolean;
  registered: boolean;
  install_id: string;
  last_ping: number;
  org_name: string;
  contact_name: string;
  contact_email: string;
  contact_phone: string;
  consent_contact: boolean;
  org_asked: boolean;
  pending_errors: number;
  registration_blocked: boolean;
  /** telemetry_save_profile only: saved on this PC, but the vault's copy was not written. */
  profile_warning?: string;
}
