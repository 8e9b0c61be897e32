// The strict Base64 decoder: any text is decoded or refused with a described
// fault, the copying form gives what the in-place form gives, and what it
// accepts is exactly the text that encoding the result (OpenSSL's encoder)
// writes again.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::string_view text = fuzz::text_of(data, size);
  const auto copied = util::base64_decode(text);
  util::Bytes buffer(data, data + size);
  const auto in_place = util::base64_decode_in_place(buffer);
  if (copied.has_value() != in_place.has_value()) std::abort();
  if (!in_place) {
    if (in_place.error().empty()) std::abort();
    return 0;
  }
  if (*in_place != copied->size() || !std::equal(copied->begin(), copied->end(), buffer.begin())) std::abort();
  if (util::base64_encode(*copied) != text) std::abort();
  return 0;
}
