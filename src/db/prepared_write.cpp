/*
 * Executes a reusable prepared change, giving its row count or the first error.
 */
#include "db/prepared_write.hpp"

#include <sqlite3.h>

namespace vq::db::detail {

DbResult<std::int64_t> run_change(Statement& stmt, std::span<const Param> params) {
  // SQLite refuses new bindings on a stepped statement until it is reset.
  stmt.reset();
  if (auto b = stmt.bind(params); !b) return std::unexpected(std::move(b.error()));
  auto has = stmt.step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return std::unexpected(DbError::ours("la sentencia debía modificar filas y ha devuelto un resultado"));
  // The count belongs to the connection, so it is read before another change replaces it.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt.handle())));
}

}  // namespace vq::db::detail
