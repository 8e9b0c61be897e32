// Splitting a multipart (MTOM/XOP) reply by its content type: any content
// type (the first line of the input) and body give the parts or a DehuError,
// never a crash; the parts' headers are searched as the reply check does.
#include "dehu/mime.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::string_view text = fuzz::text_of(data, size);
  const auto nl = text.find('\n');
  const std::string_view content_type = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto message = dehu::mime_multipart_parse(content_type, std::string(body));
  if (!message) {
    (void)message.error().display();
  }
  (void)dehu::mime_header_find(body, "Content-Type");
  (void)dehu::mime_header_find(content_type, "start");
  return 0;
}
