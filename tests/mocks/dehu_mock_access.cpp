/*
 * Turns a SOAP text and a list of attachments into a multipart reply of the mock. A JSON script is
 * checked and decoded into parts first, and a malformed entry throws before any reply is built;
 * the inner XML is then wrapped by reply_ok, whose body alone goes on as the first part.
 */
#include "dehu_mock_access.hpp"

#include <stdexcept>

#include "util/bytes.hpp"

namespace vq::mocks {

std::string xop_content_xml(std::string_view content_id) {
  return "<contenido><xop:Include xmlns:xop=\"http://www.w3.org/2004/08/xop/include\" href=\"cid:" +
         std::string(content_id) + "\"/></contenido>";
}

MockReply reply_ok_multipart(std::string_view operation, std::string_view inner,
                             const std::vector<MultipartPiece>& parts) {
  const MockReply xml = reply_ok(operation, inner);
  return reply_multipart(xml.body, parts);
}

MockReply reply_multipart_from_json(std::string_view operation, const nlohmann::ordered_json& body) {
  // The contains checks must come first: operator[] on a const JSON object may not be called with
  // an absent key.
  if (!body.is_object() || !body.contains("inner") || !body["inner"].is_string())
    throw std::runtime_error("multipart: se esperaba inner con el XML de la respuesta");
  std::vector<MultipartPiece> parts;
  for (const auto& p : body.value("parts", nlohmann::ordered_json::array())) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string())
      throw std::runtime_error("multipart: cada parte lleva su id");
    std::string bytes;
    // When a part has both keys, "base64" wins and "text" is ignored.
    if (p.contains("base64")) {
      const auto decoded = util::base64_decode(p["base64"].get<std::string>());
      if (!decoded) throw std::runtime_error("multipart: base64 no válido");
      bytes.assign(decoded->begin(), decoded->end());
    } else {
      bytes = p.value("text", std::string());
    }
    // An id doc1 becomes the header <doc1>, while the XML refers to it without brackets, as
    // cid:doc1.
    parts.push_back({{{"Content-Type", p.value("content_type", std::string("application/octet-stream"))},
                      {"Content-Transfer-Encoding", "binary"},
                      {"Content-ID", "<" + p["id"].get<std::string>() + ">"}},
                     std::move(bytes)});
  }
  return reply_ok_multipart(operation, body["inner"].get<std::string>(), parts);
}

}  // namespace vq::mocks
