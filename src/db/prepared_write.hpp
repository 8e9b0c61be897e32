// Small helpers shared by the table modules: running one prepared change
// statement many times inside a transaction, the key form of fingerprints,
// and the stamp of an edit made on this PC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/text.hpp"

namespace vq::db::detail {

// Resets the statement, binds the values, runs it and returns the number of
// rows it changed. A statement that yields a row fails.
DbResult<std::int64_t> run_change(Statement& stmt, Params params);

// Fingerprints and status keys: ASCII letters a to z upper-cased, nothing else.
inline std::string key_upper(std::string_view key) { return util::ascii_uppercase(key); }

inline std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

// The stamp of an edit made on this PC: now, or one second past the stamp the
// row carries when that is not earlier (a second edit within one second, a row
// from a PC whose clock runs ahead), so that the edit is later than the row it
// replaces. Taken inside the transaction that writes the edit.
inline std::int64_t own_edit_stamp(std::optional<std::int64_t> stored) {
  const std::int64_t now = unix_now();
  return stored ? std::max(now, *stored + 1) : now;
}

}  // namespace vq::db::detail
