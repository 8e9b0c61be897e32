#include "commands/settings.hpp"

#include "commands/args.hpp"
#include "util/bytes.hpp"

namespace vq::commands {

json::Json settings_reply_json(db::Settings settings) {
  util::secure_zero(settings.telemetry_token);
  settings.telemetry_token.clear();
  return db::settings_to_json(settings);
}

namespace {

// The folders of the settings are handed to the system as paths.
bool paths_usable(const db::Settings& s) {
  return path_text_usable(s.sync_folder) && path_text_usable(s.backup_dir) && path_text_usable(s.dehu_docs_dir);
}

// The form's save changes what the pages edit: the thresholds, the notice at
// start-up, the list option, the welcome's dismissal, the folders and the
// automatic download. The rest is written by the program's own commands and
// kept as stored, so that a page's copy read before one of them ran never
// moves it back: the time of the last backup, the telemetry switch, the
// installation's registration and pings, the organisation's profile, and the
// agency's certificate choice (made by dehu_gestoria_set, or pulled from the
// shared folder).
void take_form_fields(db::Settings& stored, const db::Settings& page) {
  stored.warn_days = page.warn_days;
  stored.alert_days = page.alert_days;
  stored.critical_days = page.critical_days;
  stored.sync_folder = page.sync_folder;
  stored.notify_on_startup = page.notify_on_startup;
  stored.show_other_certs = page.show_other_certs;
  stored.onboarding_done = page.onboarding_done;
  stored.backup_dir = page.backup_dir;
  stored.dehu_docs_dir = page.dehu_docs_dir;
  stored.dehu_auto_download = page.dehu_auto_download;
}

}  // namespace

std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page) {
  // Whatever token the page sent is dropped unread.
  util::secure_zero(from_page.telemetry_token);
  from_page.telemetry_token.clear();
  if (!paths_usable(from_page)) return std::unexpected(std::string(kPathNulText));
  auto stored = db::settings_update(db, [&from_page](db::Settings& s) {
    take_form_fields(s, from_page);
    return true;
  });
  if (!stored) return std::unexpected(stored.error().display());
  util::secure_zero(stored->telemetry_token);
  auto reread = db::settings_load(db);
  if (!reread) return std::unexpected(reread.error().display());
  return std::move(*reread);
}

void settings_get_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  // The reply never carries the token, so the credential storage is not asked
  // for it: on the desktop that is a round trip to another process, which
  // would make the quick call wait on it beside everything else running.
  auto settings = db::settings_load_document(**db);
  if (!settings) return call.reply.failure(settings.error().display());
  call.reply.success(settings_reply_json(std::move(*settings)));
}

void settings_save_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto from_page = arg<db::Settings>(call, "settings");
  if (!from_page) return call.reply.failure(from_page.error());
  auto saved = settings_save(**db, std::move(*from_page));
  if (!saved) return call.reply.failure(saved.error());
  call.reply.success(settings_reply_json(std::move(*saved)));
}

}  // namespace vq::commands
