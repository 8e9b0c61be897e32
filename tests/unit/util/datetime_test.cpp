/*
 * Checks the conversions between calendar dates, day numbers counted from 1970-01-01, Unix seconds
 * and RFC 3339 text. Day numbers are compared with a fixed table and then with the standard
 * library's calendar, in both directions. The seconds build on those days, with times before 1970
 * rounded down, and the text tests go from seconds to text and back. Writing covers a wider range
 * than reading: years outside 0000 to 9999 can be written, but the parser takes exactly four
 * digits.
 */
#include "util/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace vq::util;

namespace {

// One row serves both directions, so each date must map to its day number and that number back to
// the same date. Year 0 counts as a leap year here: its 29 February is day -719469 and 1 March
// follows at -719468.
struct DayCase {
  CivilDate date;
  std::int64_t days;
};

// Days counted by Python's datetime (years 1 to 9999), shifted by whole
// 400-year cycles of 146097 days for the years before 1.
const std::vector<DayCase> kDays = {
    {{1970, 1, 1}, 0},         {{1969, 12, 31}, -1},      {{1950, 1, 1}, -7305},  {{1900, 3, 1}, -25508},
    {{2000, 2, 29}, 11016},    {{2000, 3, 1}, 11017},     {{2100, 2, 28}, 47540}, {{2100, 3, 1}, 47541},
    {{9999, 12, 31}, 2932896}, {{1, 1, 1}, -719162},      {{0, 3, 1}, -719468},   {{0, 2, 29}, -719469},
    {{-1, 12, 31}, -719529},   {{-9999, 1, 1}, -4371587},
};

TEST(CivilDays, KnownDatesBothWays) {
  for (const auto& [date, days] : kDays) {
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days) << date.year << "-" << date.month;
    EXPECT_EQ(civil_from_days(days), date) << days;
  }
}

TEST(CivilDays, AgreeWithTheStandardCalendarFromYearMinus9999To9999) {
  using namespace std::chrono;
  // The bounds come from the function under test. The table above fixes both independently, at
  // -4371587 and 2932896.
  const std::int64_t first = days_from_civil(-9999, 1, 1);
  const std::int64_t last = days_from_civil(9999, 12, 31);
  // A step of 7 keeps the run short at about 1.04 million days, yet still lands in every month.
  // The range is not a multiple of 7, so the loop stops four days before the last one, which the
  // table covers.
  for (std::int64_t d = first; d <= last; d += 7) {
    // sys_days also counts from 1970-01-01, so the same number can be used without an offset.
    const year_month_day ymd{sys_days(days(d))};
    const CivilDate ours = civil_from_days(d);
    // ASSERT ends the test at the first difference, where EXPECT could report a million. The extra
    // brackets keep the commas inside the braces from being read as separate macro arguments.
    ASSERT_EQ(ours, (CivilDate{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day())}))
        << d;
    ASSERT_EQ(days_from_civil(ours.year, ours.month, ours.day), d);
  }
}

TEST(CivilDays, LeapYearsAndMonthLengths) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  // A year divisible by 4 is a leap year unless it is a century not divisible by 400: 1900 is not,
  // 2000 is. The rule holds unchanged for 0 and below, so -4 is a leap year and -100 is not.
  for (const auto& [year, leap] : std::vector<Case>{{2024, true},
                                                    {2023, false},
                                                    {2000, true},
                                                    {1900, false},
                                                    {2100, false},
                                                    {0, true},
                                                    {-4, true},
                                                    {-100, false}}) {
    EXPECT_EQ(is_leap_year(year), leap) << year;
    EXPECT_EQ(days_in_month(year, 2), leap ? 29u : 28u) << year;
    EXPECT_EQ(civil_date_valid(year, 2, 29), leap) << year;
  }
  EXPECT_EQ(days_in_month(2023, 1), 31u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  // Month and day both start at 1, so zero is as invalid as a value past the end.
  EXPECT_FALSE(civil_date_valid(2023, 0, 1));
  EXPECT_FALSE(civil_date_valid(2023, 13, 1));
  EXPECT_FALSE(civil_date_valid(2023, 4, 31));
  EXPECT_FALSE(civil_date_valid(2023, 1, 0));
  EXPECT_TRUE(civil_date_valid(2023, 12, 31));
}

