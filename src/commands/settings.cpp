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

}  // namespace

std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page) {
  // Whatever token the page sent is dropped unread.
  util::secure_zero(from_page.telemetry_token);
  from_page.telemetry_token.clear();
  if (!paths_usable(from_page)) return std::unexpected(std::string(kPathNulText));
  std::expected<void, std::string> refused;
  auto stored = db::settings_update(db, [&from_page, &refused](db::Settings& s) {
    refused = new_agency_certs_checked(s, from_page);
    if (!refused) return false;
    from_page.telemetry_install_id = s.telemetry_install_id;
    from_page.telemetry_token = s.telemetry_token;
    util::secure_zero(s.telemetry_token);
    s = std::move(from_page);
    return true;
  });
  util::secure_zero(from_page.telemetry_token);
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
