// The schema of the local database: the steps of MIGRATIONS, each bringing
// SQLite's user_version from n to n+1. A new step is appended to the array
// with kSchemaVersion raised by one (the array's size is that version: a step
// without the raise does not build).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/db.hpp"

namespace vq::db {

inline constexpr std::int64_t kSchemaVersion = 12;

// Entry i brings the schema from version i to version i+1.
extern const std::array<std::string_view, static_cast<std::size_t>(kSchemaVersion)> MIGRATIONS;

// SQLite's user_version of the connection's database.
DbResult<std::int64_t> db_user_version(Connection& conn);

// Runs the pending steps, each in its own transaction together with the raise
// of user_version; a failing step is rolled back and the database keeps the
// version of the last step that committed. A fresh database (version 0) takes
// all of them in one transaction, each step in a savepoint, with the same
// outcome when a step fails. A version of kSchemaVersion or more, or a
// negative one, runs nothing.
DbResult<void> db_migrate(Connection& conn);

// The same with another list of steps (used to check the stepping itself).
DbResult<void> db_migrate_steps(Connection& conn, std::span<const std::string_view> steps);

}  // namespace vq::db
