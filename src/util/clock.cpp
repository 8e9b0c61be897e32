/*
 * Reads the real-time clock unless a test value is set, which then replaces it for all threads
 * until cleared.
 */
#include "util/clock.hpp"

#include <atomic>
#include <ctime>

namespace vq::util {

namespace {
std::atomic<bool> g_test_clock_set{false};
std::atomic<std::int64_t> g_test_clock_nanos{0};
}  // namespace

std::int64_t system_time_unix_nanos() {
  // The acquire load pairs with the release store in set_test_clock_nanos, which writes the value
  // before the flag: a thread that sees the flag also sees the value.
  if (g_test_clock_set.load(std::memory_order_acquire)) {
    return g_test_clock_nanos.load(std::memory_order_relaxed);
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t system_time_unix_seconds() {
  const std::int64_t n = system_time_unix_nanos();
  return n < 0 ? 0 : n / 1'000'000'000;
}

void set_test_clock_nanos(std::optional<std::int64_t> nanos) {
  if (nanos) {
    g_test_clock_nanos.store(*nanos, std::memory_order_relaxed);
    g_test_clock_set.store(true, std::memory_order_release);
  } else {
    g_test_clock_set.store(false, std::memory_order_release);
  }
}

}  // namespace vq::util
