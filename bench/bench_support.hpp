// Helpers shared by the benchmark programs.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace vq::bench {

// The peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A line "Key:   N kB" of /proc/self/status, in MiB; 0 when absent.
inline double proc_status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0.0;
}

// The resident memory now (VmRSS) and its peak (VmHWM) since the last
// reset_peak_rss(), in MiB.
inline double rss_now_mib() { return proc_status_mib("VmRSS"); }
inline double rss_peak_mib() { return proc_status_mib("VmHWM"); }
// Sets the peak (VmHWM) back to the memory resident now, so that the peak of
// one call can be read on its own.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory that a call adds to what was resident before it.
// The allocator first gives its free memory back to the system, so that the
// call's needs show however much an earlier run left for reuse.
template <class F>
double peak_above_now_mib(F&& call) {
  malloc_trim(0);
  reset_peak_rss();
  const double before = rss_now_mib();
  call();
  return rss_peak_mib() - before;
}

}  // namespace vq::bench
