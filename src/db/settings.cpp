#include "db/settings.hpp"

#include <set>

#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "platform/credentials.hpp"
#include "util/bytes.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The settings' fields: the keys of the JSON form in order; the first five are
// required, every other one keeps its default (the record's initialiser) when absent.
constexpr auto kSettingsFields = std::tuple{
    fields::required("warn_days", &Settings::warn_days),
    fields::required("alert_days", &Settings::alert_days),
    fields::required("critical_days", &Settings::critical_days),
    fields::required("sync_folder", &Settings::sync_folder),
    fields::required("notify_on_startup", &Settings::notify_on_startup),
    fields::optional("show_other_certs", &Settings::show_other_certs),
    fields::optional("onboarding_done", &Settings::onboarding_done),
    fields::optional("backup_dir", &Settings::backup_dir),
    fields::optional("last_backup_at", &Settings::last_backup_at),
    fields::optional("telemetry_enabled", &Settings::telemetry_enabled),
    fields::optional("telemetry_install_id", &Settings::telemetry_install_id),
    fields::optional("telemetry_token", &Settings::telemetry_token),
    fields::optional("telemetry_last_ping", &Settings::telemetry_last_ping),
    fields::optional("telemetry_last_version", &Settings::telemetry_last_version),
    fields::optional("org_asked", &Settings::org_asked),
    fields::optional("org_name", &Settings::org_name),
    fields::optional("contact_name", &Settings::contact_name),
    fields::optional("contact_email", &Settings::contact_email),
    fields::optional("contact_phone", &Settings::contact_phone),
    fields::optional("consent_contact", &Settings::consent_contact),
    fields::optional("dehu_docs_dir", &Settings::dehu_docs_dir),
    fields::optional("dehu_gestoria_certs", &Settings::dehu_gestoria_certs),
    fields::optional("dehu_gestoria_updated_at", &Settings::dehu_gestoria_updated_at),
    fields::optional("dehu_auto_download", &Settings::dehu_auto_download),
};

}  // namespace

const std::array<std::string_view, 24> kSettingsKeys = fields::keys(kSettingsFields);

std::optional<std::size_t> settings_field_index(std::string_view key) {
  for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
    if (kSettingsKeys[i] == key) return i;
  }
  return std::nullopt;
}

json::Json settings_to_json(const Settings& s) { return fields::to_json(s, kSettingsFields); }

std::string settings_write_json(const Settings& settings) { return json::write_compact(settings_to_json(settings)); }

json::Read<Settings> settings_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, settings_expecting));
  json::Fields f(value, settings_expecting);
  Settings s = fields::read<Settings>(f, kSettingsFields);
  if (!f.ok()) {
    util::secure_zero(s.telemetry_token);
    return std::unexpected(*f.error());
  }
  return s;
}

json::Read<Settings> settings_read_json(std::string_view text) {
  // The parser keeps the last of two equal keys; a key of the record given
  // twice at the top level is caught while parsing. Keys inside the values of
  // unknown keys are not looked at.
  std::optional<std::string> duplicate;
  bool too_deep = false;
  std::set<std::size_t> seen;
  auto on_event = [&](int depth, json::Json::parse_event_t event, json::Json& parsed) {
    // The depth counts the levels open before this one: nothing deeper is kept.
    if ((event == json::Json::parse_event_t::object_start || event == json::Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= json::kMaxDepth) {
      too_deep = true;
      return false;
    }
    if (depth == 1 && event == json::Json::parse_event_t::key && parsed.is_string()) {
      if (const auto index = settings_field_index(parsed.get_ref<const std::string&>())) {
        if (!seen.insert(*index).second && !duplicate) duplicate = parsed.get<std::string>();
      }
    }
    return true;
  };
  json::Json doc;
  try {
    doc = json::Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::Json::exception& e) {
    return std::unexpected(json::JsonError{e.what(), {}, {}});
  }
  if (duplicate)
    return std::unexpected(json::JsonError{"duplicate field `" + util::quoted_excerpt(*duplicate) + "`", {}, {}});
  if (too_deep) return std::unexpected(json::JsonError{std::string(json::kTooDeepText), {}, {}});
  return settings_from_json(doc);
}

namespace {

DbResult<Settings> load_document(Connection& conn) {
  Settings settings;
  auto text = conn.query_optional("SELECT value FROM settings WHERE key = 'settings'", {},
                                  [](const Row& r) { return r.get_text(0); });
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) {
    if (auto read = settings_read_json(**text)) settings = std::move(*read);
    util::secure_zero(**text);
  }
  return settings;
}

// The credential storage holds the token; a document from before it moved
// there keeps its own until the next store. A storage that cannot be read
// leaves the document's value; the result says whether it could be read.
bool recall_token(Settings& settings) {
  auto token = platform::credential_store()->read(kTelemetryTokenTarget, kTelemetryTokenUser);
  if (token && *token) {
    util::secure_zero(settings.telemetry_token);
    settings.telemetry_token = std::move(**token);
  }
  return token.has_value();
}

// `token_known` false: the storage could not be read, so an empty token only
// means "not known", and the stored entry is left as it is (removing it would
// make this PC register again); a token that is given is still written.
DbResult<void> store_document(Connection& conn, const Settings& settings, bool token_known = true) {
  if (!(settings.warn_days > settings.alert_days && settings.alert_days > settings.critical_days &&
        settings.critical_days >= 0)) {
    return std::unexpected(DbError::invalid_settings(std::string(kThresholdsText)));
  }
  if (token_known || !settings.telemetry_token.empty()) {
    auto store = platform::credential_store();
    auto put = settings.telemetry_token.empty()
                   ? store->remove(kTelemetryTokenTarget, kTelemetryTokenUser)
                   : store->write(kTelemetryTokenTarget, kTelemetryTokenUser, settings.telemetry_token);
    if (!put) return std::unexpected(DbError::credential(put.error().text));
  }

  Settings stored = settings;
  util::secure_zero(stored.telemetry_token);
  stored.telemetry_token.clear();
  const std::string text = settings_write_json(stored);
  auto r = conn.execute(
      "INSERT INTO settings (key, value) VALUES ('settings', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {text});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

DbResult<Settings> settings_load_document(Db& db) {
  auto conn = db.read();
  return load_document(*conn);
}

DbResult<Settings> settings_load(Db& db) {
  auto loaded = settings_load_document(db);
  if (!loaded) return loaded;
  recall_token(*loaded);
  return loaded;
}

DbResult<void> settings_store(Db& db, const Settings& settings) {
  auto conn = db.lock();
  return store_document(*conn, settings);
}

DbResult<Settings> settings_update(Db& db, const std::function<bool(Settings&)>& change) {
  auto conn = db.lock();
  auto settings = load_document(*conn);
  if (!settings) return settings;
  const bool token_known = recall_token(*settings);
  if (!change(*settings)) return settings;
  if (auto stored = store_document(*conn, *settings, token_known); !stored) {
    util::secure_zero(settings->telemetry_token);
    return std::unexpected(std::move(stored.error()));
  }
  return settings;
}

std::int64_t agency_choice_stamp(const Settings& stored) {
  return detail::own_edit_stamp(stored.dehu_gestoria_updated_at);
}

}  // namespace vq::db
