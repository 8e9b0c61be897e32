// app_info: the program's version and the system it was built for.
#pragma once

#include "commands/call.hpp"

namespace vq::commands {

struct AppInfo {
  std::string version;
  std::string os;
  std::string arch;
};

AppInfo app_info();
Json to_json(const AppInfo& info);

void app_info_command(CommandCall&& call);

}  // namespace vq::commands
