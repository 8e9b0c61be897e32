#include "db/setup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "platform/files.hpp"
#include "util/bytes.hpp"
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

// The files that go with the store when it is set aside, the log and the
// shared-memory file before it (a new store would otherwise take the old log
// for its own), the store's identity after it.
constexpr std::string_view kMovedBefore[] = {"-wal", "-shm", "-journal"};

bool any_present(const std::filesystem::path& file) {
  if (is_present(file)) return true;
  for (auto suffix : kMovedBefore)
    if (is_present(file.string() + std::string(suffix))) return true;
  return is_present(file.string() + std::string(kStoreIdentitySuffix));
}

// A free name for the copy of a damaged store in the data folder.
std::filesystem::path free_copy_name(const std::filesystem::path& data_dir) {
  const std::string stamp = set_aside_stamp(unix_now());
  for (int n = 1;; ++n) {
    std::filesystem::path copy =
        data_dir / (std::string(kSetAsidePrefix) + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".sqlite");
    if (!any_present(copy)) return copy;
  }
}

// The note of a set-aside (kSetAsideNoteName): the copy's name, then "hecho"
// once every file has moved. It outlives the process, so that a start killed
// at any point after it gives the notice, and a set-aside cut between its
// renames is finished by the next start into the same copy.
struct SetAsideNote {
  std::filesystem::path copy;
  bool done = false;
};

std::filesystem::path note_path(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kSetAsideNoteName);
}

std::optional<SetAsideNote> read_note(const std::filesystem::path& data_dir) {
  auto text = platform::read_text_file(note_path(data_dir), {.max_size = 4096, .follow_links = false});
  if (!text) return std::nullopt;
  const std::size_t nl = text->find('\n');
  const std::string name = text->substr(0, nl);
  // Only a name of a copy in this folder, never a path elsewhere.
  if (!name.starts_with(kSetAsidePrefix) || name.find('/') != std::string::npos) return std::nullopt;
  return SetAsideNote{data_dir / name, nl != std::string::npos && text->substr(nl + 1).starts_with("hecho")};
}

DbResult<void> write_note(const std::filesystem::path& data_dir, const SetAsideNote& note) {
  const std::string text = note.copy.filename().string() + "\n" + (note.done ? "hecho\n" : "");
  auto written = platform::write_file_atomic(note_path(data_dir), util::as_bytes(text),
                                             {.mode = kStoreFileMode, .exact_mode = true});
  if (!written) {
    const int err = written.error().error_number;
    return std::unexpected(
        DbError::data_dir(data_dir, util::errno_message(err) + " (os error " + std::to_string(err) + ")", err));
  }
  return {};
}

DbResult<void> move_if_present(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(set_aside_failure(from, errno));
  return {};
}

// Moves what of the store is still at its name onto the copy's names, the
// log and the shared-memory file first, then the store, then its identity;
// then the damage mark goes and the note says it is done. Run again after a
// cut, it moves what is left: a name already moved is not there any more.
DbResult<void> finish_set_aside(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                                const std::filesystem::path& copy) {
  for (auto suffix : kMovedBefore) {
    if (auto m = move_if_present(file.string() + std::string(suffix), copy.string() + std::string(suffix)); !m)
      return m;
  }
  if (auto m = move_if_present(file.string(), copy.string()); !m) return m;
  const std::string identity(kStoreIdentitySuffix);
  if (auto m = move_if_present(file.string() + identity, copy.string() + identity); !m) return m;
  // The mark served its store, which is now the copy.
  (void)::unlink((file.string() + std::string(kDamagedMarkSuffix)).c_str());
  return write_note(data_dir, SetAsideNote{copy, true});
}

// Sets the store aside whole under a new name: the note first, so that a cut
// anywhere after it is finished by the next start.
DbResult<std::filesystem::path> set_store_aside(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& file) {
  SetAsideNote note{free_copy_name(data_dir), false};
  if (auto w = write_note(data_dir, note); !w) return std::unexpected(std::move(w.error()));
  if (auto f = finish_set_aside(data_dir, file, note.copy); !f) return std::unexpected(std::move(f.error()));
  return note.copy;
}

