#include "commands/app_info.hpp"

namespace vq::commands {

namespace {
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}
}  // namespace

AppInfo app_info() { return AppInfo{std::string(util::kAppVersion), "linux", std::string(build_arch())}; }

Json to_json(const AppInfo& info) {
  Json out = Json::object();
  out["version"] = info.version;
  out["os"] = info.os;
  out["arch"] = info.arch;
  return out;
}

void app_info_command(CommandCall&& call) { call.reply.success(to_json(app_info())); }

}  // namespace vq::commands
