// Helpers shared by the benchmark programs.
#pragma once

#include <sys/resource.h>

namespace vq::bench {

// The peak resident memory of the process so far, in MiB.
inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vq::bench
