// The path texts of the DEHú file commands (acceptance, receipt, opening
// saved files): a text as a path and back, blank texts, and POSIX paths
// compared component by component.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::commands {

std::filesystem::path path_of(std::string_view text);
std::string text_of(const std::filesystem::path& path);
// A path as an error text quotes it: its beginning and an ellipsis when long.
std::string quoted_path(std::string_view path);

bool blank(std::string_view text);

// The components of a POSIX path: "/" separates, empty and "." components
// are dropped, ".." is kept as it is. The flag says whether it is absolute.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};
Components components(std::string_view path);

// The rest of `path` after `folder` when it begins with it; none otherwise.
std::optional<std::vector<std::string_view>> rest_after(std::string_view folder, std::string_view path);

}  // namespace vq::commands
