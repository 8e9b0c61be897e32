/*
 * Derives folders from environment variables, read anew on each call, with fixed fallbacks. The
 * file system is not consulted, so a returned folder may not exist.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <string>

namespace vq::platform {

namespace {

// Unset, empty and relative values all count as absent, which lets callers go on to their next
// choice.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> xdg_data_home() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path xdg_first_data_dir() {
  if (const char* dirs = std::getenv("XDG_DATA_DIRS")) {
    const std::string_view all(dirs);
    std::size_t start = 0;
    while (start <= all.size()) {
      // The last entry has no colon after it, so npos is cut to the text's length. With
      // ":rel:/opt/share" the empty and relative entries are skipped and "/opt/share" is returned.
      const std::size_t end = std::min(all.find(':', start), all.size());
      const std::filesystem::path entry(std::string(all.substr(start, end - start)));
      if (!entry.empty() && entry.is_absolute()) return entry;
      if (end == all.size()) break;
      start = end + 1;
    }
  }
  return "/usr/local/share";
}

std::filesystem::path data_dir_resolve(std::string_view identifier) {
  const std::string id(identifier);
  // The identifier must be relative: joining an absolute path with "/" would discard the base.
  if (auto base = xdg_data_home()) return *base / id;
  return std::filesystem::path(".") / id;
}

}  // namespace vq::platform
