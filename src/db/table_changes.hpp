// How far a table has changed, for a pass that remembers what it last merged
// or read: two equal values of table_changes mean that no row of the table was
// inserted, changed or deleted in between, by this process or any other.
#pragma once

#include <cstdint>

#include "db/db.hpp"

namespace vq::db {

enum class ChangedTable { DehuSeen, DehuDownloads, CertMeta };

struct TableChanges {
  std::uint64_t db = 0;           // Db::serial of the database it was read from
  std::int64_t data_version = 0;  // PRAGMA data_version: moves with every commit of another connection
  std::int64_t rows_changed = 0;  // rows of the table inserted, changed or deleted on this connection

  bool operator==(const TableChanges&) const = default;
};

// The table's value now. The first call on a connection sets up the
// connection's count (temporary triggers on the table, kept in a temporary
// table: nothing is added to the database file); rows changed before it are
// not counted, so only values read from one connection compare. Any commit of
// another connection (another process on the same file) moves data_version,
// whatever table it changed: such a value then differs from every earlier one.
DbResult<TableChanges> table_changes(Db& db, ChangedTable table);

}  // namespace vq::db
