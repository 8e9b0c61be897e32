/*
 * Carries out a telemetry pass as a fixed chain of steps: load the settings, register if there is
 * no token, then send the profile, the usage report and the queued error reports, where a failing
 * step returns at once. The token is moved out of the loaded settings into a separate string that
 * the sending calls receive and that is wiped at the end. A pass holds g_pass_mutex from start to
 * finish, while the vault's own mutex is held just long enough to read its organisation id.
 * Settings are written through settings_update, so a pass changes single fields and does not put
 * back its early copy.
 */
#include "telemetry/pass.hpp"

#include <mutex>
#include <vector>

#include "db/dehu_status.hpp"
#include "db/error_queue.hpp"
#include "inventory/inventory.hpp"
#include "platform/credentials.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "vault/vault.hpp"

namespace vq::telemetry {

namespace {

// The one pass of the process that may run at a time.
std::mutex g_pass_mutex;

// Wipes a token text when the scope ends, however it ends.
struct WipeOnExit {
  // A reference, so the wipe reaches the caller's string with whatever value it holds at the end.
  // That string must be declared before this object, because locals are destroyed in reverse
  // order.
  std::string& text;
  explicit WipeOnExit(std::string& t) : text(t) {}
  ~WipeOnExit() { util::secure_zero(text); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
};

std::unexpected<TelemetryError> database_failure(db::DbError error) {
  return std::unexpected(TelemetryError{TelemetryError::Database{std::move(error)}});
}

}  // namespace

// With a last ping at 1,000,000 and the same version, a pass at 1,086,399 skips the report and one
// at 1,086,400 sends it. A new version sends it whatever the time.
bool ping_skipped(const db::Settings& settings, std::int64_t now, bool force) {
  return !force && now - settings.telemetry_last_ping <= kPingSkipSeconds &&
         settings.telemetry_last_version == util::kAppVersion;
}

std::string sha256_hex(std::string_view text) { return util::hex_lower(util::sha256(text)); }

UsageCounters usage_counters(db::Db& db, vault::VaultState& vault_state) {
  return usage_counters(db, vault_state, store::store_backends());
}

// Each source that cannot be read leaves its counters at their defaults, so a broken store or
// database gives a smaller report and does not stop the pass.
UsageCounters usage_counters(db::Db& db, vault::VaultState& vault_state, const store::StoreBackends& backends) {
  UsageCounters c;
  if (auto rows = inventory::certificate_inventory(db, backends)) {
    for (const auto& row : *rows) {
      if (!row.on_this_machine) continue;
      ++c.certs_total;
      // An expired certificate (-1 days) and one without a known number of days count in
      // certs_total but not here; 0 and 30 both count.
      if (row.days_left && *row.days_left >= 0 && *row.days_left <= 30) ++c.certs_expiring;
      if (row.meta && row.meta->dehu_enabled) ++c.dehu_watched;
    }
  }
  if (auto statuses = db::dehu_status_load_all(db)) {
    for (const auto& s : *statuses) {
      if (!s.error) c.dehu_pending += s.notificaciones + s.comunicaciones;
    }
  }
  {
    // The lock covers the open check and the use of org_id together, so the vault cannot be closed
    // between them by code that takes this mutex. It is released before the database is read again
    // below.
    std::lock_guard lock(vault_state.mutex);
    if (vault_state.open) {
      c.vault_org = sha256_hex(vault_state.open->org_id());
      c.vault = true;
    }
  }
  // A vault that is configured but locked sets the flag and leaves vault_org unset, since the
  // organisation id is read from an open vault.
  if (!c.vault) {
    auto settings = db::settings_load_document(db);
    c.vault = settings && !settings->sync_folder.empty();
  }
  return c;
}

TelemetryResult<std::string> telemetry_run(const TelemetryConfig& config, db::Db& db, vault::VaultState& vault_state,
                                           bool force) {
  std::lock_guard serial(g_pass_mutex);

  // 1. The settings; a token that an earlier version kept in the document
  // moves into the credential store (storing the settings puts it there).
  auto document = db::settings_load_document(db);
  if (!document) return database_failure(std::move(document.error()));
  // Noted before the wipe on the next line, which would destroy the evidence that the token still
  // has to be moved.
  const bool token_in_document = !document->telemetry_token.empty();
  util::secure_zero(document->telemetry_token);
  // The update changes no field; returning true is enough to have the settings stored again.
  auto settings =
      token_in_document ? db::settings_update(db, [](db::Settings&) { return true; }) : db::settings_load(db);
  if (!settings) return database_failure(std::move(settings.error()));
  std::string token = std::move(settings->telemetry_token);
  WipeOnExit wipe_token{token};
  settings->telemetry_token.clear();

  // 2.
  if (!settings->telemetry_enabled) return std::string(kDisabledText);

  // 3.
  const std::int64_t now = util::system_time_unix_seconds();
  // Decided from the settings as loaded, and the same moment is later stored as the last ping, so
  // the interval runs from the start of the pass and not from the end of the sending.
  const bool skip_ping = ping_skipped(*settings, now, force);
  const SharedValues shared = shared_values_read();

  // 4. Registration, only where a token can be kept: a machine without a
  // credential store would otherwise register a new installation every pass.
  if (token.empty()) {
    if (auto why = platform::credential_store()->unavailable()) {
      return std::unexpected(TelemetryError{TelemetryError::NoCredentialStore{std::move(why->text)}});
    }
    auto credentials = telemetry_register(config, shared);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    if (!install_credentials_complete(*credentials)) {
      return std::unexpected(TelemetryError{TelemetryError::IncompleteRegistration{}});
    }
    // Stored into the settings as they stand now, not the copy of step 1.
    auto stored = db::settings_update(db, [&credentials](db::Settings& s) {
      s.telemetry_install_id = credentials->install_id;
      // The old text is overwritten first, because a plain assignment may leave its bytes in
      // released memory.
      util::secure_zero(s.telemetry_token);
      s.telemetry_token = credentials->token;
      return true;
    });
    if (!stored) return database_failure(std::move(stored.error()));
    util::secure_zero(stored->telemetry_token);
    token = credentials->token;
  }

  // 5.
  if (auto sent = telemetry_profile_send(config, shared, *settings, token); !sent) {
    return std::unexpected(std::move(sent.error()));
  }

  // 6 and 7.
  std::vector<std::string> notes;
  if (!skip_ping) {
    const UsageCounters counters = usage_counters(db, vault_state);
    if (auto sent = telemetry_ping_send(config, shared, counters, token); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
    // Stamped after the report was accepted: a failed send leaves the old stamp, and the next pass
    // tries again.
    auto stamped = db::settings_update(db, [now](db::Settings& s) {
      s.telemetry_last_ping = now;
      s.telemetry_last_version = std::string(util::kAppVersion);
      return true;
    });
    if (!stamped) return database_failure(std::move(stamped.error()));
    util::secure_zero(stamped->telemetry_token);
    notes.emplace_back(kPingSentText);
  }

  // 8.
  auto uploaded = telemetry_errors_upload(config, shared, db, token);
  if (!uploaded) return std::unexpected(std::move(uploaded.error()));
  if (*uploaded > 0) notes.push_back(std::to_string(*uploaded) + " informes enviados");

  // 9.
  if (notes.empty()) return std::string(kUpToDateText);
  // With a report sent and 3 error reports uploaded this gives "ping enviado, 3 informes
  // enviados".
  std::string result = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) result += ", " + notes[i];
  return result;
}

TelemetryResult<std::string> telemetry_report_blocking(const TelemetryConfig& config, db::Db& db,
                                                       vault::VaultState& vault_state, std::string_view kind,
                                                       std::string_view message, std::string_view context,
                                                       std::string_view user_note) {
  // Queued before the pass starts, so that the upload step of that pass can find it. With
  // telemetry disabled the pass returns "desactivada" and uploads nothing.
  db::telemetry_error_record(db, kind, message, context, user_note);
  if (user_note.empty()) return std::string(kQueuedText);
  return telemetry_run(config, db, vault_state, false);
}

}  // namespace vq::telemetry
