#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vq::platform {

namespace {

// [first, end) of the whole `unit`-sized pages inside [start, start + bytes).
struct Span {
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
};

Span whole_pages(std::uintptr_t start, std::size_t bytes, std::uintptr_t unit) {
  const std::uintptr_t first = (start + unit - 1) & ~(unit - 1);
  const std::uintptr_t end = (start + bytes) & ~(unit - 1);
  return end > first ? Span{first, end} : Span{};
}

}  // namespace

void prepare_large_buffer(void* data, std::size_t bytes) {
  if (!data || bytes < kLargeBufferBytes) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  char* const base = static_cast<char*>(data);
  // A refusal (no such pages on this kernel, memory that cannot take them)
  // leaves the buffer as it is.
  if (const Span large = whole_pages(start, bytes, kLargePageBytes); large.end > large.first)
    (void)::madvise(base + (large.first - start), large.end - large.first, MADV_HUGEPAGE);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  if (const Span pages = whole_pages(start, bytes, static_cast<std::uintptr_t>(page)); pages.end > pages.first)
    (void)::madvise(base + (pages.first - start), pages.end - pages.first, MADV_POPULATE_WRITE);
}

}  // namespace vq::platform
