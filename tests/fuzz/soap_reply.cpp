// A reply of the notification service as the exchange receives it: its
// content type (the first line of the input) and its body. The reply is split
// when the operation's replies may be multipart, parsed, checked for a fault,
// its reply element and code, and every element of the reply element is read
// as the workflows read them (texts, dates, attached documents). Everything is
// an answer or a DehuError, never a crash.
#include <cstdlib>

#include "dehu/config.hpp"
#include "dehu/mime.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu/xml_read.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const auto in = fuzz::split(data, size, std::size(dehu::kAllOperations));
  const dehu::OperationInfo& op = dehu::operation_info(dehu::kAllOperations[in.choice]);
  const std::string_view text = in.text();
  const auto nl = text.find('\n');
  const std::string_view content_type = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl);
  std::string body(nl == std::string_view::npos ? text : text.substr(nl + 1));

  dehu::SoapMessage message;
  if (op.multipart_reply) {
    auto split = dehu::mime_multipart_parse(content_type, std::move(body));
    if (!split) return 0;
    message = std::move(*split);
  } else {
    message.xml = util::utf8_valid(body) ? std::move(body) : util::utf8_lossy(body);
  }
  auto document = dehu::xml_parse_reply(std::move(message.xml));
  if (!document) {
    (void)document.error().display();
    return 0;
  }
  auto reply = dehu::soap_fault_parse(*document, op.reply_element);
  if (!reply) {
    (void)dehu::dehu_code_tries_next_certificate(reply.error());
    return 0;
  }
  // The reply element's subtree, without recursion and within a bound.
  int visited = 0;
  for (pugi::xml_node n = *reply; n && visited < 256; n = dehu::xml_next_below(n, *reply), ++visited) {
    if (n.type() != pugi::node_element) continue;
    (void)dehu::xml_local_name(n.name());
    if (auto t = dehu::xml_first_text(n)) (void)dehu::dehu_date_parse(*t);
    (void)dehu::attachment_read(n, message.parts, "documento.pdf");
  }
  return 0;
}
