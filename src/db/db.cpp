/*
 * Wraps SQLite connections, statements and rows, and shares them between threads. A query goes
 * from Connection::prepare through Statement::bind and step to a Row, whose getters check the
 * stored type before they read; SQLite's failures pass through error_of, which words them for the
 * user and marks a damaged file. Db guards one connection with a mutex and, when the file is in
 * write-ahead logging, lends separate query-only connections from a small pool, so read() falls
 * back to the mutex only when it gets no reader. An exception that leaves a Guard's scope poisons
 * the Db for later holders.
 */
#include "db/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "util/clock.hpp"
#include "util/fault.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::db {

// ---------------------------------------------------------------- errors

namespace {

// JSON quoting escapes quotes and line breaks, so a debug text stays on one line whatever the
// message holds.
std::string json_quoted(std::string_view text) { return json::write_compact(json::Json(std::string(text))); }

// Falls back to SQLite's general text for the code when the error carries no message of its own.
std::string sqlite_text(const SqliteError& e) {
  if (!e.message.empty()) return e.message;
  const char* desc = sqlite3_errstr(e.code);
  return "Error code " + std::to_string(e.code) + ": " + (desc ? desc : "");
}

}  // namespace

// Credential is taken as the one kind left at the end: a new alternative of the variant needs its
// own branch here and in debug(), or std::get throws.
std::string DbError::display() const {
  if (const auto* s = std::get_if<Sqlite>(&value)) return "base de datos: " + sqlite_text(s->error);
  if (const auto* d = std::get_if<DataDir>(&value)) {
    return "no se ha podido crear la carpeta de datos " + util::utf8_lossy(d->folder.string()) + ": " + d->error;
  }
  if (const auto* i = std::get_if<InvalidSettings>(&value)) return "ajustes no válidos: " + i->text;
  return "gestor de credenciales del sistema: " + std::get<Credential>(value).text;
}

std::string DbError::debug() const {
  if (const auto* s = std::get_if<Sqlite>(&value)) return "Sqlite(" + json_quoted(sqlite_text(s->error)) + ")";
  if (const auto* d = std::get_if<DataDir>(&value)) {
    return "DataDir(" + json_quoted(util::utf8_lossy(d->folder.string())) + ", " + json_quoted(d->error) + ")";
  }
  if (const auto* i = std::get_if<InvalidSettings>(&value)) return "InvalidSettings(" + json_quoted(i->text) + ")";
  return "Credential(" + json_quoted(std::get<Credential>(value).text) + ")";
}

// The pointer leads into this error's own value, so it must not be used after the DbError is gone
// or reassigned.
const SqliteError* DbError::source() const {
  if (const auto* s = std::get_if<Sqlite>(&value)) return &s->error;
  return nullptr;
}

// 0 means that no system error number is known, which is also the answer for settings and
// credential errors.
int DbError::system_errno() const {
  if (const auto* s = std::get_if<Sqlite>(&value)) return s->error.system_errno;
  if (const auto* d = std::get_if<DataDir>(&value)) return d->system_errno;
  return 0;
}

bool is_store_damage(const DbError& error) {
  const SqliteError* s = error.source();
  if (!s) return false;
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_INDEX is 779, and
  // 779 & 0xff is 11, SQLITE_CORRUPT.
  const int primary = s->code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::int64_t unix_now() { return util::system_time_unix_seconds(); }

// ---------------------------------------------------------------- rows

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

DbError wrong_type(int column, const char* wanted, int found) {
  return DbError::ours("la columna " + std::to_string(column) + " no es " + wanted + " (contiene " +
                       storage_class_name(found) + ")");
}

}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// The column must exist, as SQLite leaves the answer undefined otherwise; the get_opt methods
// check the range before they ask.
bool Row::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

DbResult<std::int64_t> Row::get_int64(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::ours("la columna " + std::to_string(column) + " no existe"));
  }
  // The type is asked before the value is read, because SQLite converts silently: a text such as
  // "abc" would come back as the integer 0.
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(column, "un entero", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<bool> Row::get_bool(int column) const {
  auto v = get_int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  // Any integer other than 0 counts as true, so a stored 2 reads as true; NULL or a text is an
  // error from get_int64.
  return *v != 0;
}

DbResult<std::string> Row::get_text(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::ours("la columna " + std::to_string(column) + " no existe"));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(column, "texto", type));
  // The text is fetched before its size, so that the byte count belongs to the UTF-8 form just
  // produced. Using the size rather than the terminator keeps a text with a NUL byte inside whole.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string text(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
  // SQLite stores text without checking its encoding, so bytes that are not UTF-8 are stopped here
  // before they reach callers.
  if (!util::utf8_valid(text)) {
    return std::unexpected(DbError::ours("la columna " + std::to_string(column) + " no es texto UTF-8 válido"));
  }
  return text;
}

