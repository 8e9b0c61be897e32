/*
 * Converts between Unix seconds, calendar dates and RFC 3339 text by integer arithmetic alone,
 * without the C library's time zone functions. A Unix time is split into a day number and the
 * seconds within that day, and the day number is turned into a date; parsing goes the other way
 * and then subtracts the offset. Nothing is shared between calls. The conversions do not check
 * their dates, so untrusted fields must pass civil_date_valid first, as the parser does.
 */
#include "util/datetime.hpp"

#include <cstdio>

namespace vq::util {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Reads exactly n decimal digits. Text that is too short gives false, so callers may pass
// positions past the end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // A month outside 1 to 12 would index past the table; civil_date_valid tests the month before it
  // calls this.
  return kDays[month - 1];
}

bool civil_date_valid(std::int64_t year, unsigned month, unsigned day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// Howard Hinnant's days-from-civil and civil-from-days: the year is counted
// from March, so that the leap day comes last, in eras of 400 years.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted to round down: year -1 belongs
  // to era -1, as its year 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. Day 1460 is the leap day closing
  // the era's fourth year: (1460 - 1) / 365 = 3 keeps it there, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

std::int64_t unix_day(std::int64_t unix_seconds) {
  const std::int64_t q = unix_seconds / kSecondsPerDay;
  // Rounds down for times before 1970: -1 has quotient 0 and remainder -1, hence day -1, while
  // -86400 divides evenly and is day -1 as well.
  return unix_seconds % kSecondsPerDay < 0 ? q - 1 : q;
}

std::int64_t unix_seconds_from_civil(const CivilDate& date, int hour, int minute, int second) {
  return days_from_civil(date.year, date.month, date.day) * kSecondsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

std::string date_text(std::int64_t unix_seconds) {
  const CivilDate d = civil_from_days(unix_day(unix_seconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

std::string rfc3339_utc_text(std::int64_t unix_seconds) {
  const std::int64_t day = unix_day(unix_seconds);
  const std::int64_t secs = unix_seconds - day * kSecondsPerDay;
  const CivilDate d = civil_from_days(day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(d.year), d.month,
                d.day, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

std::optional<std::int64_t> rfc3339_parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must precede the fixed positions that are indexed directly; digits() checks
  // its own range, so the year may be read before it.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (!civil_date_valid(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) || h > 23 || mi > 59 || se > 60) {
    return std::nullopt;
  }
  if (se == 60) se = 59;  // a leap second counts as the last second of its minute
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted at the end:
    // 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
    offset = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return unix_seconds_from_civil({y, static_cast<unsigned>(mo), static_cast<unsigned>(d)}, h, mi, se) - offset;
}

std::string stamp_too_late_text(std::string_view key) {
  return "la fecha `" + std::string(key) + "` es posterior al año 9999";
}

}  // namespace vq::util
