#include "commands/settings.hpp"

#include <algorithm>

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

// The agency's certificates the page adds must be fingerprints; those already
// stored are kept as they are, so that settings stored earlier can still be
// saved.
std::expected<void, std::string> new_agency_certs_checked(const db::Settings& stored, const db::Settings& from_page) {
  for (const auto& fp : from_page.dehu_gestoria_certs) {
    if (std::ranges::find(stored.dehu_gestoria_certs, fp) != stored.dehu_gestoria_certs.end()) continue;
    if (auto checked = fingerprints_checked({fp}); !checked) return checked;
  }
  return {};
}

// The form's save changes what the pages edit: the thresholds, the notice at
// start-up, the list option, the welcome's dismissal, the folders and the
// automatic download. The rest is written by the program's own commands and
// kept as stored, so that a page's copy read before one of them ran never
// moves it back: the time of the last backup, the telemetry switch, the
// installation's registration and pings, and the organisation's profile. The
// agency's certificate choice goes by its stamp: the page's list is taken
// only when the page read the choice as it stands (a choice made since
// carries a later stamp), and is then stamped as a new choice.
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

bool agency_choice_taken(const db::Settings& stored, const db::Settings& page) {
  return page.dehu_gestoria_updated_at >= stored.dehu_gestoria_updated_at &&
         page.dehu_gestoria_certs != stored.dehu_gestoria_certs;
}

}  // namespace

std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page) {
  // Whatever token the page sent is dropped unread.
  util::secure_zero(from_page.telemetry_token);
  from_page.telemetry_token.clear();
  if (!paths_usable(from_page)) return std::unexpected(std::string(kPathNulText));
  std::expected<void, std::string> refused;
  auto stored = db::settings_update(db, [&from_page, &refused](db::Settings& s) {
    const bool choice = agency_choice_taken(s, from_page);
    if (choice) {
      refused = new_agency_certs_checked(s, from_page);
      if (!refused) return false;
    }
    take_form_fields(s, from_page);
    if (choice) {
      s.dehu_gestoria_certs = from_page.dehu_gestoria_certs;
      s.dehu_gestoria_updated_at = db::agency_choice_stamp(s);
    }
    return true;
  });
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (!stored) return std::unexpected(stored.error().display());
  util::secure_zero(stored->telemetry_token);
  auto reread = db::settings_load(db);
  if (!reread) return std::unexpected(reread.error().display());
  return std::move(*reread);
}

void settings_get_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(db.error());
  auto settings = db::settings_load(**db);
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
