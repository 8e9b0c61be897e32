/*
 * Gives the settings page its view of telemetry and saves the organisation profile. Loading copies
 * the settings into a plain status without the token, of which just the presence is reported.
 * Saving goes first to the settings and then, under the vault's mutex, from the stored result to
 * the shared file, so a vault problem turns into a warning text and does not undo the local save.
 */
#include "telemetry/status.hpp"

#include <mutex>

#include "db/error_queue.hpp"
#include "db/settings.hpp"
#include "platform/credentials.hpp"
#include "telemetry/error.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/envelope.hpp"
#include "vault/vault.hpp"

namespace vq::telemetry {

db::DbResult<TelemetryStatus> telemetry_status_load(db::Db& db) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(std::move(settings.error()));
  db::Settings& s = *settings;
  TelemetryStatus status;
  status.enabled = s.telemetry_enabled;
  // Must be read before the wipe on the next line; the token itself does not leave this function.
  status.registered = !s.telemetry_token.empty();
  util::secure_zero(s.telemetry_token);
  status.install_id = s.telemetry_install_id;
  status.last_ping = s.telemetry_last_ping;
  status.org_name = s.org_name;
  status.contact_name = s.contact_name;
  status.contact_email = s.contact_email;
  status.contact_phone = s.contact_phone;
  status.consent_contact = s.consent_contact;
  status.org_asked = s.org_asked;
  if (auto pending = db::telemetry_errors_pending(db, kPendingErrorsCountMax)) status.pending_errors = pending->size();
  if (status.enabled && !status.registered) {
    if (auto why = platform::credential_store()->unavailable()) {
      status.registration_blocked = TelemetryError{TelemetryError::NoCredentialStore{why->text}}.display();
    }
  }
  return status;
}

std::string profile_not_shared_text(const vault::VaultError& why) {
  return "Datos guardados en este equipo, pero no en la bóveda de la oficina (los demás equipos no los reciben): " +
         why.display();
}

db::DbResult<std::optional<std::string>> telemetry_profile_save(db::Db& db, vault::VaultState& vault_state,
                                                                const vault::Profile& profile) {
  // Trimming comes before cutting, so blanks at the start do not use up the limit: two blanks and
  // 120 letters keep all 120 letters.
  auto clean = [](const std::string& text, std::size_t max) {
    return util::text_truncate_chars(util::trim_white_space(text), max);
  };
  auto stored = db::settings_update(db, [&](db::Settings& s) {
    s.org_name = clean(profile.org_name, kOrgNameMaxChars);
    s.contact_name = clean(profile.contact_name, kContactNameMaxChars);
    s.contact_email = clean(profile.contact_email, kContactEmailMaxChars);
    s.contact_phone = clean(profile.contact_phone, kContactPhoneMaxChars);
    s.consent_contact = profile.consent_contact;
    // Set even when all the texts are empty, so that saving an empty profile also counts as an
    // answer.
    s.org_asked = true;
    return true;
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  util::secure_zero(stored->telemetry_token);

  // Held until the file is written, so that the vault reference below stays valid during the
  // identity check and the write.
  std::lock_guard lock(vault_state.mutex);
  if (!vault_state.open || stored->org_name.empty()) return std::nullopt;
  const vault::OpenVault& v = *vault_state.open;
  // Never into a folder that holds another vault than the one unlocked.
  auto same = vault::vault_identity_check(v);
  if (!same) return profile_not_shared_text(same.error());
  // Built from the stored settings and not from the caller's profile, so the shared copy has the
  // same trimmed and shortened texts as this PC.
  const std::string text = vault::profile_json_keeping(*stored, v);
  // Writes through the result of the identity check, which ties the write to the folder that was
  // just checked.
  if (auto written =
          vault::shared_file_write(*same, vault::kOrgProfileFile, vault::kOrgProfileLabel, util::as_bytes(text));
      !written) {
    return profile_not_shared_text(written.error());
  }
  return std::nullopt;
}

}  // namespace vq::telemetry
