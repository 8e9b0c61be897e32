#include "commands/settings.hpp"

#include "commands/args.hpp"
#include "util/bytes.hpp"

namespace vq::commands {

json::Json settings_reply_json(db::Settings settings) {
  util::secure_zero(settings.telemetry_token);
  settings.telemetry_token.clear();
  return db::settings_to_json(settings);
}

std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page) {
  // Whatever token the page sent is dropped unread.
  util::secure_zero(from_page.telemetry_token);
  from_page.telemetry_token.clear();
  auto stored = db::settings_update(db, [&from_page](db::Settings& s) {
    from_page.telemetry_install_id = s.telemetry_install_id;
    from_page.telemetry_token = s.telemetry_token;
    util::secure_zero(s.telemetry_token);
    s = std::move(from_page);
    return true;
  });
  util::secure_zero(from_page.telemetry_token);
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
