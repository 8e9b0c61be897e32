// The values a setting or a certificate's metadata has until the office changes it.
// Written by the build (tools/write_ui_defaults.cpp) from the core's records in
// src/db/settings.hpp and src/db/cert_meta.hpp: change a default there, not here.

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
    client: '',
    dehu_enabled: false,
    updated_at: 0,
    updated_by: '',
  };
}

// The core's limits that the pages check or name (src/vault/vault.hpp, src/vault/backup.hpp).
export const limits = Object.freeze({
  minPasswordChars: 8,
  backupsKept: 14,
});
