/*
 * Turns calls from the page into telemetry work. Each command checks its states and arguments
 * first and answers with the first one that fails, before anything is stored or queued. Status,
 * switch and profile do their work on the calling thread and reply with a status loaded after the
 * change, so the page sees what was stored and not what it asked for. The sync and report commands
 * move their reply into a job on the blocking pool, and that job answers with a text or an error.
 */
#include "commands/telemetry.hpp"

#include <array>
#include <memory>

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "db/settings.hpp"
#include "telemetry/pass.hpp"
#include "vault/profile.hpp"
#include "vault/state.hpp"

namespace vq::commands {

namespace {

// Loads the status itself instead of taking one from the caller, so a command that has just
// changed a setting cannot reply with the state from before.
void reply_status(Reply& reply, db::Db& db) {
  auto status = telemetry::telemetry_status_load(db);
  if (!status) return reply.failure(status.error().display());
  reply.success(telemetry_status_to_json(*status));
}

// The fields of the profile argument in their order (its array form).
constexpr std::array<std::string_view, 5> kProfileKeys{"org_name", "contact_name", "contact_email", "contact_phone",
                                                       "consent_contact"};

// A pass's result as the reply: its text as a JSON string, or its error text.
BodyResult as_reply(telemetry::TelemetryResult<std::string> result) {
  if (!result) return std::unexpected(result.error().display());
  return Json(std::move(*result));
}

}  // namespace

void telemetry_sync_command(CommandCall&& call) {
  auto force = arg_bool(call, "force");
  if (!force) return call.reply.failure(std::move(force.error()));
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  // From here only the job can answer, since the reply moves into it; every failure above had to
  // be sent before. The config is still read from the call in the same expression, which works in
  // either order because only the reply member is moved. The job holds its own db and vault_state
  // handles.
  reply_from_blocking_pool(std::move(call.reply),
                           [config = telemetry_config_of(call), db = *db, vault_state = *vault_state, force = *force] {
                             return as_reply(telemetry::telemetry_run(config, *db, *vault_state, force));
                           });
}

void telemetry_report_command(CommandCall&& call) {
  // Texts are checked before states, in the order kind, message, context, userNote: a call that
  // lacks both message and userNote is told only about message.
  auto kind = arg_text(call, "kind");
  if (!kind) return call.reply.failure(std::move(kind.error()));
  auto message = arg_text(call, "message");
  if (!message) return call.reply.failure(std::move(message.error()));
  auto context = arg_text(call, "context");
  if (!context) return call.reply.failure(std::move(context.error()));
  auto note = arg_text(call, "userNote");
  if (!note) return call.reply.failure(std::move(note.error()));
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  // The four texts are moved into the job, which owns them while the report is made; nothing in it
  // refers back to the call.
  reply_from_blocking_pool(
      std::move(call.reply),
      [config = telemetry_config_of(call), db = *db, vault_state = *vault_state, kind = std::move(*kind),
       message = std::move(*message), context = std::move(*context), note = std::move(*note)] {
        return as_reply(telemetry::telemetry_report_blocking(config, *db, *vault_state, kind, message, context, note));
      });
}

// Fields are copied one by one, so a field added to TelemetryStatus stays out of the reply until
// it gets a line here.
Json telemetry_status_to_json(const telemetry::TelemetryStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["registered"] = s.registered;
  out["install_id"] = s.install_id;
  out["last_ping"] = s.last_ping;
  out["org_name"] = s.org_name;
  out["contact_name"] = s.contact_name;
  out["contact_email"] = s.contact_email;
  out["contact_phone"] = s.contact_phone;
  out["consent_contact"] = s.consent_contact;
  out["org_asked"] = s.org_asked;
  out["pending_errors"] = s.pending_errors;
  out["registration_blocked"] = s.registration_blocked;
  return out;
}

// Returned by value, so a job on the pool can keep the config after the call is gone.
telemetry::TelemetryConfig telemetry_config_of(const CommandCall& call) {
  if (auto config = optional_state<telemetry::TelemetryConfig>(call)) return *config;
  return telemetry::telemetry_config_default();
}

void telemetry_status_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  reply_status(call.reply, **db);
}

void telemetry_set_enabled_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto enabled = arg_bool(call, "enabled");
  if (!enabled) return call.reply.failure(std::move(enabled.error()));
  // Returns true whether or not the switch changes, unlike the update in vault_open_finish, which
  // returns false when the folder is already the stored one.
  auto stored = db::settings_update(**db, [on = *enabled](db::Settings& s) {
    s.telemetry_enabled = on;
    return true;
  });
  if (!stored) return call.reply.failure(stored.error().display());
  // The update hands back the whole settings, token included. The reply has no use for the token,
  // so this copy is wiped before the status is loaded.
  util::secure_zero(stored->telemetry_token);
  reply_status(call.reply, **db);
}

void telemetry_save_profile_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<vault::VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  // In the array form the position picks the field: the third element is contact_email and the
  // fifth consent_contact. Changing the order of kProfileKeys would therefore change what such a
  // call means.
  auto profile = arg_record<vault::Profile>(call, "profile", kProfileKeys, "Profile");
  if (!profile) return call.reply.failure(std::move(profile.error()));
  // The result has two levels: the outer one fails when the profile was not saved, the inner
  // optional holds a warning when it was saved with a reservation.
  auto saved = telemetry::telemetry_profile_save(**db, **vault_state, *profile);
  if (!saved) return call.reply.failure(saved.error().display());
  auto status = telemetry::telemetry_status_load(**db);
  if (!status) return call.reply.failure(status.error().display());
  Json reply = telemetry_status_to_json(*status);
  // Only when the vault's copy was not written: the settings are saved, the
  // other PCs do not get them, and the page says so.
  if (*saved) reply["profile_warning"] = std::move(**saved);
  call.reply.success(reply);
}

}  // namespace vq::commands