// Integer division in C++ rounds towards zero, which would put second -1 on day 0. It belongs to
// 1969-12-31, day -1, and -86401 is already on day -2.
TEST(UnixTime, DayIsRoundedDown) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0}, {86399, 0}, {86400, 1}, {-1, -1}, {-86400, -1}, {-86401, -2}, {253'402'300'799, 2932896},
  };
  for (const auto& [t, day] : cases) EXPECT_EQ(unix_day(t), day) << t;
}

// The year has at least four characters and the sign is one of them, so year -1 is written -001.
// Years from 10000 on simply take a fifth digit.
TEST(UnixTime, Rfc3339TextAndDateText) {
  struct Case {
    std::int64_t t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-631'152'000, "1950-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {4'107'542'399, "2100-02-28T23:59:59Z"},
      {4'107'542'400, "2100-03-01T00:00:00Z"},
      {1'709'634'030, "2024-03-05T10:20:30Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "10000-01-01T00:00:00Z"},
      {-62'135'596'800, "0001-01-01T00:00:00Z"},
      {-62'135'596'801, "0000-12-31T23:59:59Z"},
      {-62'167'219'201, "-001-12-31T23:59:59Z"},
      {-377'705'116'800, "-9999-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(rfc3339_utc_text(t), text) << t;
    // The expected date is cut at the T and not at a fixed length, because the year may be longer
    // than four characters.
    EXPECT_EQ(date_text(t), std::string(text).substr(0, std::string(text).find('T'))) << t;
  }
}

TEST(UnixTime, FromCivilAndBackThroughText) {
  EXPECT_EQ(unix_seconds_from_civil({1970, 1, 1}, 0, 0, 0), 0);
  EXPECT_EQ(unix_seconds_from_civil({1969, 12, 31}, 23, 59, 59), -1);
  EXPECT_EQ(unix_seconds_from_civil({2100, 3, 1}, 0, 0, 0), 4'107'542'400);
  EXPECT_EQ(unix_seconds_from_civil({9999, 12, 31}, 23, 59, 59), 253'402'300'799);
  // The parser reads years of four digits: 0000 to 9999.
  for (std::int64_t t : {-62'167'219'200LL, -631'152'000LL, -1LL, 0LL, 951'782'400LL, 253'402'300'799LL}) {
    EXPECT_EQ(rfc3339_parse(rfc3339_utc_text(t)), t) << t;
  }
}

// An offset is taken off to reach UTC: +01:00 gives 1'709'634'030 - 3600 = 1'709'630'430, and
// -00:30 adds 1800. Fractions of a second are dropped. Second 60 is accepted and read as 59, so
// 1969-12-31T23:59:60Z gives -1, while 61 is refused. The grammar must cover the whole text, so a
// blank at either end fails.
TEST(Rfc3339Parse, AcceptsTheGrammarAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2024-03-05T10:20:30Z", 1'709'634'030},
      {"2024-03-05t10:20:30z", 1'709'634'030},
      {"2024-03-05T10:20:30.123456Z", 1'709'634'030},
      {"2024-03-05T10:20:30+01:00", 1'709'630'430},
      {"2024-03-05T10:20:30-00:30", 1'709'635'830},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1969-12-31T23:59:60Z", -1},
      {"2000-02-29T00:00:00Z", 951'782'400},
      {"2100-03-01T00:00:00Z", 4'107'542'400},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-05T10:20:30Z", std::nullopt},
      {"2024-00-05T10:20:30Z", std::nullopt},
      {"2024-03-00T10:20:30Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T10:60:00Z", std::nullopt},
      {"2024-03-05T10:20:61Z", std::nullopt},
      {"2024-03-05T10:20:30", std::nullopt},
      {"2024-03-05T10:20:30.Z", std::nullopt},
      {"2024-03-05T10:20:30+0100", std::nullopt},
      {"2024-03-05T10:20:30+24:00", std::nullopt},
      {"2024-03-05T10:20:30+01:60", std::nullopt},
      {"2024-03-05T10:20:30Z ", std::nullopt},
      {" 2024-03-05T10:20:30Z", std::nullopt},
      {"2024-03-05 10:20:30Z", std::nullopt},
      {"2024-3-05T10:20:30Z", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(rfc3339_parse(text), value) << text;
}

}  // namespace
