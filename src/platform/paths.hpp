// The per-user folders of the program on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/app.hpp"

namespace vq::platform {

// The base of per-user data: $XDG_DATA_HOME, else $HOME/.local/share; only an
// absolute, non-empty value counts. nullopt when neither gives one.
std::optional<std::filesystem::path> xdg_data_home();

// The first entry of $XDG_DATA_DIRS (absolute entries only), else /usr/local/share.
std::filesystem::path xdg_first_data_dir();

// The data folder of the program: the data home joined with the identifier;
// "./<identifier>" (below the current directory) when there is no data home.
// Never fails and creates nothing.
std::filesystem::path data_dir_resolve(std::string_view identifier = util::kAppIdentifier);

}  // namespace vq::platform
