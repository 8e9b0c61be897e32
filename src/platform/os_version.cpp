/*
 * Builds one line of text from two independent sources, the os-release file and uname. Each source
 * yields an empty string when it fails, and os_version_join drops an empty half together with its
 * separator, so failures need no error path. Parsing and joining take plain text and touch no
 * files; only os_version_read reaches the system.
 */
#include "platform/os_version.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <map>

#include "util/text.hpp"

namespace vq::platform {

namespace {

// One shell-style value of an os-release line.
std::string unquote(std::string_view v) {
  // Inside double quotes a backslash is dropped and the next character kept as it is: "a\"b" gives
  // a"b, and \n gives the letter n, not a line break. Single-quoted text is taken literally. The
  // size test keeps a lone quote from serving as both its opening and closing mark.
  v = util::trim_white_space(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    if (q == '\'') return std::string(v);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[4096];
  // Stops at 65536 bytes, sixteen full buffers, so an unexpectedly large file cannot fill memory.
  // The last read usually fails at end of file, yet gcount still tells how many bytes it
  // delivered.
  while (in && text.size() < 65536) {
    in.read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

}  // namespace

std::string os_release_name(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = util::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A repeated key overwrites the earlier value, so the last assignment wins, as in a shell.
    values[std::string(util::trim_white_space(line.substr(0, eq)))] = unquote(line.substr(eq + 1));
  }
  auto get = [&](std::string_view key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : util::utf8_lossy(util::trim_white_space(it->second));
  };
  if (std::string pretty = get("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = get("NAME");
  const std::string version = get("VERSION_ID");
  // NAME=Foo with VERSION_ID=3 gives "Foo 3"; with only one of them, that one stands alone without
  // the space.
  if (!name.empty() && !version.empty()) name += " ";
  return name + version;
}

std::string os_version_join(std::string_view distribution, std::string_view kernel) {
  if (distribution.empty()) return std::string(kernel);
  if (kernel.empty()) return std::string(distribution);
  return std::string(distribution) + "; " + std::string(kernel);
}

std::string os_version_read() {
  std::string text = read_small_file("/etc/os-release");
  // An absent, unreadable or empty first file all look the same here and lead to the second.
  if (text.empty()) text = read_small_file("/usr/lib/os-release");
  const std::string distribution = os_release_name(text);
  std::string kernel;
  utsname u{};
  if (uname(&u) == 0) {
    kernel = util::utf8_lossy(u.sysname);
    const std::string release = util::utf8_lossy(u.release);
    if (!kernel.empty() && !release.empty()) kernel += " ";
    kernel += release;
  }
  return os_version_join(distribution, util::trim_white_space(kernel));
}

}  // namespace vq::platform
