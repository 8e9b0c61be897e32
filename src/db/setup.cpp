#include "db/setup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "util/datetime.hpp"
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

// SQLite's quick check of every page and record, stopped at the first
// problem: one that it finds is a damaged store.
DbResult<void> store_check(Connection& conn) {
  auto found = conn.query_text("PRAGMA quick_check(1)", {});
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found != "ok") return std::unexpected(DbError::sqlite(SQLITE_CORRUPT, std::string(kStoreDamagedText)));
  return {};
}

bool is_present(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

// Something stands at the store's name that SQLite cannot take for a file
// (a folder, a link, a device).
bool not_a_file(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::string two_digits(std::int64_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "YYYY-MM-DD-HHMMSS" in UTC.
std::string set_aside_stamp(std::int64_t now) {
  const std::int64_t second_of_day = ((now % 86400) + 86400) % 86400;
  return util::date_text(now) + "-" + two_digits(second_of_day / 3600) + two_digits(second_of_day / 60 % 60) +
         two_digits(second_of_day % 60);
}

DbError set_aside_failure(const std::filesystem::path& file, int err) {
  return DbError::ours("no se ha podido apartar la base de datos dañada " + util::utf8_lossy(file.string()) + ": " +
                       util::errno_message(err) + " (os error " + std::to_string(err) + ")");
}

// Moves the store and the files SQLite keeps beside it onto a free name of
// the data folder, the main file first: until it has moved nothing else does,
// and once it has, its log must follow it (a new store would otherwise take
// the old log for its own).
DbResult<std::filesystem::path> set_store_aside(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& file) {
  const std::string stamp = set_aside_stamp(unix_now());
  for (int n = 1;; ++n) {
    std::filesystem::path copy =
        data_dir / (std::string(kSetAsidePrefix) + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".sqlite");
    bool taken = is_present(copy);
    for (auto suffix : kCompanionSuffixes) taken = taken || is_present(copy.string() + std::string(suffix));
    if (taken) continue;
    if (::rename(file.c_str(), copy.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(set_aside_failure(file, errno));
    for (auto suffix : kCompanionSuffixes) {
      const std::string from = file.string() + std::string(suffix);
      if (::rename(from.c_str(), (copy.string() + std::string(suffix)).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(set_aside_failure(from, errno));
      }
    }
    return copy;
  }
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
  // Until the store is found sound, closing it leaves its log as it is: a
  // damaged store is set aside whole, log included.
  conn->set_checkpoint_on_close(false);
  if (auto checked = store_check(*conn); !checked) return std::unexpected(std::move(checked.error()));
  auto db = std::make_shared<Db>(std::move(*conn));
  {
    auto guard = db->lock();
    if (auto m = db_migrate(*guard); !m) return std::unexpected(std::move(m.error()));
    guard->set_checkpoint_on_close(true);
    // Housekeeping only: when it cannot run, the rows stay where they are and
    // the program starts all the same.
    (void)cert_meta_set_aside_odd_keys(*guard);
  }
  // Each recorded line takes the lock itself.
  panic_log_import(*db);
  return db;
}

DbResult<LocalStore> open_or_renew_local_store(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / std::string(kDatabaseFileName);
  const std::filesystem::path mark = file.string() + std::string(kDamagedMarkSuffix);
  if (!is_present(mark) && !not_a_file(file)) {
    auto db = open_local_store(data_dir);
    if (db) return LocalStore{std::move(*db), std::nullopt};
    if (!is_store_damage(db.error())) return std::unexpected(std::move(db.error()));
  }
  auto copy = set_store_aside(data_dir, file);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The mark served its store, which is now the copy.
  (void)::unlink(mark.c_str());
  auto db = open_local_store(data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return LocalStore{std::move(*db), std::move(*copy)};
}

std::string store_renewed_text(const std::filesystem::path& copy) {
  return "Los datos propios de este equipo estaban dañados y no se podían leer. Se han apartado, sin borrar nada, en " +
         util::utf8_lossy(copy.string()) +
         ", y se ha empezado con datos nuevos. Lo que la oficina guarda en la carpeta compartida (los metadatos de "
         "los certificados, los clientes, las marcas de archivo y de descarga, el certificado de la agencia y el "
         "perfil de la organización) vuelve con la próxima sincronización, en cuanto se abra de nuevo la carpeta "
         "compartida en «Sincronización». Lo que solo guardaba este equipo se ha perdido: sus ajustes y los informes "
         "de error pendientes de envío.";
}

}  // namespace vq::db