// The newest copy of a damaged store in the data folder, if any.
std::optional<std::filesystem::path> newest_copy(const std::filesystem::path& data_dir) {
  std::optional<std::filesystem::path> newest;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(data_dir, ec)) {
    const std::string name = item.path().filename().string();
    if (!name.starts_with(kSetAsidePrefix) || !name.ends_with(".sqlite")) continue;
    if (!newest || name > newest->filename().string()) newest = item.path();
  }
  return newest;
}

// The file of a copy that holds its data: the store, or its log alone when
// the log was set aside without it.
std::filesystem::path copy_data_file(const std::filesystem::path& copy) {
  const std::filesystem::path log = copy.string() + "-wal";
  return !is_present(copy) && is_present(log) ? log : copy;
}

// ---- the store's identity

// The store's own identity beside it (kStoreIdentitySuffix): "{id}\n", then
// "{device}:{inode}:{birth}\n" of the log it wrote while that log is there,
// then the first 16 hexadecimal digits of the SHA-256 of those two lines. A
// copied log is another file: another inode, or another birth where the
// system keeps one. The file is rewritten in place at each start (no rename:
// a start renames nothing of its own); one that a cut left incomplete fails
// its digest and counts as none.
struct StoreIdentity {
  std::string id;
  std::string log;
};

std::string identity_lines(const StoreIdentity& identity) { return identity.id + "\n" + identity.log + "\n"; }

