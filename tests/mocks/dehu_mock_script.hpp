// Scripting the DEHú mock with JSON, for test programs in other languages
// (the browser tests drive the mock program with it) and for C++ tests that
// prefer a table. A script:
//
//   {"rules": [
//     {"operation": "Localiza", "fingerprint": "AB..", "nif": "12345678Z", "tipoEnvio": "2",
//      "delay_ms": 3000, "times": 1,
//      "reply": REPLY}
//   ]}
//
// Every key of a rule but "reply" may be left out (any value matches; a rule
// with "times" serves only that many requests, later ones fall through). REPLY
// is one of:
//   {"localiza": {"total": 40 or " 12 ", "items": [ITEM, ...]}}
//   {"ok": "inner XML of the reply element"}
//   {"rejected": {"codigo": "4102", "descripcion": "..."}}
//   {"fault": {"code": "soap:Server", "string": "...", "status": 500}}
//   {"http": {"status": 503, "content_type": "text/html", "body": "..."}}
//   {"multipart": {"inner": "...", "parts": [...]}}   (dehu_mock_access.hpp)
// A rule may also name "children": {"referencia": "R1", ...}, texts that the
// operation element's direct children must hold.
// An ITEM names the elements of one envío of a Localiza reply, each a text
// (keys left out are absent): identificador, codigoOrigen, tipoEnvio,
// concepto, descripcion, fechaPuestaDisposicion, and organismoEmisor and
// organismoEmisorRaiz, which become <x><nombreOrganismo>text</nombreOrganismo></x>.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dehu_mock.hpp"

namespace vq::mocks {

// The inner XML of a RespuestaLocaliza: the total option (left out when
// `total` is null) and the envíos.
std::string localiza_inner_xml(const nlohmann::ordered_json& total, const nlohmann::ordered_json& items);
MockReply reply_localiza(const nlohmann::ordered_json& total, const nlohmann::ordered_json& items);

// Reads a script; a malformed one throws std::runtime_error naming the fault.
std::vector<MockRule> mock_rules_from_json(const nlohmann::ordered_json& script);

// The requests as the control interface lists them: operation, path,
// fingerprint, nif, tipoEnvio, signature_valid, timestamp_valid, problem,
// children (the operation's children by name).
nlohmann::ordered_json mock_requests_json(const std::vector<MockRequest>& requests);

}  // namespace vq::mocks
