// The two strict Base64 decoders (the general one and the in-place one of the
// replies' documents): any text is decoded or refused, both agree on which
// texts they accept and what they give, and what they accept is exactly the
// text that encoding the result writes again.
#include <cstdlib>

#include "dehu/mime.hpp"
#include "fuzz_support.hpp"
#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::string_view text = fuzz::text_of(data, size);
  const auto general = util::base64_decode(text);
  util::Bytes buffer(data, data + size);
  const auto in_place = dehu::base64_decode_in_place(buffer);
  if (general.has_value() != in_place.has_value()) std::abort();
  if (!general) return 0;
  if (*in_place != general->size() || !std::equal(general->begin(), general->end(), buffer.begin())) std::abort();
  if (util::base64_encode(*general) != text) std::abort();
  return 0;
}
