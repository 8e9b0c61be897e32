#include "db/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The database file and the files SQLite keeps beside it. SQLite gives the
// log and the shared-memory file the mode of the database file, so a main
// file made private first keeps the new ones private too.
constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// Narrows an existing file to kStoreFileMode without following a link in its
// place. A missing file is fine; a file system that cannot change modes (a
// FAT stick) leaves the file as it is rather than stopping the program.
void make_private_if_present(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kStoreFileMode) {
    (void)::fchmod(fd, kStoreFileMode);
  }
  ::close(fd);
}

// Creates the database file owner-only when it is missing, so that SQLite
// never creates it with the umask's wider mode.
void create_private(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
  if (fd < 0) return;  // it exists (made private below), or SQLite reports why it cannot be made
  (void)::fchmod(fd, kStoreFileMode);
  ::close(fd);
}

// The store's folder and files: owner-only, those made by earlier versions
// with the umask's modes (0755 and 0644) included.
void store_made_private(const std::filesystem::path& data_dir, const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) != kStoreFolderMode) {
    (void)::chmod(data_dir.c_str(), kStoreFolderMode);
  }
  create_private(file);
  make_private_if_present(file);
  for (auto suffix : kCompanionSuffixes) make_private_if_present(file.string() + std::string(suffix));
}

}  // namespace

DbResult<std::int64_t> cert_meta_set_aside_odd_keys(Connection& conn) {
  const std::string odd =
      "typeof(fingerprint) <> 'text' OR length(fingerprint) <> 64 OR "
      "length(CAST(fingerprint AS BLOB)) <> 64 OR fingerprint GLOB '*[^0-9A-Fa-f]*'";
  auto found = conn.query_int64("SELECT count(*) FROM cert_meta WHERE " + odd);
  if (!found || *found == 0) return found;
  return db_transaction(conn, [&](Connection& c) -> DbResult<std::int64_t> {
    if (auto made = c.execute_batch(
            "CREATE TABLE IF NOT EXISTS cert_meta_set_aside (fingerprint, alias, issued_by, owner, notes, tags, "
            "updated_at, updated_by, client, dehu_enabled, set_aside_at INTEGER NOT NULL)");
        !made) {
      return std::unexpected(std::move(made.error()));
    }
    auto copied = c.execute(
        "INSERT INTO cert_meta_set_aside SELECT fingerprint, alias, issued_by, owner, notes, tags, updated_at, "
        "updated_by, client, dehu_enabled, ?1 FROM cert_meta WHERE " +
            odd,
        {unix_now()});
    if (!copied) return copied;
    auto moved = c.execute("DELETE FROM cert_meta WHERE " + odd);
    if (!moved) return moved;
    return *moved;
  });
}

DbResult<std::shared_ptr<Db>> open_local_store(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / std::string(kDatabaseFileName);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(DbError::data_dir(data_dir, util::utf8_lossy(ec.message())));
  store_made_private(data_dir, file);
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto db = std::make_shared<Db>(std::move(*conn));
  {
    auto guard = db->lock();
    if (auto m = db_migrate(*guard); !m) return std::unexpected(std::move(m.error()));
    // Housekeeping only: when it cannot run, the rows stay where they are and
    // the program starts all the same.
    (void)cert_meta_set_aside_odd_keys(*guard);
  }
  // Each recorded line takes the lock itself.
  panic_log_import(*db);
  return db;
}

}  // namespace vq::db
