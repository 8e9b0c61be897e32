// The user interface's one way to the core: every command goes through
// invokeCommand, which reports failed commands to the error-report queue.

/** The shell's bridge script puts `invoke(name, args)` here at document start. */
function bridge() {
  const b = globalThis.__velmoranquist;
  if (!b || typeof b.invoke !== 'function') {
    throw new Error('el canal de órdenes del programa no está disponible');
  }
  return b;
}

/** Cuts a text to its first `n` UTF-16 code units. */
export function cutUnits(text, n) {
  return text.length > n ? text.slice(0, n) : text;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

/**
 * Sends one command with its arguments as one JSON object; resolves with the
 * parsed reply, rejects with the error's text exactly as the core sent it.
 */
export async function invokeCommand(name, args = {}) {
  try {
    return await bridge().invoke(name, args);
  } catch (e) {
    const text = errorText(e);
    if (!name.startsWith('telemetry_')) {
      // Best effort: not awaited, its own failure ignored.
      try {
        Promise.resolve(
          bridge().invoke('telemetry_report', {
            kind: 'command',
            message: cutUnits(`${name}: ${text}`, 2000),
            context: '',
            userNote: '',
          }),
        ).catch(() => {});
      } catch {
        /* no channel: nothing to report through */
      }
    }
    throw text;
  }
}

/**
 * Calls one of the shell's own modules ("plugin:" + module + "|" + command)
 * directly: resolves with its reply, rejects with its error text. Unlike
 * invokeCommand it queues no failure report; the updater and the restart use it.
 */
export async function invokePlugin(name, args = {}) {
  try {
    return await bridge().invoke(name, args);
  } catch (e) {
    throw errorText(e);
  }
}

// ---- The command functions -------------------------------------------------

export const appInfo = () => invokeCommand('app_info');
export const certificatesList = () => invokeCommand('certificates_list');
export const syncNow = () => invokeCommand('sync_now');
export const certPem = (fingerprint) => invokeCommand('cert_pem', { fingerprint });
export const certImportFile = (path, password, toVault) =>
  invokeCommand('cert_import_file', { path, password, toVault });
export const certDelete = (fingerprint, fromSystem, fromVault, backupToVault = false) =>
  invokeCommand('cert_delete', { fingerprint, fromSystem, fromVault, backupToVault });
export const storeSetActive = (fingerprint, active) =>
  invokeCommand('store_set_active', { fingerprint, active });
export const metaSave = (meta) => invokeCommand('meta_save', { meta });
export const metaSetDehu = (fingerprints, enabled) =>
  invokeCommand('meta_set_dehu', { fingerprints, enabled });
export const metaSetClient = (fingerprints, client) =>
  invokeCommand('meta_set_client', { fingerprints, client });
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
export const certvaultImport = (path, password) =>
  invokeCommand('certvault_import', { path, password });
export const csvExport = (path, fingerprints) => invokeCommand('csv_export', { path, fingerprints });
export const backupIfDue = () => invokeCommand('backup_if_due');
export const backupNow = () => invokeCommand('backup_now');
export const dehuCheck = (fingerprints, force = false) =>
  invokeCommand('dehu_check', { fingerprints, force });
export const dehuSummary = () => invokeCommand('dehu_summary');
export const dehuArchive = (items, archived) => invokeCommand('dehu_archive', { items, archived });
export const dehuRealizadas = (fingerprints, refresh) =>
  invokeCommand('dehu_realizadas', { fingerprints, refresh });
export const dehuDownload = (fingerprint, identificadores) =>
  invokeCommand('dehu_download', { fingerprint, identificadores });
export const dehuRealizadasAuto = () => invokeCommand('dehu_realizadas_auto');
export const dehuComparecer = (clave, identificador, confirmo, carpeta) => {
  const args = { clave, identificador, confirmo };
  if (carpeta !== undefined && carpeta !== null) args.carpeta = carpeta;
  return invokeCommand('dehu_comparecer', args);
};
export const dehuJustificante = (clave, identificador) =>
  invokeCommand('dehu_justificante', { clave, identificador });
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

// ---- Shell helpers (plugin calls) ------------------------------------------

export async function openFileDialog(options = {}) {
  return invokeCommand('plugin:dialog|open', { options });
}
export async function saveFileDialog(options = {}) {
  return invokeCommand('plugin:dialog|save', { options });
}
/** true exactly when the pressed button is the ok one. */
export async function confirmDialog(message, titleOrOptions) {
  const o = typeof titleOrOptions === 'string' ? { title: titleOrOptions } : titleOrOptions || {};
  let buttons = 'YesNo';
  let ok = 'Yes';
  if (o.okLabel !== undefined || o.cancelLabel !== undefined) {
    ok = o.okLabel ?? 'Yes';
    buttons = { OkCancelCustom: [ok, o.cancelLabel ?? 'No'] };
  }
  const answer = await invokeCommand('plugin:dialog|message', {
    message,
    title: o.title,
    kind: o.kind,
    buttons,
  });
  return answer === ok;
}
export const openUrl = (url) => invokeCommand('plugin:opener|open_url', { url });
export const copyText = (text) => invokeCommand('plugin:clipboard-manager|write_text', { text });

// ---- Shared defaults and labels --------------------------------------------

export const defaultSettings = Object.freeze({
  warn_days: 60,
  alert_days: 30,
  critical_days: 15,
  sync_folder: '',
  notify_on_startup: true,
  show_other_certs: false,
  onboarding_done: false,
  backup_dir: '',
  last_backup_at: 0,
  telemetry_enabled: true,
  telemetry_install_id: '',
  telemetry_token: '',
  telemetry_last_ping: 0,
  telemetry_last_version: '',
  org_asked: false,
  org_name: '',
  contact_name: '',
  contact_email: '',
  contact_phone: '',
  consent_contact: false,
  dehu_docs_dir: '',
  dehu_gestoria_certs: [],
  dehu_gestoria_updated_at: 0,
  dehu_auto_download: false,
});

export function defaultCertMeta(fingerprint) {
  return {
    fingerprint,
    alias: '',
    issued_by: '',
    owner: '',
    notes: '',
    tags: [],
    updated_at: 0,
    updated_by: '',
    client: '',
    dehu_enabled: false,
  };
}

export const kindLabels = {
  'persona-fisica': 'Persona física',
  representante: 'Representante',
  'sello-empresa': 'Sello de empresa',
  'dnie-autenticacion': 'DNIe (autenticación)',
  'dnie-firma': 'DNIe (firma)',
  ca: 'Autoridad de certificación',
  otro: 'Otro',
};
export const providerLabels = {
  fnmt: 'FNMT',
  camerfirma: 'Camerfirma',
  dnie: 'DNIe',
  accv: 'ACCV',
  izenpe: 'Izenpe',
  otro: 'Otro',
};
export const sourceLabels = {
  'windows-user': 'Windows (usuario)',
  'windows-machine': 'Windows (equipo)',
  macos: 'macOS',
  vault: 'Bóveda',
};
export const estadoLabels = {
  ACEPTADA: 'Aceptada',
  LEIDA: 'Leída',
  RECHAZADA: 'Rechazada',
  EXPIRADA: 'Expirada',
  REALIZADA_TEU: 'Publicada en el TEU',
};

export const DEHU_NOT_REGISTERED = '4102';
export const DEHU_NOT_AUTHORISED = '4103';

/** The service portal's public page where a holder registers as a major recipient. */
export const dehuRegistrationPage = 'https://dehu.redsara.es/es/major-recipient';

// ---- Rules -----------------------------------------------------------------

export function expiryLevel(daysLeft, settings) {
  if (daysLeft === null || daysLeft === undefined) return '';
  if (daysLeft < 0) return 'expired';
  if (daysLeft <= settings.critical_days) return 'critical';
  if (daysLeft <= settings.alert_days) return 'alert';
  if (daysLeft <= settings.warn_days) return 'warn';
  return 'ok';
}

export function dehuErrorCode(text) {
  const t = text ?? '';
  const bracketed = /\((\d{4})\)/.exec(t);
  if (bracketed) return bracketed[1];
  const bare = /(?<![A-Za-z0-9_])4\d{3}(?![A-Za-z0-9_])/.exec(t);
  if (bare) return bare[0];
  return null;
}

export function dehuErrorLabel(text) {
  const t = text ?? '';
  const code = dehuErrorCode(t);
  if (code === DEHU_NOT_REGISTERED) return 'no dado de alta en DEHú';
  if (code === DEHU_NOT_AUTHORISED) return 'certificado no autorizado en DEHú';
  const low = t.toLowerCase();
  if (low.includes('no se ha podido firmar')) return 'sin permiso para usar la clave';
  if (
    low.includes('no se ha podido conectar') ||
    /http \d{3}/i.test(t) ||
    low.includes('timed out') ||
    low.includes('dns') ||
    low.includes('conexión')
  ) {
    return 'sin conexión con DEHú';
  }
  if (low.includes('no lleva nif')) return 'sin NIF ni CIF';
  if (low.includes('rechazado la consulta')) return `rechazado por DEHú (${code ?? '?'})`;
  return 'error de DEHú';
}

// ---- Client pseudo-rows ----------------------------------------------------

export const isClientKey = (key) => typeof key === 'string' && key.startsWith('NIF:');

export function clientToCertRow(client) {
  const meta = defaultCertMeta(client.key);
  meta.client = 'sin certificado en la app';
  meta.dehu_enabled = client.enabled;
  return {
    fingerprint: client.key,
    display_name: client.nombre,
    der_base64: '',
    has_private_key: false,
    active: true,
    source: 'vault',
    writable: false,
    info: {
      holder: client.nombre,
      nif: client.nif,
      fingerprint: client.key,
      organization_id: client.entidad ? client.nif : null,
      given_name: null,
      surname: null,
      organization: null,
      kind: 'persona-fisica',
      provider: 'otro',
      issuer_cn: '',
      serial: '',
      not_before: '',
      not_after: '',
      not_after_ts: 0,
      can_sign: false,
    },
    days_left: null,
    parse_error: null,
    meta,
    on_this_machine: true,
    in_vault: false,
    dehu: client.dehu ?? null,
  };
}

/** Certificate rows followed by one pseudo-row per agency client. */
export async function loadAllRows() {
  const [list, clients] = await Promise.all([certificatesList(), dehuClientsList()]);
  return [...list.certificates, ...clients.map(clientToCertRow)];
}
