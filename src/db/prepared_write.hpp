// Small helpers shared by the table modules: running one prepared change
// statement many times inside a transaction, the key form of fingerprints,
// and the stamp of an edit made on this PC.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"

namespace vq::db::detail {

// Resets the statement, binds the values, runs it and returns the number of
// rows it changed. A statement that yields a row fails.
DbResult<std::int64_t> run_change(Statement& stmt, std::span<const Param> params);
inline DbResult<std::int64_t> run_change(Statement& stmt, Params params) {
  return run_change(stmt, std::span<const Param>(params.begin(), params.size()));
}

// Fingerprints and status keys: ASCII letters a to z upper-cased, nothing else.
inline std::string key_upper(std::string_view key) { return util::ascii_uppercase(key); }

inline std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

// Now, as an edit of this PC is stamped: never past util::kLatestStamp.
inline std::int64_t edit_now() { return std::min(unix_now(), util::kLatestStamp); }

// The stamp of an edit made on this PC: now, or one second past the stamp the
// row carries when that is not earlier (a second edit within one second, a row
// from a PC whose clock runs ahead), so that the edit is later than the row it
// replaces. Taken inside the transaction that writes the edit. Never past
// util::kLatestStamp: a row stamped there or beyond (which no reader of the
// shared folder lets in) gets that second itself.
inline std::int64_t own_edit_stamp(std::optional<std::int64_t> stored) {
  const std::int64_t now = edit_now();
  if (!stored) return now;
  return std::max(now, std::min(*stored, util::kLatestStamp - 1) + 1);
}

// own_edit_stamp in SQL, for the statements that stamp the stored row
// `table`.updated_at against the new stamp `excluded.updated_at` (given as
// edit_now()).
#define VQ_OWN_EDIT_STAMP_SQL(table) "MAX(excluded.updated_at, MIN(" table ".updated_at, 253402300798) + 1)"
static_assert(util::kLatestStamp - 1 == 253402300798, "the bound of VQ_OWN_EDIT_STAMP_SQL");

}  // namespace vq::db::detail