std::string identity_digest(std::string_view lines) {
  const util::Sha256 digest = util::sha256(lines);
  return util::hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

constexpr std::string_view kIdentityKey = "store_identity";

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
  std::string mark = std::to_string(::makedev(st.stx_dev_major, st.stx_dev_minor)) + ":" + std::to_string(st.stx_ino);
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

// Before SQLite reads the store: a log beside it that is not the one this
// store wrote (another store's, copied in) makes the store not this PC's.
DbResult<void> own_log_check(const std::filesystem::path& file) {
  const std::string mark = log_mark(file, true);
  if (mark.empty()) return {};
  const auto identity = read_identity(file);
  // No record (a store of an earlier version): nothing to compare.
  if (!identity) return {};
  if (identity->log != mark) return std::unexpected(foreign_store());
  return {};
}

// Once the store reads, before anything is written to it: its identity in
// the settings table and beside it agree (a store copied over this one, or
// another store's log over its own, gives another, or none where the file
// beside names one). The identity the store goes on with: its own, the one
// beside it (a store of an earlier version), or a new one.
DbResult<std::string> own_identity_check(Connection& conn, const std::filesystem::path& file) {
  auto has_table = conn.query_int64("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'settings'");
  if (!has_table) return std::unexpected(std::move(has_table.error()));
  std::optional<std::string> stored;
  if (*has_table) {
    auto row = conn.query_optional("SELECT value FROM settings WHERE key = ?1", {kIdentityKey},
                                   [](const Row& r) { return r.get<std::string>(0); });
    if (!row) return std::unexpected(std::move(row.error()));
    stored = std::move(*row);
  }
  const auto beside = read_identity(file);
  if (beside && stored != beside->id) {
    // A store just made (no file yet, or an empty one) adopts the identity;
    // any other without it is not the store the identity was made for.
    struct stat st {};
    const bool made_now = ::stat(file.c_str(), &st) == 0 && st.st_size == 0;
    if (stored || !made_now) return std::unexpected(foreign_store());
  }
  return stored ? *stored : beside ? beside->id : util::random_hex(16);
}

// The identity written into the store at every start, so that every log of
// this program holds the page of its store's identity, and beside it with
// the log now there as the store's own.
DbResult<void> record_identity(Connection& conn, const std::filesystem::path& file, const std::string& id) {
  auto made = conn.execute(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      {kIdentityKey, id});
  if (!made) return std::unexpected(std::move(made.error()));
  const StoreIdentity identity{id, log_mark(file, false)};
  const auto beside = read_identity(file);
  if (!beside || beside->id != identity.id || beside->log != identity.log) write_identity(file, identity);
  return {};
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
  if (ec) return std::unexpected(DbError::data_dir(data_dir, util::utf8_lossy(ec.message()), ec.value()));
  store_made_private(data_dir, file);
  if (auto own = own_log_check(file); !own) return std::unexpected(std::move(own.error()));
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Until the store is found sound, closing it leaves its log as it is: a
  // damaged store is set aside whole, log included.
  conn->set_checkpoint_on_close(false);
  if (auto checked = store_check(*conn); !checked) return std::unexpected(std::move(checked.error()));
  auto identity = own_identity_check(*conn, file);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto db = std::make_shared<Db>(std::move(*conn));
  {
    auto guard = db->lock();
    if (auto m = db_migrate(*guard); !m) return std::unexpected(std::move(m.error()));
    if (auto own = record_identity(*guard, file, *identity); !own) return std::unexpected(std::move(own.error()));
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
  std::optional<SetAsideNote> note = read_note(data_dir);
  if (note && !note->done) {
    // A set-aside cut between its renames: the rest goes into the same copy.
    if (auto f = finish_set_aside(data_dir, file, note->copy); !f) return std::unexpected(std::move(f.error()));
    note->done = true;
  }
  const bool log_present = is_present(file.string() + "-wal") || is_present(file.string() + "-journal");
  if (!is_present(file) && (is_present(mark) || log_present)) {
    // A log or a mark without its store (a set-aside of an earlier version
    // cut between its renames): the log is set aside as the store would be,
    // the notice naming the copy that holds the data.
    if (log_present) {
      auto copy = set_store_aside(data_dir, file);
      if (!copy) return std::unexpected(std::move(copy.error()));
      note = SetAsideNote{*copy, true};
    } else if (auto newest = newest_copy(data_dir); newest && !note) {
      if (auto w = write_note(data_dir, SetAsideNote{*newest, true}); !w) return std::unexpected(std::move(w.error()));
      note = SetAsideNote{*newest, true};
    }
    (void)::unlink(mark.c_str());
  }
  // The identity of a store that is gone names none: a new store makes its own.
  if (!is_present(file)) (void)::unlink((file.string() + std::string(kStoreIdentitySuffix)).c_str());
  if (!is_present(mark) && !not_a_file(file)) {
    auto db = open_local_store(data_dir);
    if (db) return LocalStore{std::move(*db), note ? std::optional(copy_data_file(note->copy)) : std::nullopt};
    if (!is_store_damage(db.error())) return std::unexpected(std::move(db.error()));
  }
  auto copy = set_store_aside(data_dir, file);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto db = open_local_store(data_dir);
  if (!db) return std::unexpected(std::move(db.error()));
  return LocalStore{std::move(*db), std::move(*copy)};
}

void store_notice_shown(const std::filesystem::path& data_dir) { (void)::unlink(note_path(data_dir).c_str()); }

namespace {

enum class FolderFault { Full, ReadOnly, CannotOpen, Busy, Io, Other };

FolderFault folder_fault_of(const DbError& error) {
  const int err = error.system_errno();
  if (err == ENOSPC || err == EDQUOT) return FolderFault::Full;
  if (err == EROFS || err == EACCES || err == EPERM) return FolderFault::ReadOnly;
  if (error.is_data_dir()) return err == 0 ? FolderFault::Other : FolderFault::CannotOpen;
  const SqliteError* s = error.source();
  if (!s) return FolderFault::Other;
  switch (s->code & 0xff) {
    case SQLITE_FULL:
      return FolderFault::Full;
    case SQLITE_READONLY:
      return FolderFault::ReadOnly;
    case SQLITE_CANTOPEN:
      return FolderFault::CannotOpen;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FolderFault::Busy;
    case SQLITE_IOERR:
      return FolderFault::Io;
    default:
      return FolderFault::Other;
  }
}

std::string system_detail(int err) { return err > 0 ? " (" + util::errno_message(err) + ")" : ""; }

// Why the folder refuses writes, 0 when it does not: SQLite tries a store it
// cannot open for writing again read-only, and the error it ends with is
// that second try's (no log there), not the refusal.
int folder_write_refusal(const std::filesystem::path& data_dir) {
  if (::access(data_dir.c_str(), W_OK) == 0) return 0;
  const int err = errno;
  return err == EROFS || err == EACCES || err == EPERM ? err : 0;
}

}  // namespace

std::string store_unusable_text(const std::filesystem::path& data_dir, const DbError& error) {
  const std::string folder = util::utf8_lossy(data_dir.string());
  const std::string start = "Velmoranquist no puede abrirse: ";
  FolderFault fault = folder_fault_of(error);
  int err = error.system_errno();
  if (fault != FolderFault::Full && fault != FolderFault::Busy) {
    if (const int refusal = folder_write_refusal(data_dir); refusal != 0) {
      fault = FolderFault::ReadOnly;
      err = refusal;
    }
  }
  switch (fault) {
    case FolderFault::Full:
      return start + "la carpeta de datos " + folder + " está llena: libera espacio y vuelve a abrir el programa.";
    case FolderFault::ReadOnly:
      return start + "en la carpeta de datos " + folder + " no se puede escribir" + system_detail(err) +
             ": pide permiso de escritura en ella (o quita la protección contra escritura del disco) y vuelve a "
             "abrir el programa.";
    case FolderFault::CannotOpen:
      return start + "no se puede abrir la carpeta de datos " + folder + system_detail(err) +
             ": comprueba que existe, que es una carpeta y que es tuya, y vuelve a abrir el programa.";
    case FolderFault::Busy:
      return start + "otro programa tiene bloqueados los datos de la carpeta " + folder +
             ": ciérralo y vuelve a abrir el programa.";
    case FolderFault::Io:
      return start + "no se puede leer o escribir en la carpeta de datos " + folder + system_detail(err) +
             ": comprueba el disco y vuelve a abrir el programa.";
    case FolderFault::Other:
      break;
  }
  // A text of the program's own (a store of a newer version, a copy that
  // cannot be set aside) says what it is; SQLite's English never does.
  const SqliteError* s = error.source();
  const std::string what = s && s->code != 0 && !is_store_damage(error)
                               ? "los datos de este equipo no se pueden usar (error " + std::to_string(s->code) + ")"
                               : error.display();
  return "Velmoranquist no puede abrirse con la carpeta de datos " + folder + ": " + what + ".";
}

SetAsideContents read_set_aside_copy(const std::filesystem::path& copy) {
  SetAsideContents out;
  sqlite3* raw = nullptr;
  // Read only, and without taking it for damaged: the copy stays as it was.
  const std::string uri = "file:" + copy.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(raw);
    return out;
  }
  Connection conn(raw);
  conn.set_checkpoint_on_close(false);
  auto own = conn.query_rows("SELECT fingerprint FROM cert_meta WHERE alias <> '' OR notes <> ''", {},
                             [](const Row& r) { return r.get<std::string>(0); });
  if (own) out.own_texts = std::move(*own);
  if (auto opened = conn.query_int64("SELECT count(*) FROM dehu_accesos"); opened) out.opened = *opened;
  auto folder = conn.query_optional("SELECT json_extract(value, '$.sync_folder') FROM settings WHERE key = 'settings'",
                                    {}, [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  if (folder) out.vault_folder = std::filesystem::path(*folder && **folder ? ***folder : std::string());
  return out;
}

std::string store_renewed_text(const std::filesystem::path& copy, const OnlyHereLost& lost) {
  std::vector<std::string> items = {
      "sus ajustes", "los informes de error pendientes de envío",
      "los cambios de los metadatos guardados mientras la carpeta compartida no estaba abierta o no se podía "
      "alcanzar"};
  if (!lost.own_texts) {
    items.emplace_back("los alias y notas de los certificados que no están en la bóveda");
  } else if (*lost.own_texts > 0) {
    items.push_back(
        "los alias y notas de " + std::to_string(*lost.own_texts) +
        (*lost.own_texts == 1 ? " certificado que no está en la bóveda" : " certificados que no están en la bóveda"));
  }
  if (!lost.opened) {
    items.emplace_back("el registro de las notificaciones de DEHú abiertas desde este equipo");
  } else if (*lost.opened > 0) {
    items.push_back(*lost.opened == 1 ? std::string("el registro de la notificación de DEHú abierta desde este equipo")
                                      : "el registro de las " + std::to_string(*lost.opened) +
                                            " notificaciones de DEHú abiertas desde este equipo");
  }
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) list += i + 1 == items.size() ? " y " : ", ";
    list += items[i];
  }
  return "Los datos propios de este equipo estaban dañados y no se podían leer. Se han apartado, sin borrar nada, en " +
         util::utf8_lossy(copy.string()) +
         ", y se ha empezado con datos nuevos. Lo que la oficina guarda en la carpeta compartida (los metadatos de "
         "los certificados de la bóveda, los clientes, las marcas de archivo y de descarga, el certificado de la "
         "agencia y el perfil de la organización) vuelve con la próxima sincronización, en cuanto se abra de nuevo la "
         "carpeta compartida en «Sincronización». Lo que solo guardaba este equipo se ha perdido: " +
         list + ".";
}

}  // namespace vq::db
