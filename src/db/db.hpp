// Database access: the one SQLite connection of the writes behind one mutex,
// the readers beside it (Db::read), prepared statements with positional
// parameters, typed column reads, transactions and the database error type.
//
// How a database operation is written:
//
//   std::expected<std::vector<Row>, DbError> rows_of(Db& db, std::int64_t limit) {
//     auto conn = db.read();                       // a reader, until the end of the scope
//     return conn->query_rows("SELECT a, b FROM t WHERE x = ?1", {limit},
//                             [](const Row& r) -> std::expected<Thing, DbError> {
//                               auto a = r.get<std::int64_t>(0);
//                               if (!a) return std::unexpected(a.error());
//                               ...
//                             });
//   }
//
//   std::expected<void, DbError> write_two(Db& db) {
//     auto conn = db.lock();
//     return db_transaction(*conn, [&](Connection& c) -> std::expected<void, DbError> {
//       if (auto r = c.execute("UPDATE ...", {1}); !r) return std::unexpected(r.error());
//       if (auto r = c.execute("INSERT ...", {"x"}); !r) return std::unexpected(r.error());
//       return {};
//     });
//   }
//
// Rules:
// - An operation locks `Db` before its first statement and releases it after its
//   last one. The lock is not re-entrant: never call another operation that
//   locks while holding it (the second lock() would deadlock).
// - Each SQL text holds exactly one statement with parameters ?1, ?2, ...; the
//   number of values given must equal the statement's parameter count.
// - Column reads follow the storage class strictly: an integer read accepts
//   only INTEGER, a text read only valid UTF-8 TEXT, a boolean is any non-zero
//   INTEGER, NULL is an absent optional and an error for a required value.
// - Nothing here throws; every failure is a `DbError` value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vq::db {

// ---------------------------------------------------------------- errors

// The SQLite layer's failure: SQLite's own message for a failing call, or our
// description of a failure found without calling SQLite (wrong number of
// values, a column of the wrong kind, no row, ...). `code` is SQLite's extended
// result code, 0 for failures of our own; `system_errno` the system's error
// number behind a failure to open, read or write the files (0 when none).
struct SqliteError {
  int code = 0;
  std::string message;
  int system_errno = 0;
};

struct DbError {
  struct Sqlite {
    SqliteError error;
  };
  struct DataDir {
    std::filesystem::path folder;
    std::string error;
    int system_errno = 0;
  };
  struct InvalidSettings {
    std::string text;
  };
  // The credential storage that keeps the secrets of the settings refused a
  // write; the text is the credential layer's description.
  struct Credential {
    std::string text;
  };
  std::variant<Sqlite, DataDir, InvalidSettings, Credential> value;

  static DbError sqlite(int code, std::string message, int system_errno = 0) {
    return DbError{Sqlite{SqliteError{code, std::move(message), system_errno}}};
  }
  // A failure found without calling SQLite.
  static DbError ours(std::string message) { return sqlite(0, std::move(message)); }
  static DbError data_dir(std::filesystem::path folder, std::string error, int system_errno = 0) {
    return DbError{DataDir{std::move(folder), std::move(error), system_errno}};
  }
  static DbError invalid_settings(std::string text) { return DbError{InvalidSettings{std::move(text)}}; }
  static DbError credential(std::string text) { return DbError{Credential{std::move(text)}}; }

  bool is_sqlite() const { return std::holds_alternative<Sqlite>(value); }
  bool is_data_dir() const { return std::holds_alternative<DataDir>(value); }
  bool is_invalid_settings() const { return std::holds_alternative<InvalidSettings>(value); }
  bool is_credential() const { return std::holds_alternative<Credential>(value); }

