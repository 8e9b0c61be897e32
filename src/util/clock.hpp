// The system clock, behind a seam that tests can set.
#pragma once

#include <cstdint>
#include <optional>

namespace vq::util {

// Nanoseconds since 1970-01-01T00:00:00Z from the precise system clock
// (negative before 1970), or the value a test has set.
std::int64_t system_time_unix_nanos();

// Whole Unix seconds, rounded down; 0 for any clock before 1970.
std::int64_t system_time_unix_seconds();

// Tests: make the clock return this value (nanoseconds) until cleared.
void set_test_clock_nanos(std::optional<std::int64_t> nanos);
inline void set_test_clock_seconds(std::int64_t seconds) { set_test_clock_nanos(seconds * 1'000'000'000); }
inline void clear_test_clock() { set_test_clock_nanos(std::nullopt); }

}  // namespace vq::util
