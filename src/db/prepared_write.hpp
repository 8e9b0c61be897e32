// Small helpers shared by the table modules: running one prepared change
// statement many times inside a transaction, and the key form of
// fingerprints.
#pragma once

#include <cstdint>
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

}  // namespace vq::db::detail
