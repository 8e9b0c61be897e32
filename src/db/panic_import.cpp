#include "db/panic_import.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "db/error_queue.hpp"
#include "platform/files.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The most of a log that is read; a larger one (a run that faulted in a loop)
// is read up to its last whole line within this size.
constexpr std::size_t kPanicLogReadMax = 4 * 1024 * 1024;

// Only a regular file of the user's own, never through a link.
std::optional<std::string> read_private_log(const std::filesystem::path& path) {
  auto text = platform::read_text_file(
      path, {.max_size = kPanicLogReadMax, .follow_links = false, .keep_prefix = true, .owned_by_user = true});
  if (!text) return std::nullopt;
  if (text->size() >= kPanicLogReadMax) {
    const auto last = text->rfind('\n', kPanicLogReadMax - 1);
    text->resize(last == std::string::npos ? 0 : last + 1);
  }
  if (!util::utf8_valid(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void panic_log_import_from(Db& db, const std::filesystem::path& path) {
  const auto text = read_private_log(path);
  if (!text) return;
  std::size_t taken = 0;
  std::string_view rest(*text);
  while (!rest.empty() && taken < kPanicLinesMax) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (util::trim_white_space(line).empty()) continue;
    telemetry_error_record(db, "panic", line, "", "");
    ++taken;
  }
  ::unlink(path.c_str());
}

void panic_log_import(Db& db) {
  if (const auto path = util::panic_log_path()) panic_log_import_from(db, *path);
}

}  // namespace vq::db
