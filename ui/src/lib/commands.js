// One wrapper per command of the core, named after it: the pages call the
// core through these and nothing else.
import { invokeCommand } from './invoke.js';

export const appInfo = () => invokeCommand('app_info');
export const certificatesList = () => invokeCommand('certificates_list');
export const syncNow = () => invokeCommand('sync_now');
export const certPem = (fingerprint) => invokeCommand('cert_pem', { fingerprint });
export const certImportFile = (path, password, toVault) =>
  invokeCommand('cert_import_file', { path, password, toVault });
export const certDelete = (fingerprint, fromSystem, fromVault, backupToVault = false) =>
  invokeCommand('cert_delete', { fingerprint, fromSystem, fromVault, backupToVault });
export const storeSetActive = (fingerprint, active) => invokeCommand('store_set_active', { fingerprint, active });
export const metaSave = (meta) => invokeCommand('meta_save', { meta });
export const metaSetDehu = (fingerprints, enabled) => invokeCommand('meta_set_dehu', { fingerprints, enabled });
export const metaSetClient = (fingerprints, client) => invokeCommand('meta_set_client', { fingerprints, client });
export const clientsList = () => invokeCommand('clients_list');
export const settingsGet = () => invokeCommand('settings_get');
export const settingsSave = (settings) => invokeCommand('settings_save', { settings });
export const vaultStatus = () => invokeCommand('vault_status');
export const vaultProbe = (folder) => invokeCommand('vault_probe', { folder });
export const vaultCreate = (folder, password, remember) =>
  invokeCommand('vault_create', { folder, password, remember });
export const vaultUnlock = (folder, password, remember) =>
  invokeCommand('vault_unlock', { folder, password, remember });
export const vaultLock = () => invokeCommand('vault_lock');
export const vaultForgetPassword = () => invokeCommand('vault_forget_password');
export const vaultEntries = () => invokeCommand('vault_entries');
export const vaultUpload = (fingerprint) => invokeCommand('vault_upload', { fingerprint });
export const vaultInstall = (fingerprint) => invokeCommand('vault_install', { fingerprint });
export const vaultHistory = (fingerprint) => invokeCommand('vault_history', { fingerprint });
export const certvaultExport = (path, fingerprints, password) =>
  invokeCommand('certvault_export', { path, fingerprints, password });
export const certvaultImport = (path, password) => invokeCommand('certvault_import', { path, password });
export const csvExport = (path, fingerprints) => invokeCommand('csv_export', { path, fingerprints });
export const backupIfDue = () => invokeCommand('backup_if_due');
export const backupNow = () => invokeCommand('backup_now');
export const dehuCheck = (fingerprints, force = false) => invokeCommand('dehu_check', { fingerprints, force });
export const dehuSummary = () => invokeCommand('dehu_summary');
export const dehuArchive = (items, archived) => invokeCommand('dehu_archive', { items, archived });
export const dehuRealizadas = (fingerprints, refresh) => invokeCommand('dehu_realizadas', { fingerprints, refresh });
export const dehuDownload = (fingerprint, identificadores) =>
  invokeCommand('dehu_download', { fingerprint, identificadores });
export const dehuRealizadasAuto = () => invokeCommand('dehu_realizadas_auto');
export const dehuComparecer = (clave, identificador, confirmo, carpeta) => {
  const args = { clave, identificador, confirmo };
  if (carpeta !== undefined && carpeta !== null) args.carpeta = carpeta;
  return invokeCommand('dehu_comparecer', args);
};
export const dehuJustificante = (clave, identificador) => invokeCommand('dehu_justificante', { clave, identificador });
export const dehuFileOpen = (path, reveal = false) => invokeCommand('dehu_file_open', { path, reveal });
export const dehuDocOpen = (fingerprint, identificador, reveal = false) =>
  invokeCommand('dehu_doc_open', { fingerprint, identificador, reveal });
export const dehuClientsList = () => invokeCommand('dehu_clients_list');
export const dehuClientSave = (nif, nombre, entidad, enabled) =>
  invokeCommand('dehu_client_save', { nif, nombre, entidad, enabled });
export const dehuClientDelete = (nif) => invokeCommand('dehu_client_delete', { nif });
export const dehuGestoriaSet = (fingerprints) => invokeCommand('dehu_gestoria_set', { fingerprints });
export const telemetryStatus = () => invokeCommand('telemetry_status');
export const telemetrySetEnabled = (enabled) => invokeCommand('telemetry_set_enabled', { enabled });
export const telemetrySaveProfile = (profile) => invokeCommand('telemetry_save_profile', { profile });
export const telemetrySync = (force = false) => invokeCommand('telemetry_sync', { force });
export const telemetryReport = (kind, message, context = '', userNote = '') =>
  invokeCommand('telemetry_report', { kind, message, context, userNote });
