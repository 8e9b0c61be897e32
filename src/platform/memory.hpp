// Hints to the kernel about the memory of large buffers.
#pragma once

#include <cstddef>

namespace vq::platform {

// The large-page size the hint works in.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;
// Buffers below this size are left alone.
inline constexpr std::size_t kLargeBufferBytes = std::size_t{1} << 20;

// For a buffer of megabytes that is about to be written from start to end
// (reserved, not yet touched): asks the kernel to back its whole large pages
// with large pages (transparent huge pages, given to memory that asks for
// them), then maps every page of it in one call instead of one page fault per
// 4 KiB as the writing reaches it. Hints only: the contents are never changed,
// nothing happens for a buffer under kLargeBufferBytes, and a kernel that
// offers neither leaves the buffer to fault page by page.
void prepare_large_buffer(void* data, std::size_t bytes);

}  // namespace vq::platform