  // "base de datos: {e}", "no se ha podido crear la carpeta de datos {folder}:
  // {error}", "ajustes no válidos: {text}" or "gestor de credenciales del
  // sistema: {text}".
  std::string display() const;
  // Variant name and fields, for fault texts only: Sqlite("..."), DataDir("...", "...").
  std::string debug() const;
  // The SQLite-layer cause of a Sqlite error; nullptr for the other variants.
  const SqliteError* source() const;
  // The system's error number behind the failure, 0 when none is known.
  int system_errno() const;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// SQLite found the database file damaged (malformed, or no database at all).
// Such an error's text is kStoreDamagedText, never SQLite's own, and a mark
// named after the file with kDamagedMarkSuffix is left beside it, so that the
// next start sets the store aside even where its quick check finds nothing.
bool is_store_damage(const DbError& error);
inline constexpr std::string_view kStoreDamagedText =
    "los datos de este equipo están dañados; al volver a abrir el programa se apartarán sin borrar nada y se "
    "empezará con datos nuevos";
inline constexpr std::string_view kDamagedMarkSuffix = "-damaged";

// The store's files refused without a system error to name: they cannot be
// opened, they can only be read, another program holds them.
inline constexpr std::string_view kStoreCannotOpenText = "no se puede abrir el fichero de los datos de este equipo";
inline constexpr std::string_view kStoreReadOnlyText = "los datos de este equipo solo se pueden leer, no modificar";
inline constexpr std::string_view kStoreBusyText = "otro programa tiene bloqueados los datos de este equipo";

// ---------------------------------------------------------------- time

// Signed 64-bit Unix seconds from the precise system clock; 0 before 1970.
std::int64_t unix_now();

// ---------------------------------------------------------------- values

// One value bound to a positional parameter: NULL, a 64-bit integer or UTF-8
// text. Booleans bind as 0/1; an empty optional binds NULL. Text values are
// views: the bound text must outlive the call that binds it (it is copied by
// SQLite when bound).
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::int64_t v) : v_(v) {}
  Param(int v) : v_(static_cast<std::int64_t>(v)) {}
  Param(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Param(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Param(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Param(std::string_view v) : v_(v) {}
  Param(const std::string& v) : v_(std::string_view(v)) {}
  Param(const char* v) : v_(std::string_view(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) *this = Param(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&v_); }
  const std::string_view* text() const { return std::get_if<std::string_view>(&v_); }

 private:
  std::variant<std::monostate, std::int64_t, std::string_view> v_;
};

using Params = std::initializer_list<Param>;

// ---------------------------------------------------------------- rows

class Statement;

// The current result row of a stepped statement. Valid until the statement is
// stepped again, reset or destroyed.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;

  DbResult<std::int64_t> get_int64(int column) const;
  DbResult<bool> get_bool(int column) const;
  DbResult<std::string> get_text(int column) const;
  DbResult<std::optional<std::int64_t>> get_opt_int64(int column) const;
  DbResult<std::optional<bool>> get_opt_bool(int column) const;
  DbResult<std::optional<std::string>> get_opt_text(int column) const;
  bool is_null(int column) const;

  // get<T>: T is std::int64_t, bool, std::string or std::optional of one of them.
  template <class T>
  DbResult<T> get(int column) const {
    if constexpr (std::is_same_v<T, std::int64_t>)
      return get_int64(column);
    else if constexpr (std::is_same_v<T, bool>)
      return get_bool(column);
    else if constexpr (std::is_same_v<T, std::string>)
      return get_text(column);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
      return get_opt_int64(column);
    else if constexpr (std::is_same_v<T, std::optional<bool>>)
      return get_opt_bool(column);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
      return get_opt_text(column);
    else
      static_assert(sizeof(T) == 0, "unsupported column type");
  }

 private:
  sqlite3_stmt* stmt_;
};

// ---------------------------------------------------------------- statement

// One prepared statement (RAII: finalized on destruction).
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int parameter_count() const;
  // Binds every parameter by position; the count must match exactly (checked
  // before anything is bound).
  DbResult<void> bind(std::span<const Param> params);
  DbResult<void> bind(Params params) { return bind(std::span<const Param>(params.begin(), params.size())); }
  // true: a row is ready (see row()); false: the statement has finished.
  DbResult<bool> step();
  Row row() const { return Row(stmt_); }
  // Ready to run again with new bindings.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------- connection

// One SQLite connection (RAII: closed on destruction).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : db_(handle) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file with the program's
  // settings: read-write, create, URI, no SQLite mutex, extended result codes,
  // busy timeout 5000 ms, then "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;".
  static DbResult<Connection> open(const std::filesystem::path& path);

  // Prepares one statement; a text with a second statement, or with none, fails.
  DbResult<Statement> prepare(std::string_view sql);

  // Runs every statement of the text in turn (migrations, pragmas), without
  // parameters; result rows are discarded.
  DbResult<void> execute_batch(std::string_view sql);

  // Runs a statement meant to change rows; returns the number of rows changed.
  // A statement that yields a result row fails.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Param> params);
  DbResult<std::int64_t> execute(std::string_view sql, Params params = {}) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // Runs a query and calls `on_row` for each result row in order; the first
  // error (of SQLite or of on_row) stops it.
  DbResult<void> query(std::string_view sql, std::span<const Param> params,
                       const std::function<DbResult<void>(const Row&)>& on_row);
  DbResult<void> query(std::string_view sql, Params params, const std::function<DbResult<void>(const Row&)>& on_row) {
    return query(sql, std::span<const Param>(params.begin(), params.size()), on_row);
  }

  // Every result row read into a record by `read`; `expected_rows` records
  // are made room for first (a list of many rows is then not moved as it grows).
  template <class F>
  auto query_rows(std::string_view sql, Params params, F&& read, std::size_t expected_rows = 0)
      -> DbResult<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    std::vector<T> out;
    out.reserve(expected_rows);
    auto r = query(sql, params, [&](const Row& row) -> DbResult<void> {
      auto v = read(row);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // The first result row read by `read`, or nullopt when there is none.
  template <class F>
  auto query_optional(std::string_view sql, Params params, F&& read)
      -> DbResult<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto b = stmt->bind(params); !b) return std::unexpected(std::move(b.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) return std::optional<T>{};
    auto v = read(stmt->row());
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }

  // The first result row read by `read`; no row is an error.
  template <class F>
  auto query_one(std::string_view sql, Params params, F&& read)
      -> DbResult<typename std::invoke_result_t<F, const Row&>::value_type> {
    auto r = query_optional(sql, params, std::forward<F>(read));
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::unexpected(DbError::ours("la consulta no ha devuelto ninguna fila"));
    return std::move(**r);
  }

  // Column 0 of the first row as an integer / text; no row is an error.
  DbResult<std::int64_t> query_int64(std::string_view sql, Params params = {});
  DbResult<std::string> query_text(std::string_view sql, Params params = {});

  // Whether closing the connection checkpoints the write-ahead log into the
  // database file and removes it (SQLite's default, on). Off, the log and
  // the shared-memory file are left as they are.
  void set_checkpoint_on_close(bool on);

  // True while a transaction is open (sqlite3_get_autocommit is 0).
  bool in_transaction() const;

  // The connection's current error as a DbError (sqlite3_errmsg; "Error code
  // {code}: {description}" when SQLite has no message).
  DbError last_error(int code) const;

  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  sqlite3* db_ = nullptr;
};

// The only form of transaction: "BEGIN IMMEDIATE", the body, "COMMIT"; when the
// body or the commit fails and a transaction is still open, "ROLLBACK" (its own
// failure dropped). The first failure is returned; the database is then as it
// was before the transaction began. Every transaction of the program writes,
// and most read first: one begun as a reader would meet another connection's
// commit when it turns writer, and SQLite refuses that at once ("database is
// locked") instead of waiting. Begun as a writer it takes the write lock
// first, waiting for it within the busy timeout.
template <class F>
auto db_transaction(Connection& conn, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  if (auto b = conn.execute_batch("BEGIN IMMEDIATE"); !b) return R(std::unexpect, std::move(b.error()));
  auto rollback = [&conn] {
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
  };
  R result = body(conn);
  if (!result) {
    rollback();
    return result;
  }
  if (auto c = conn.execute_batch("COMMIT"); !c) {
    rollback();
    return R(std::unexpect, std::move(c.error()));
  }
  return result;
}

// ---------------------------------------------------------------- Db

// The process's one connection behind one mutex, shared by every command,
// and beside it the connections of the reads (see read()).
class Db {
 public:
  explicit Db(Connection conn);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Exclusive access to the connection for as long as the guard lives. A lock
  // whose previous holder left it by an exception ("poisoned") ends the process
  // with the fault "db mutex".
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    Connection& operator*() const { return db_->conn_; }
    Connection* operator->() const { return &db_->conn_; }

   private:
    friend class Db;
    explicit Guard(Db& db);
    Db* db_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guard lock();

  // A connection for reads alone, for as long as the guard lives. The file
  // is in write-ahead logging: a reader sees the last commit, and neither
  // waits for the one connection's holder nor holds it up, so a long read
  // (a list of thousands of rows) and a quick call never wait for each other.
  // One of the idle readers, or a new one when none is idle; given back when
  // the guard goes. The readers refuse writes (PRAGMA query_only): a read
  // that writes, or needs what the one connection alone keeps (its temporary
  // tables, an open transaction), takes lock(). A database without a file
  // (in memory), or a reader that cannot be opened, gives the lock of the one
  // connection instead, with its rule: not while the same thread holds it.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();
    Connection& operator*() const;
    Connection* operator->() const;

   private:
    friend class Db;
    ReadGuard(Db& db, std::unique_ptr<Connection> conn);
    explicit ReadGuard(Guard guard);
    Db* db_ = nullptr;
    std::unique_ptr<Connection> own_;
    std::optional<Guard> shared_;
  };

  ReadGuard read();

  // A number no other Db of this process has had: what a value remembered of
  // one database (see table_changes) is tied to.
  std::uint64_t serial() const { return serial_; }

  // Locks, runs fn(Connection&) and releases.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, Connection&> {
    auto guard = lock();
    return fn(*guard);
  }

  // Locks and runs fn inside db_transaction.
  template <class F>
  auto transaction(F&& fn) -> std::invoke_result_t<F, Connection&> {
    auto guard = lock();
    return db_transaction(*guard, std::forward<F>(fn));
  }

 private:
  // Readers kept idle beyond this many are closed when given back.
  static constexpr std::size_t kIdleReadersMax = 8;
  std::unique_ptr<Connection> take_reader();
  void give_back(std::unique_ptr<Connection> conn);

  std::mutex mutex_;
  bool poisoned_ = false;
  Connection conn_;
  std::uint64_t serial_;
  std::filesystem::path reader_file_;  // empty: every read takes lock()
  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;
};

}  // namespace vq::db
