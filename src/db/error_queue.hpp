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

// Reports the program writes by itself (kinds "command", "frontend", "panic",
// anything but "user_report") must not carry who the office works for: an
// absolute path (it names the holder's folder) becomes "<ruta>", and every
// token shaped like a NIF, NIE or CIF becomes "<nif>".
//
// A path starts after white space, a quotation mark, an opening bracket or one
// of = , ; : | > (or at the start) as "/x", "~/", "C:\", "C:/", "\\server" or
// "file://", and runs, spaces included, up to a line break or other control
// character, a quotation mark, < > | or ":", and after an opening bracket up
// to the bracket that closes it; white space, "." and "," at its end stay
// outside.
// "https://host/x" is no path. A NIF is 8 digits, a NIE X, Y or Z and 7
// digits, each with an optional "-" and a letter; a CIF one of the letters
// ABCDEFGHJNPQRSUVW, 7 digits and a digit or a letter A to J; letters of
// either case, no ASCII letter or digit right before or after.
std::string telemetry_report_scrub(std::string_view text);
inline constexpr std::string_view kUserReportKind = "user_report";

// Records one report when telemetry is enabled, when the user wrote a note,
// or when the settings cannot be read; then keeps only the newest 200 waiting
// reports. The message and the context of a report of any kind but
// "user_report" are scrubbed first (telemetry_report_scrub); the user's note
// and the user's own reports are kept as written. Texts are cut by
// characters after that. Never reports a failure.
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
