// Replies of the DEHú mock that carry documents: the access request
// (PeticionAcceso), annexes (ConsultaAnexos) and receipts
// (ConsultaAcusePdf) hand their files over as MTOM parts of a
// multipart/related reply, each referred to by an XOP Include.
//
// Script form (dehu_mock_script.hpp):
//   {"multipart": {"inner": "inner XML of the reply element",
//                  "parts": [{"id": "doc1", "text": "...", "content_type": "application/pdf"}]}}
// where the inner XML refers to a part with
//   <contenido><xop:Include xmlns:xop="http://www.w3.org/2004/08/xop/include" href="cid:doc1"/></contenido>
// A part gives its bytes as "text" (UTF-8) or "base64".
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "dehu_mock.hpp"

namespace vq::mocks {

// <contenido> referring to the part with this Content-ID.
std::string xop_content_xml(std::string_view content_id);

// A reply_ok of the operation with the inner XML, sent as a multipart reply
// whose parts follow the SOAP XML.
MockReply reply_ok_multipart(std::string_view operation, std::string_view inner,
                             const std::vector<MultipartPiece>& parts);

// The "multipart" script form.
MockReply reply_multipart_from_json(std::string_view operation, const nlohmann::ordered_json& body);

}  // namespace vq::mocks
