#include "db/panic_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "db/error_queue.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The most of a log that is read; a larger one (a run that faulted in a loop)
// is read up to its last whole line within this size.
constexpr std::size_t kPanicLogReadMax = 4 * 1024 * 1024;

std::optional<std::string> read_private_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  bool cut = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= kPanicLogReadMax) {
      cut = true;
      break;
    }
  }
  ::close(fd);
  if (cut) {
    const auto last = text.rfind('\n', kPanicLogReadMax - 1);
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  if (!util::utf8_valid(text)) return std::nullopt;
  return text;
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
