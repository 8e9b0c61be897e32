/*
 * Takes a snapshot of how far one table has changed, by pairing a count kept by temporary triggers
 * with SQLite's data_version. The triggers see the writes of this connection, and data_version the
 * commits of others; neither covers both. table_changes reads the count under the connection's
 * lock, has watch set it up when it is not there, and reads it again. The count lives in the temp
 * schema, so it ends with the connection.
 */
#include "db/table_changes.hpp"

#include <string>
#include <string_view>

namespace vq::db {

namespace {

// These names are pasted into the trigger's SQL, where an identifier cannot be a bound parameter,
// so they must stay fixed literals.
std::string_view table_name(ChangedTable table) {
  switch (table) {
    case ChangedTable::DehuSeen:
      return "dehu_seen";
    case ChangedTable::DehuDownloads:
      return "dehu_downloads";
    case ChangedTable::CertMeta:
      return "cert_meta";
  }
  return "dehu_seen";
}

// The temporary table of counts and the three triggers of `name`; every
// statement is a no-op once they exist.
DbResult<void> watch(Connection& c, std::string_view name) {
  if (auto made =
          c.execute_batch("CREATE TEMP TABLE IF NOT EXISTS table_changes (name TEXT PRIMARY KEY, n INTEGER NOT NULL)");
      !made)
    return std::unexpected(std::move(made.error()));
  // OR IGNORE keeps a count that already exists; setting it back to 0 could make a later value
  // equal an earlier one.
  if (auto row = c.execute("INSERT OR IGNORE INTO temp.table_changes (name, n) VALUES (?1, 0)", {name}); !row)
    return std::unexpected(std::move(row.error()));
  const std::string table(name);
  for (const std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
    // SQLite triggers run once per row, so an UPDATE that touches three rows adds 3.
    const std::string sql = "CREATE TEMP TRIGGER IF NOT EXISTS " + table + "_changed_" + std::string(event) +
                            " AFTER " + std::string(event) + " ON main." + table +
                            " BEGIN UPDATE table_changes SET n = n + 1 WHERE name = '" + table + "'; END";
    if (auto made = c.execute_batch(sql); !made) return std::unexpected(std::move(made.error()));
  }
  return {};
}

}  // namespace

DbResult<TableChanges> table_changes(Db& db, ChangedTable table) {
  const std::string_view name = table_name(table);
  auto conn = db.lock();
  TableChanges out;
  out.db = db.serial();
  auto count = conn->query_optional("SELECT n FROM temp.table_changes WHERE name = ?1", {name},
                                    [](const Row& row) { return row.get_int64(0); });
  // The read fails while the temporary table does not exist, and finds no row when only another
  // table has been watched so far. Both cases lead to watch.
  if (!count || !*count) {
    if (auto set_up = watch(*conn, name); !set_up) return std::unexpected(std::move(set_up.error()));
    count = conn->query_optional("SELECT n FROM temp.table_changes WHERE name = ?1", {name},
                                 [](const Row& row) { return row.get_int64(0); });
    if (!count) return std::unexpected(std::move(count.error()));
    if (!*count) return std::unexpected(DbError::ours("no se lleva la cuenta de los cambios de " + std::string(name)));
  }
  out.rows_changed = **count;
  // This connection's own commits do not move data_version, which is why the count is needed
  // beside it.
  auto version = conn->query_int64("PRAGMA data_version");
  if (!version) return std::unexpected(std::move(version.error()));
  out.data_version = *version;
  return out;
}

}  // namespace vq::db
