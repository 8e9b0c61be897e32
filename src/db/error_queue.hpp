// The queue of error reports waiting for upload to the telemetry service
// (table telemetry_errors): recording with its limits and consent rule,
// reading the waiting reports oldest first, and marking uploaded ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace vq::db {

struct TelemetryErrorRow {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string kind;       // "panic", "command", "frontend", "user_report"
  std::string message;    // at most 2000 characters
  std::string context;    // at most 8000 characters
  std::string user_note;  // at most 2000 characters

  bool operator==(const TelemetryErrorRow&) const = default;
};

inline constexpr std::size_t kReportMessageMaxChars = 2000;
inline constexpr std::size_t kReportContextMaxChars = 8000;
inline constexpr std::size_t kReportNoteMaxChars = 2000;
inline constexpr std::int64_t kReportsWaitingMax = 200;
inline constexpr std::int64_t kSentReportsKeepSeconds = 2'592'000;  // 30 days

// Records one report when telemetry is enabled, when the user wrote a note,
// or when the settings cannot be read; then keeps only the newest 200 waiting
// reports. Texts are cut by characters. Never reports a failure.
void telemetry_error_record(Db& db, std::string_view kind, std::string_view message, std::string_view context,
                            std::string_view user_note);

// The waiting reports, oldest first, at most `limit`.
DbResult<std::vector<TelemetryErrorRow>> telemetry_errors_pending(Db& db, std::int64_t limit);

// One result row (id, ts, kind, message, context, user_note) as a record.
DbResult<TelemetryErrorRow> telemetry_error_row_read(const Row& row);

// In one transaction: marks the rows uploaded and deletes uploaded rows
// recorded more than 30 days ago. On failure nothing of the call stays.
DbResult<void> telemetry_errors_mark_sent(Db& db, std::span<const std::int64_t> ids);

}  // namespace vq::db
