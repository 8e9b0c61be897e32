/*
 * Turns path texts into paths and back, and compares POSIX paths by whole components, so a folder
 * is matched only where a component ends.
 */
#include "commands/dehu_paths.hpp"

#include "util/text.hpp"

namespace vq::commands {

namespace fs = std::filesystem;

fs::path path_of(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string text_of(const fs::path& path) { return util::utf8_lossy(path.string()); }
std::string quoted_path(std::string_view path) { return util::quoted_excerpt(path, util::kQuotedPathMaxChars); }

bool blank(std::string_view text) { return util::trim_white_space(text).empty(); }

// The parts are views into `path`, whose text must outlive the result. "/a//./b/" gives absolute
// and the parts "a" and "b".
Components components(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") c.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return c;
}

// The rest of `path` after `folder` when it begins with it; none otherwise.
std::optional<std::vector<std::string_view>> rest_after(std::string_view folder, std::string_view path) {
  const Components f = components(folder), p = components(path);
  // Against the folder "/docs", "/docs/x" leaves "x", while "/docs2/x" and the relative "docs/x"
  // give none. Equal paths give an empty list, which is not the same as none.
  if (f.absolute != p.absolute || f.parts.size() > p.parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < f.parts.size(); ++i)
    if (f.parts[i] != p.parts[i]) return std::nullopt;
  return std::vector<std::string_view>(p.parts.begin() + static_cast<std::ptrdiff_t>(f.parts.size()), p.parts.end());
}

}  // namespace vq::commands
