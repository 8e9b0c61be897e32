#include "db/migrations.hpp"

#include <optional>
#include <string>

namespace vq::db {

const std::array<std::string_view, static_cast<std::size_t>(kSchemaVersion)> MIGRATIONS = {
    // 1: certificate metadata and the settings document
    "CREATE TABLE cert_meta ("
    "fingerprint TEXT PRIMARY KEY, "
    "alias TEXT NOT NULL DEFAULT '', "
    "issued_by TEXT NOT NULL DEFAULT '', "
    "owner TEXT NOT NULL DEFAULT '', "
    "notes TEXT NOT NULL DEFAULT '', "
    "tags TEXT NOT NULL DEFAULT '', "
    "updated_at INTEGER NOT NULL, "
    "updated_by TEXT NOT NULL DEFAULT ''"
    ");"
    "CREATE TABLE settings ("
    "key TEXT PRIMARY KEY, "
    "value TEXT NOT NULL"
    ");",
    // 2: the client a certificate belongs to
    "ALTER TABLE cert_meta ADD COLUMN client TEXT NOT NULL DEFAULT '';",
    // 3: last notification-service check per certificate or client
    "CREATE TABLE dehu_status ("
    "fingerprint TEXT PRIMARY KEY, "
    "nif TEXT NOT NULL, "
    "checked_at INTEGER NOT NULL, "
    "notificaciones INTEGER NOT NULL DEFAULT 0, "
    "comunicaciones INTEGER NOT NULL DEFAULT 0, "
    "oldest_ts INTEGER, "
    "items_json TEXT NOT NULL DEFAULT '[]', "
    "error TEXT"
    ");",
    // 4: whether a certificate's holder is watched
    "ALTER TABLE cert_meta ADD COLUMN dehu_enabled INTEGER NOT NULL DEFAULT 0;",
    // 5: the error-report queue
    "CREATE TABLE telemetry_errors ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts INTEGER NOT NULL, "
    "kind TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "context TEXT NOT NULL DEFAULT '', "
    "user_note TEXT NOT NULL DEFAULT '', "
    "sent INTEGER NOT NULL DEFAULT 0"
    ");",
    // 6: seen and archived marks
    "CREATE TABLE dehu_seen ("
    "identificador TEXT PRIMARY KEY, "
    "fingerprint TEXT NOT NULL DEFAULT '', "
    "seen INTEGER NOT NULL DEFAULT 1, "
    "at INTEGER NOT NULL, "
    "by TEXT NOT NULL DEFAULT ''"
    ");",
    // 7: delivered items per holder and their last search
    "CREATE TABLE dehu_realizadas ("
    "fingerprint TEXT NOT NULL, "
    "identificador TEXT NOT NULL, "
    "item_json TEXT NOT NULL, "
    "listed_at INTEGER NOT NULL, "
    "file_path TEXT NOT NULL DEFAULT '', "
    "downloaded_at INTEGER, "
    "download_error TEXT, "
    "PRIMARY KEY (fingerprint, identificador)"
    ");"
    "CREATE TABLE dehu_realizadas_check ("
    "fingerprint TEXT PRIMARY KEY, "
    "checked_at INTEGER NOT NULL, "
    "error TEXT"
    ");",
    // 8: the channel of a check, and the agency's clients
    "ALTER TABLE dehu_status ADD COLUMN via TEXT;"
    "CREATE TABLE dehu_clients ("
    "nif TEXT PRIMARY KEY, "
    "nombre TEXT NOT NULL, "
    "entidad INTEGER NOT NULL DEFAULT 0, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "deleted INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL, "
    "updated_by TEXT NOT NULL DEFAULT ''"
    ");",
    // 9: downloaded documents
    "CREATE TABLE dehu_downloads ("
    "identificador TEXT PRIMARY KEY, "
    "nif TEXT NOT NULL DEFAULT '', "
    "rel_path TEXT NOT NULL, "
    "at INTEGER NOT NULL, "
    "by TEXT NOT NULL DEFAULT ''"
    ");",
    // 10: notifications opened through the program
    "CREATE TABLE dehu_accesos ("
    "identificador TEXT PRIMARY KEY, "
    "clave TEXT NOT NULL, "
    "nif TEXT NOT NULL, "
    "tipo TEXT NOT NULL, "
    "concepto TEXT NOT NULL DEFAULT '', "
    "at INTEGER NOT NULL, "
    "by TEXT NOT NULL, "
    "via TEXT NOT NULL DEFAULT '', "
    "fecha_evento TEXT NOT NULL DEFAULT '', "
    "documento TEXT NOT NULL DEFAULT '', "
    "justificante TEXT NOT NULL DEFAULT '', "
    "nota TEXT NOT NULL DEFAULT ''"
    ");",
    // 11: when a status's items were read; a failed check keeps the last known ones
    "ALTER TABLE dehu_status ADD COLUMN known_at INTEGER;"
    "UPDATE dehu_status SET known_at = checked_at WHERE error IS NULL;",
    // 12: whether a vault key bundle opens as its entry's certificate, per bundle version
    "CREATE TABLE bundle_checks ("
    "bundle_sha256 TEXT NOT NULL, "
    "fingerprint TEXT NOT NULL, "
    "matches INTEGER NOT NULL, "
    "PRIMARY KEY (bundle_sha256, fingerprint)"
    ");",
};

DbResult<std::int64_t> db_user_version(Connection& conn) { return conn.query_int64("PRAGMA user_version"); }

namespace {

// A fresh database takes every step in one transaction, each step inside a
// savepoint of its own: a failing step is rolled back completely and the
// steps before it stay, with the version of the last one, as with one
// transaction per step, for one commit (one flush of the log) in place of one
// per step.
DbResult<void> migrate_fresh(Connection& conn, std::span<const std::string_view> steps) {
  std::optional<DbError> failed;
  auto r = db_transaction(conn, [&](Connection& c) -> DbResult<void> {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (auto s = c.execute_batch("SAVEPOINT migration_step"); !s) return s;
      auto step = c.execute_batch(steps[i]);
      if (step) step = c.execute_batch("PRAGMA user_version=" + std::to_string(i + 1));
      if (!step) {
        // SQLite may have ended the whole transaction itself (a full disk):
        // then nothing is kept.
        if (!c.in_transaction()) return step;
        if (!c.execute_batch("ROLLBACK TO migration_step; RELEASE migration_step")) return step;
        failed = std::move(step.error());
        return {};
      }
      if (auto s = c.execute_batch("RELEASE migration_step"); !s) return s;
    }
    return {};
  });
  if (!r) return r;
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

DbResult<void> db_migrate_steps(Connection& conn, std::span<const std::string_view> steps) {
  auto version = db_user_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  // Taken as unsigned: every negative version counts as far beyond the last step.
  const auto from = static_cast<std::uint64_t>(*version);
  if (from >= steps.size()) return {};
  if (from == 0) return migrate_fresh(conn, steps);
  for (std::size_t i = static_cast<std::size_t>(from); i < steps.size(); ++i) {
    auto r = db_transaction(conn, [&](Connection& c) -> DbResult<void> {
      if (auto s = c.execute_batch(steps[i]); !s) return s;
      return c.execute_batch("PRAGMA user_version=" + std::to_string(i + 1));
    });
    if (!r) return r;
  }
  return {};
}

DbResult<void> db_migrate(Connection& conn) { return db_migrate_steps(conn, MIGRATIONS); }

}  // namespace vq::db