// NULL gives a successful result holding an empty optional. A column outside the row skips that
// test and gets the "no existe" error from get_int64; the other get_opt methods work the same way.
DbResult<std::optional<std::int64_t>> Row::get_opt_int64(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::int64_t>{};
  auto v = get_int64(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::int64_t>(*v);
}

DbResult<std::optional<bool>> Row::get_opt_bool(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<bool>{};
  auto v = get_bool(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<bool>(*v);
}

DbResult<std::optional<std::string>> Row::get_opt_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::string>{};
  auto v = get_text(column);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// ---------------------------------------------------------------- statement

namespace {

// The C library's message for an error number, in the user's language, as
// the other file errors give it.
std::string system_message(int err) { return util::errno_message(err) + " (os error " + std::to_string(err) + ")"; }

// Leaves the mark of a damaged store beside the database file of `db` (none
// for a database without a file).
void mark_damaged(sqlite3* db) {
  // A database in memory or a temporary one has a null or empty file name, and then there is no
  // place for a mark.
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  if (!file || !*file) return;
  const std::string mark = std::string(file) + std::string(kDamagedMarkSuffix);
  // Opening without O_EXCL lets an existing mark stand, and O_NOFOLLOW refuses a symbolic link in
  // its place. A failure is ignored, since the caller is already reporting the damage itself.
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Must run before another call on the same connection, which could replace the error number and
// message read here. `db` may be null: then the texts rest on the code alone.
DbError error_of(sqlite3* db, int code) {
  // SQLite words the failures of the files in English: a full disk, a failed
  // open, read or write are the system's errors, and the system says them in
  // the user's language; a read-only or locked store gets a text of ours.
  const int primary = code & 0xff;
  // Damage is tested first and leaves its mark as a side effect, so merely turning such a failure
  // into a DbError is enough to record it.
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    mark_damaged(db);
    return DbError::sqlite(code, std::string(kStoreDamagedText));
  }
  const int err = db ? sqlite3_system_errno(db) : 0;
  if (primary == SQLITE_FULL) return DbError::sqlite(code, system_message(ENOSPC), ENOSPC);
  // Without a system error number these two cases go on: SQLITE_CANTOPEN gets the fixed text
  // below, SQLITE_IOERR ends with SQLite's own message.
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && err > 0)
    return DbError::sqlite(code, system_message(err), err);
  if (primary == SQLITE_CANTOPEN) return DbError::sqlite(code, std::string(kStoreCannotOpenText));
  if (primary == SQLITE_READONLY) return DbError::sqlite(code, std::string(kStoreReadOnlyText), err > 0 ? err : 0);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return DbError::sqlite(code, std::string(kStoreBusyText));
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return DbError::sqlite(code, msg ? msg : "");
}

}  // namespace

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The source is left with null handles, so its destructor does not finalize the statement a second
// time.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test, assigning a statement to itself would finalize the handle and then keep it.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// Takes exactly as many values as the statement has parameters, in index order. The count is the
// highest index, so a text that uses ?1 twice still wants one value.
DbResult<void> Statement::bind(std::span<const Param> params) {
  const int wanted = parameter_count();
  if (static_cast<std::size_t>(wanted) != params.size()) {
    return std::unexpected(DbError::ours("la sentencia espera " + std::to_string(wanted) + " valores y se han dado " +
                                         std::to_string(params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, the span from 0.
    const int index = static_cast<int>(i) + 1;
    const Param& p = params[i];
    int rc = SQLITE_OK;
    if (const auto* n = p.integer()) {
      rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(*n));
    } else if (const auto* t = p.text()) {
      // A null pointer would bind NULL instead of an empty text, so an empty view without data is
      // given "". SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away
      // before the step.
      rc = sqlite3_bind_text64(stmt_, index, t->data() ? t->data() : "", t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt_, index);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  }
  return {};
}

// True means that a row is ready; its columns hold only until the next step or reset. False means
// that the statement has finished.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

// Needed between two runs of one statement, as SQLite refuses new values after a step without a
// reset. Its result is dropped because it only repeats the failure that step() gave; clearing the
// bindings sets them to NULL, so no value carries over to the next run.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------- connection

Connection::~Connection() {
  // The v2 close tolerates a Statement that is still alive: the handle is then freed when the last
  // statement is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

DbError Connection::last_error(int code) const { return error_of(db_, code); }

void Connection::set_checkpoint_on_close(bool on) {
  // The SQLite option is worded the other way round, "no checkpoint on close", hence 0 for on and
  // 1 for off.
  if (db_) (void)sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

// SQLite turns autocommit off for the length of a transaction, so 0 means that one is open.
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// Accepts exactly one statement, so trailing SQL is reported instead of being silently left out.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  if (!db_) return std::unexpected(DbError::ours("la conexión no está abierta"));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  // Owned from here on, so that the error returns below finalize it.
  Statement first(db_, stmt);
  if (!stmt) return std::unexpected(DbError::ours("el texto SQL no contiene ninguna sentencia"));
  // Anything but white space and comments after the first statement is a
  // second statement.
  const char* end = sql.data() + sql.size();
  if (tail && tail < end) {
    sqlite3_stmt* second = nullptr;
    // The rest is only compiled, never run. "SELECT 1; -- x" leaves a null second statement and
    // passes; "SELECT 1; SELECT 2" is refused, and so is a rest that does not compile.
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &second, nullptr);
    const bool more = rc != SQLITE_OK || second != nullptr;
    if (second) sqlite3_finalize(second);
    if (more) return std::unexpected(DbError::ours("el texto SQL contiene más de una sentencia"));
  }
  return first;
}

// Runs the statements one after another and stops at the first failure. It opens no transaction
// itself, so what earlier statements did stands unless the caller has one open.
DbResult<void> Connection::execute_batch(std::string_view sql) {
  if (!db_) return std::unexpected(DbError::ours("la conexión no está abierta"));
  const char* cur = sql.data();
  const char* end = sql.data() + sql.size();
  while (cur < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is compiled only after the one before it has run, so it may use a table that
    // was created just before.
    const int rc = sqlite3_prepare_v2(db_, cur, static_cast<int>(end - cur), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    if (!raw) break;  // only white space or comments left
    Statement stmt(db_, raw);
    for (;;) {
      auto has = stmt.step();
      if (!has) return std::unexpected(std::move(has.error()));
      if (!*has) break;
    }
    cur = tail;
  }
  return {};
}

DbResult<std::int64_t> Connection::execute(std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // A statement with result columns would yield rows: refused before it runs,
  // so that it changes nothing.
  if (sqlite3_column_count(stmt->handle()) > 0) {
    return std::unexpected(DbError::ours("la sentencia debía modificar filas y devuelve un resultado"));
  }
  if (auto b = stmt->bind(params); !b) return std::unexpected(std::move(b.error()));
  auto has = stmt->step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return std::unexpected(DbError::ours("la sentencia debía modificar filas y ha devuelto un resultado"));
  // SQLite changes this number only for INSERT, UPDATE and DELETE; after another kind of
  // statement, such as CREATE TABLE, it is still the count of an earlier change.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// The Row given to `on_row` is a view of the running statement and must not be kept after the
// call. An error from `on_row` ends the query and is returned as it is.
DbResult<void> Connection::query(std::string_view sql, std::span<const Param> params,
                                 const std::function<DbResult<void>(const Row&)>& on_row) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(params); !b) return std::unexpected(std::move(b.error()));
  for (;;) {
    auto has = stmt->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return {};
    if (auto r = on_row(stmt->row()); !r) return r;
  }
}

DbResult<std::int64_t> Connection::query_int64(std::string_view sql, Params params) {
  return query_one(sql, params, [](const Row& r) { return r.get_int64(0); });
}

DbResult<std::string> Connection::query_text(std::string_view sql, Params params) {
  return query_one(sql, params, [](const Row& r) { return r.get_text(0); });
}

namespace {

// The program's settings for a connection to the file: read-write, no SQLite
// mutex (each connection is used by one thread at a time), extended result
// codes, busy timeout 5000 ms. `create` also creates a missing file.
DbResult<Connection> open_file(const std::filesystem::path& path, bool create) {
  const std::string& native = path.native();
  // SQLite takes the path as a C string in UTF-8, so a NUL inside would cut it short and open a
  // different file.
  if (!util::utf8_valid(native) || native.find('\0') != std::string::npos) {
    return std::unexpected(
        DbError::ours("la ruta " + util::utf8_lossy(native) + " no es texto UTF-8 válido y no se puede abrir"));
  }
  // A library built without threading support has no mutexes even for its global state, so
  // connections on different threads would disturb each other.
  if (sqlite3_threadsafe() == 0) {
    return std::unexpected(DbError::ours("la biblioteca SQLite se ha compilado sin soporte de hilos"));
  }
  const bool has_exrescode = sqlite3_libversion_number() >= 3037000;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
#ifdef SQLITE_OPEN_EXRESCODE
  if (has_exrescode) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally hands out a handle even when the open fails, and it must be closed; a null
    // one means that there was no memory for it, so no details can be asked.
    if (!raw) return std::unexpected(DbError::sqlite(rc, native));
    // The details are read before the close, which frees the handle that holds them.
    DbError error = error_of(raw, sqlite3_extended_errcode(raw));
    sqlite3_close_v2(raw);
    if ((rc & 0xff) == SQLITE_CANTOPEN) std::get<DbError::Sqlite>(error.value).error.message += ": " + native;
    return std::unexpected(std::move(error));
  }
  Connection conn(raw);
  // Libraries older than 3.37.0 (3037000) do not know the open flag, so the extended codes are
  // switched on after the open.
  if (!has_exrescode) (void)sqlite3_extended_result_codes(raw, 1);
  if (const int b = sqlite3_busy_timeout(raw, 5000); b != SQLITE_OK) return std::unexpected(error_of(raw, b));
  return conn;
}

}  // namespace

DbResult<Connection> Connection::open(const std::filesystem::path& path) {
  auto conn = open_file(path, true);
  if (!conn) return conn;
  // Write-ahead logging is stored in the file, while foreign_keys holds for this connection alone.
  // SQLite may keep another journal mode without an error, which is why Db asks for the mode in
  // force.
  if (auto p = conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !p) {
    return std::unexpected(std::move(p.error()));
  }
  return conn;
}

// ---------------------------------------------------------------- Db

Db::Guard::Guard(Db& db) : db_(&db), lock_(db.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (db_->poisoned_) util::fault("db mutex");
}

Db::Guard::Guard(Guard&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

Db::Guard::~Guard() {
  // Leaving by an exception means the holder failed half-way: later holders
  // must not see what it left.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) db_->poisoned_ = true;
}

Db::Db(Connection conn) : conn_(std::move(conn)) {
  static std::atomic<std::uint64_t> next{1};
  serial_ = next.fetch_add(1);
  // Readers of their own only beside a file in write-ahead logging: there a
  // reader neither waits for the writer nor holds it up.
  if (!conn_) return;
  const char* file = sqlite3_db_filename(conn_.handle(), "main");
  auto mode = conn_.query_text("PRAGMA journal_mode");
  // An empty reader_file_ is the sign that there are no separate readers, and take_reader looks at
  // nothing else to decide it.
  if (file && *file && mode && util::ascii_eq_ignore_case(*mode, "wal")) reader_file_ = file;
}

Db::~Db() {
  // The readers go before the connection of the writes, which then closes
  // the file last (and checkpoints the log, unless told not to).
  std::lock_guard lock(readers_mutex_);
  idle_readers_.clear();
}

Db::Guard Db::lock() { return Guard(*this); }

// Null tells read() to use the shared connection. The pool's mutex covers only the taking of an
// idle reader, so opening a new one does not hold up other threads.
std::unique_ptr<Connection> Db::take_reader() {
  if (reader_file_.empty()) return nullptr;
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return conn;
    }
  }
  // A reader that cannot be opened (no descriptor left, the file gone) is no
  // failure of the read: it goes through the one connection instead.
  auto opened = open_file(reader_file_, false);
  if (!opened) return nullptr;
  if (auto p = opened->execute_batch("PRAGMA query_only = ON;"); !p) return nullptr;
  opened->set_checkpoint_on_close(false);
  return std::make_unique<Connection>(std::move(*opened));
}

void Db::give_back(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(readers_mutex_);
  // With the pool full the connection is not stored and closes when `conn` goes out of scope.
  if (idle_readers_.size() < kIdleReadersMax) idle_readers_.push_back(std::move(conn));
}

// A separate reader sees only committed data, so code inside a transaction must read through the
// Connection it was given to see its own changes. The fallback waits for whoever holds the lock.
Db::ReadGuard Db::read() {
  if (auto conn = take_reader()) return ReadGuard(*this, std::move(conn));
  return ReadGuard(lock());
}

Db::ReadGuard::ReadGuard(Db& db, std::unique_ptr<Connection> conn) : db_(&db), own_(std::move(conn)) {}

Db::ReadGuard::ReadGuard(Guard guard) : shared_(std::move(guard)) {}

// Clearing the source's db_ keeps its destructor from giving anything back.
Db::ReadGuard::ReadGuard(ReadGuard&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), own_(std::move(other.own_)), shared_(std::move(other.shared_)) {}

Db::ReadGuard::~ReadGuard() {
  // A reader that a failure left inside a transaction is not kept.
  if (own_ && db_ && !own_->in_transaction()) db_->give_back(std::move(own_));
}

// Exactly one of own_ and shared_ is set by the constructors, and both forms are used alike
// through here; a moved-from guard must not be dereferenced.
Connection& Db::ReadGuard::operator*() const { return own_ ? *own_ : **shared_; }

Connection* Db::ReadGuard::operator->() const { return &**this; }

}  // namespace vq::db
