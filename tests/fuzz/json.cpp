// The strict JSON reader: any text is read or refused with an error, never a
// crash; what it reads is written back and read again to the same document,
// and no document it gives is nested deeper than its limit.
#include "util/json.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"

namespace {

std::size_t depth_of(const vq::json::Json& root) {
  // Iterative, like the reader: a deep document must not overflow the walk.
  std::size_t deepest = 0;
  std::vector<std::pair<const vq::json::Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vq::fuzz::text_of(data, size);
  auto doc = vq::json::parse_strict(text);
  if (!doc) {
    (void)doc.error().display();
    return 0;
  }
  if (depth_of(*doc) > vq::json::kMaxDepth) std::abort();
  const std::string compact = vq::json::write_compact(*doc);
  auto again = vq::json::parse_strict(compact);
  if (!again || vq::json::write_compact(*again) != compact) std::abort();
  (void)vq::json::write_pretty(*doc);
  (void)vq::json::describe_value(*doc);
  return 0;
}
