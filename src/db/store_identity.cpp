#include "db/store_identity.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "db/setup.hpp"
#include "platform/files.hpp"
#include "util/bytes.hpp"

namespace vq::db {

namespace {

// The store's own identity beside it (kStoreIdentitySuffix): "{id}\n", then
// "{inode}:{birth}\n" of the log it wrote while that log is there, then the
// first 16 hexadecimal digits of the SHA-256 of those two lines. A copied log
// is another file: another inode, or another birth where the system keeps
// one. The device number is left out: a disk or a network home can come back
// with another one after a restart, its files unchanged. The file is rewritten in place at each start (no rename:
// a start renames nothing of its own); one that a cut left incomplete fails
// its digest and counts as none.
std::string identity_lines(const StoreIdentity& identity) { return identity.id + "\n" + identity.log + "\n"; }

std::string identity_digest(std::string_view lines) {
  const util::Sha256 digest = util::sha256(lines);
  return util::hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

constexpr std::string_view kIdentityKey = "store_identity";

}  // namespace

std::optional<StoreIdentity> read_identity(const std::filesystem::path& file) {
  auto text = platform::read_text_file(file.string() + std::string(kStoreIdentitySuffix),
                                       {.max_size = 4096, .follow_links = false});
  if (!text) return std::nullopt;
  const std::size_t first = text->find('\n');
  const std::size_t second = first == std::string::npos ? first : text->find('\n', first + 1);
  if (first == std::string::npos || first == 0 || second == std::string::npos) return std::nullopt;
  const std::string_view lines = std::string_view(*text).substr(0, second + 1);
  if (std::string_view(*text).substr(second + 1) != identity_digest(lines) + "\n") return std::nullopt;
  return StoreIdentity{text->substr(0, first), text->substr(first + 1, second - first - 1)};
}

namespace {

// The mark of the log beside the store, "" when there is none. For the
// check (`written_only`), a log too short to hold one committed page counts
// as none: SQLite makes the log empty when it opens the store, and takes
// nothing from it until a frame is there.
std::string log_mark(const std::filesystem::path& file, bool written_only) {
  constexpr std::uint64_t kWalHeaderAndFrameHeader = 32 + 24;
  struct statx st {};
  const std::string wal = file.string() + "-wal";
  if (::statx(AT_FDCWD, wal.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_SIZE | STATX_BTIME, &st) != 0) return "";
  if (written_only && st.stx_size <= kWalHeaderAndFrameHeader) return "";
  std::string mark = std::to_string(st.stx_ino);
  if (st.stx_mask & STATX_BTIME)
    mark += ":" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
  return mark;
}

// Writes the identity beside the store in place and flushes it; one that
// cannot be written whole is removed, so that a later start never compares
// with a stale one.
void write_identity(const std::filesystem::path& file, const StoreIdentity& identity) {
  const std::string beside = file.string() + std::string(kStoreIdentitySuffix);
  const std::string lines = identity_lines(identity);
  const std::string text = lines + identity_digest(lines) + "\n";
  const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
  bool whole = fd >= 0 && ::ftruncate(fd, 0) == 0;
  for (std::size_t at = 0; whole && at < text.size();) {
    const ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    whole = n > 0;
    if (whole) at += static_cast<std::size_t>(n);
  }
  whole = whole && ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!whole) (void)::unlink(beside.c_str());
}

DbError foreign_store() { return DbError::sqlite(SQLITE_NOTADB, std::string(kStoreDamagedText)); }

}  // namespace

DbResult<void> own_log_check(const std::filesystem::path& file, const std::optional<StoreIdentity>& beside) {
  const std::string mark = log_mark(file, true);
  if (mark.empty()) return {};
  // No record (a store of an earlier version): nothing to compare.
  if (!beside) return {};
  if (beside->log != mark) return std::unexpected(foreign_store());
  return {};
}

DbResult<std::string> own_identity_check(Connection& conn, const std::filesystem::path& file,
                                         const std::optional<StoreIdentity>& beside) {
  auto has_table = conn.query_int64("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'settings'");
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  std::optional<std::string> stored;
  if (*has_table) {
    auto row = conn.query_optional("SELECT value FROM settings WHERE key = ?1", {kIdentityKey},
                                   [](const Row& r) { return r.get<std::string>(0); });
    if (!row) return std::unexpected(std::move(row.error()));
    stored = std::move(*row);
  }
  if (beside && stored != beside->id) {
    // A store just made (no file yet, or an empty one) adopts the identity;
    // any other without it is not the store the identity was made for.
    struct stat st {};
    const bool made_now = ::stat(file.c_str(), &st) == 0 && st.st_size == 0;
    if (stored || !made_now) return std::unexpected(foreign_store());
  }
  return stored ? *stored : beside ? beside->id : util::random_hex(16);
}

DbResult<void> record_identity(Connection& conn, const std::filesystem::path& file, const std::string& id,
                               const std::optional<StoreIdentity>& beside) {
  auto made = conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {kIdentityKey, id});
  if (!made) return std::unexpected(std::move(made.error()));
  const StoreIdentity identity{id, log_mark(file, false)};
  if (!beside || beside->id != identity.id || beside->log != identity.log) write_identity(file, identity);
  return {};
}

}  // namespace vq::db
