// At start-up: the previous run's panic log becomes error reports of kind
// "panic", and the log is deleted so that each fault is reported once.
#pragma once

#include <filesystem>

#include "db/db.hpp"

namespace vq::db {

inline constexpr std::size_t kPanicLinesMax = 20;

// Imports the panic log of util::panic_log_path(). Never fails.
void panic_log_import(Db& db);

// Imports the log at `path`: only a regular file owned by this user, opened
// without following a symbolic link, read whole as UTF-8 (anything else leaves
// it untouched). Its first 20 non-blank lines are recorded (line feed ends a
// line, a carriage return before it is dropped), then the file is deleted.
void panic_log_import_from(Db& db, const std::filesystem::path& path);

}  // namespace vq::db
