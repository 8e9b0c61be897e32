// The settings document: the whole configuration of the program as one JSON
// object in table settings (key 'settings'), read and written whole. The
// telemetry token is kept apart in the credential storage, never in the row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace vq::db {

struct Settings {
  std::int64_t warn_days = 60;
  std::int64_t alert_days = 30;
  std::int64_t critical_days = 15;
  std::string sync_folder;
  bool notify_on_startup = true;
  bool show_other_certs = false;
  bool onboarding_done = false;
  std::string backup_dir;
  std::int64_t last_backup_at = 0;
  bool telemetry_enabled = true;
  std::string telemetry_install_id;
  std::string telemetry_token;  // a secret: kept in the credential storage
  std::int64_t telemetry_last_ping = 0;
  std::string telemetry_last_version;
  bool org_asked = false;
  std::string org_name;
  std::string contact_name;
  std::string contact_email;
  std::string contact_phone;
  bool consent_contact = false;
  std::string dehu_docs_dir;
  std::vector<std::string> dehu_gestoria_certs;
  std::int64_t dehu_gestoria_updated_at = 0;
  bool dehu_auto_download = false;

  bool operator==(const Settings&) const = default;
};

// The 24 keys of the JSON form, in order.
extern const std::array<std::string_view, 24> kSettingsKeys;

// Where the telemetry token is kept in the credential storage.
inline constexpr std::string_view kTelemetryTokenTarget = "es.marlowquendisvar.velmoranquist.telemetry";
inline constexpr std::string_view kTelemetryTokenUser = "telemetry_token";

// Describes the record in the JSON reader's type-mismatch messages.
inline constexpr std::string_view settings_expecting = "struct Settings";

// The position of a key in the JSON form (0 warn_days ... 23
// dehu_auto_download); byte-exact comparison.
std::optional<std::size_t> settings_field_index(std::string_view key);

// The JSON form: one compact object with all 24 keys in order.
std::string settings_write_json(const Settings& settings);
json::Json settings_to_json(const Settings& settings);

// Reads the JSON form from a parsed value: an object; warn_days,
// alert_days, critical_days, sync_folder and notify_on_startup required; the
// rest optional (telemetry_enabled defaults to true); exact types, null
// refused; unknown keys skipped.
json::Read<Settings> settings_from_json(const json::Json& value);

// Reads a document text under the same rules; also refuses a key of the
// table given twice and anything but white space after the object.
json::Read<Settings> settings_read_json(std::string_view text);

// The settings; the defaults when there is no row or its document is
// unreadable. The telemetry token comes from the credential storage when an
// entry is there. Fails only on database errors.
DbResult<Settings> settings_load(Db& db);

// The stored document alone (the defaults when missing or unreadable), without
// asking the credential storage for the token.
DbResult<Settings> settings_load_document(Db& db);

// Checks the thresholds (warn > alert > critical >= 0; InvalidSettings
// otherwise, nothing written), puts the token into the credential storage (an
// empty token removes the entry; Credential on failure, nothing written), then
// stores the document with telemetry_token as "".
DbResult<void> settings_store(Db& db, const Settings& settings);

// Loads the settings (token included), applies `change` and, when it returns
// true, stores the result as settings_store does, all under one hold of the
// database lock, so that no other writer of the settings can come in between.
// `change` must not call back into the database nor wait on the network.
// When the credential storage cannot be read, an empty token leaves the
// stored entry alone (it is unknown, not removed).
// Returns the settings as they now stand; on a failure nothing is written.
DbResult<Settings> settings_update(Db& db, const std::function<bool(Settings&)>& change);

// The stamp of a new agency certificate choice made on this PC: now, or one
// second past the stored choice's stamp when that is not earlier (a second
// choice within one second, or after a choice pulled from a PC whose clock
// runs ahead), so that it is later than the choice it replaces. Taken inside
// the settings_update that stores the choice.
std::int64_t agency_choice_stamp(const Settings& stored);

inline constexpr std::string_view kThresholdsText =
    "los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos";

}  // namespace vq::db

template <>
struct vq::json::JsonRead<vq::db::Settings> {
  static Read<vq::db::Settings> read(const Json& v) { return vq::db::settings_from_json(v); }
};
