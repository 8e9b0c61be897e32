// Calendar dates and RFC 3339 times in UTC, over the proleptic Gregorian
// calendar, on whole Unix seconds (negative before 1970).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vq::util {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

bool is_leap_year(std::int64_t year);
// The days of a month (1 to 12) of a year.
unsigned days_in_month(std::int64_t year, unsigned month);
// A month of 1 to 12 and a day that month has.
bool civil_date_valid(std::int64_t year, unsigned month, unsigned day);

// Days since 1970-01-01 (negative before) and back. The date must be valid.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// The day of a Unix time: floor(unix_seconds / 86400).
std::int64_t unix_day(std::int64_t unix_seconds);

// The Unix time of a valid date and a time of day.
std::int64_t unix_seconds_from_civil(const CivilDate& date, int hour, int minute, int second);

// "YYYY-MM-DD" of the day of a Unix time. Years have four digits at least,
// a negative one a minus sign within them ("-001").
std::string date_text(std::int64_t unix_seconds);

// "YYYY-MM-DDTHH:MM:SSZ", e.g. "2030-12-31T23:59:59Z"; years written as in
// date_text, with no limit of range.
std::string rfc3339_utc_text(std::int64_t unix_seconds);

// An RFC 3339 date-time: YYYY-MM-DD (years 0000 to 9999), T or t, hh:mm:ss, an optional fraction
// (dropped), then Z, z or a signed hh:mm offset; nothing before or after. A
// leap second counts as the last second of its minute. nullopt for anything
// else, an impossible date included.
std::optional<std::int64_t> rfc3339_parse(std::string_view text);

// The last second of year 9999 (9999-12-31T23:59:59Z), the latest date the
// program reads and writes. No time stamp of an edit is later: an edit
// stamped past it was not written by this program, and a record from the
// shared folder that carries one is damaged input. An edit that must come
// after such a stamp is stamped with this second.
inline constexpr std::int64_t kLatestStamp = 253'402'300'799;

// The error text of a record's time stamp past kLatestStamp (the key named,
// not the value: it is bytes of a file).
std::string stamp_too_late_text(std::string_view key);

}  // namespace vq::util
