/*
 * Gathers the version, system and architecture constants into one record and answers the command
 * with it as a JSON object of texts.
 */
#include "commands/app_info.hpp"

namespace vq::commands {

AppInfo app_info() {
  return AppInfo{std::string(util::kAppVersion), std::string(util::kAppOs), std::string(util::kAppArch)};
}

Json to_json(const AppInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["os"] = info.os;
  out["arch"] = info.arch;
  return out;
}

void app_info_command(CommandCall&& call) { call.reply.success(to_json(app_info())); }

}  // namespace vq::commands
