// One wrapper per command of the core, named after it: the pages call the
// core through these and nothing else.
import { invokeCommand } from './invoke.js';

// The shapes of the replies are typed in replies.d.ts.
/**
 * @import { AppInfo, CertMeta, CertificateList, Comparecencia, DehuClientEntry, DehuDownloadReply, DehuStatus, DehuSummary, HistoryVersion, ImportReport, RealizadasAuto, Settings, SyncReport, TelemetryStatus, VaultEntry, VaultOpened, VaultStatus } from './replies'
 */

/** @returns {Promise<AppInfo>} */
export const appInfo = () => invokeCommand('app_info');
/** @returns {Promise<CertificateList>} */
export const certificatesList = () => invokeCommand('certificates_list');
/** @returns {Promise<SyncReport>} */
export const syncNow = () => invokeCommand('sync_now');
/** @returns {Promise<string>} */
export const certPem = (fingerprint) => invokeCommand('cert_pem', { fingerprint });
/** @returns {Promise<string>} */
export const certImportFile = (path, password, toVault) =>
  invokeCommand('cert_import_file', { path, password, toVault });
/** @returns {Promise<null>} */
export const certDelete = (fingerprint, fromSystem, fromVault, backupToVault = false) =>
  invokeCommand('cert_delete', { fingerprint, fromSystem, fromVault, backupToVault });
/** @returns {Promise<null>} */
export const storeSetActive = (fingerprint, active) => invokeCommand('store_set_active', { fingerprint, active });
/** @returns {Promise<CertMeta>} */
export const metaSave = (meta) => invokeCommand('meta_save', { meta });
/** @returns {Promise<number>} */
export const metaSetDehu = (fingerprints, enabled) => invokeCommand('meta_set_dehu', { fingerprints, enabled });
/** @returns {Promise<number>} */
export const metaSetClient = (fingerprints, client) => invokeCommand('meta_set_client', { fingerprints, client });
/** @returns {Promise<string[]>} */
export const clientsList = () => invokeCommand('clients_list');
/** @returns {Promise<Settings>} */
export const settingsGet = () => invokeCommand('settings_get');
/** @returns {Promise<Settings>} */
export const settingsSave = (settings) => invokeCommand('settings_save', { settings });
/** @returns {Promise<VaultStatus>} */
export const vaultStatus = () => invokeCommand('vault_status');
/** @returns {Promise<VaultStatus>} */
export const vaultProbe = (folder) => invokeCommand('vault_probe', { folder });
/** @returns {Promise<VaultOpened>} */
export const vaultCreate = (folder, password, remember) =>
  invokeCommand('vault_create', { folder, password, remember });
/** @returns {Promise<VaultOpened>} */
export const vaultUnlock = (folder, password, remember) =>
  invokeCommand('vault_unlock', { folder, password, remember });
/** @returns {Promise<VaultStatus>} */
export const vaultLock = () => invokeCommand('vault_lock');
/** @returns {Promise<VaultStatus>} */
export const vaultForgetPassword = () => invokeCommand('vault_forget_password');
/** @returns {Promise<VaultEntry[]>} */
export const vaultEntries = () => invokeCommand('vault_entries');
/** @returns {Promise<null>} */
export const vaultUpload = (fingerprint) => invokeCommand('vault_upload', { fingerprint });
/** @returns {Promise<string>} */
export const vaultInstall = (fingerprint) => invokeCommand('vault_install', { fingerprint });
/** @returns {Promise<HistoryVersion[]>} */
export const vaultHistory = (fingerprint) => invokeCommand('vault_history', { fingerprint });
/** @returns {Promise<number>} */
export const certvaultExport = (path, fingerprints, password) =>
  invokeCommand('certvault_export', { path, fingerprints, password });
/** @returns {Promise<ImportReport>} */
export const certvaultImport = (path, password) => invokeCommand('certvault_import', { path, password });
/** @returns {Promise<number>} */
export const csvExport = (path, fingerprints) => invokeCommand('csv_export', { path, fingerprints });
/** @returns {Promise<string | null>} */
export const backupIfDue = () => invokeCommand('backup_if_due');
/** @returns {Promise<string | null>} */
export const backupNow = () => invokeCommand('backup_now');
/** @returns {Promise<DehuStatus[]>} */
export const dehuCheck = (fingerprints, force = false) => invokeCommand('dehu_check', { fingerprints, force });
/** @returns {Promise<DehuSummary>} */
export const dehuSummary = () => invokeCommand('dehu_summary');
/** @returns {Promise<number>} */
export const dehuArchive = (items, archived) => invokeCommand('dehu_archive', { items, archived });
/** @returns {Promise<DehuDownloadReply[]>} */
export const dehuRealizadas = (fingerprints, refresh) => invokeCommand('dehu_realizadas', { fingerprints, refresh });
/** @returns {Promise<DehuDownloadReply[]>} */
export const dehuDownload = (fingerprint, identificadores) =>
  invokeCommand('dehu_download', { fingerprint, identificadores });
/** @returns {Promise<RealizadasAuto>} */
export const dehuRealizadasAuto = () => invokeCommand('dehu_realizadas_auto');
/** @returns {Promise<Comparecencia>} */
export const dehuComparecer = (clave, identificador, confirmo, carpeta) => {
  const args = { clave, identificador, confirmo };
  if (carpeta !== undefined && carpeta !== null) args.carpeta = carpeta;
  return invokeCommand('dehu_comparecer', args);
};
/** @returns {Promise<string>} */
export const dehuJustificante = (clave, identificador) => invokeCommand('dehu_justificante', { clave, identificador });
/** @returns {Promise<null>} */
export const dehuFileOpen = (path, reveal = false) => invokeCommand('dehu_file_open', { path, reveal });
/** @returns {Promise<null>} */
export const dehuDocOpen = (fingerprint, identificador, reveal = false) =>
  invokeCommand('dehu_doc_open', { fingerprint, identificador, reveal });
/** @returns {Promise<DehuClientEntry[]>} */
export const dehuClientsList = () => invokeCommand('dehu_clients_list');
/** @returns {Promise<DehuClientEntry[]>} */
export const dehuClientSave = (nif, nombre, entidad, enabled) =>
  invokeCommand('dehu_client_save', { nif, nombre, entidad, enabled });
/** @returns {Promise<DehuClientEntry[]>} */
export const dehuClientDelete = (nif) => invokeCommand('dehu_client_delete', { nif });
/** @returns {Promise<Settings>} */
export const dehuGestoriaSet = (fingerprints) => invokeCommand('dehu_gestoria_set', { fingerprints });
/** @returns {Promise<TelemetryStatus>} */
export const telemetryStatus = () => invokeCommand('telemetry_status');
/** @returns {Promise<TelemetryStatus>} */
export const telemetrySetEnabled = (enabled) => invokeCommand('telemetry_set_enabled', { enabled });
/** @returns {Promise<TelemetryStatus>} */
export const telemetrySaveProfile = (profile) => invokeCommand('telemetry_save_profile', { profile });
/** @returns {Promise<string>} */
export const telemetrySync = (force = false) => invokeCommand('telemetry_sync', { force });
/** @returns {Promise<null>} */
export const telemetryReport = (kind, message, context = '', userNote = '') =>
  invokeCommand('telemetry_report', { kind, message, context, userNote });
