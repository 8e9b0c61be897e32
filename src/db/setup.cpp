#include "db/setup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "db/store_identity.hpp"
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
  const std::optional<StoreIdentity> beside = read_identity(file);
  if (auto own = own_log_check(file, beside); !own) return std::unexpected(std::move(own.error()));
  auto conn = Connection::open(file);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // Until the store is found sound, closing it leaves its log as it is: a
  // damaged store is set aside whole, log included.
  conn->set_checkpoint_on_close(false);
  if (auto checked = store_check(*conn); !checked) return std::unexpected(std::move(checked.error()));
  auto identity = own_identity_check(*conn, file, beside);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto db = std::make_shared<Db>(std::move(*conn));
  {
    auto guard = db->lock();
    if (auto m = db_migrate(*guard); !m) return std::unexpected(std::move(m.error()));
    if (auto own = record_identity(*guard, file, *identity, beside); !own)
      return std::unexpected(std::move(own.error()));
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
  if (note && !is_present(copy_data_file(note->copy))) {
    // The copy is gone (the user removed it): there is nothing left to name.
    (void)::unlink(note_path(data_dir).c_str());
    note.reset();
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

}  // namespace vq::db
