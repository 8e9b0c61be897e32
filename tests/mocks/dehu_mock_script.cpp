/*
 * Turns a JSON script into the rules the mock answers by, and turns recorded requests back into
 * JSON for the test to read. mock_rules_from_json checks the outer shape, copies each rule's
 * conditions and passes its reply to reply_from, which picks a builder by the reply's single key.
 * Replies are built while the script is read, so a malformed one fails at load and not when a
 * request comes in. Nothing is kept between calls.
 */
#include "dehu_mock_script.hpp"

#include <cstdio>
#include <stdexcept>

#include "dehu_mock_access.hpp"

namespace vq::mocks {

namespace {

using OJson = nlohmann::ordered_json;

// Covers element content only: quotes stay as they are, so the result does not fit an attribute
// value. Text that is already escaped is escaped again.
std::string escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Whole numbers are taken as well as strings, so a script may write 40 or "40". Strings are kept
// to the letter, spaces included; null, booleans and fractions throw, with `what` naming the key.
std::string text_of(const OJson& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned() || v.is_number_integer()) return v.dump();
  throw std::runtime_error(std::string(what) + ": se esperaba un texto");
}

// <name>content</name>, the content as it is.
std::string wrap(std::string_view name, std::string_view content) {
  std::string out;
  out.append("<").append(name).append(">").append(content).append("</").append(name).append(">");
  return out;
}

// For plain text; content that is XML already goes through wrap, or its tags would be escaped.
std::string element(std::string_view name, std::string_view text) { return wrap(name, escape(text)); }

// The keys become element names unescaped and in the script's order, which ordered_json keeps.
// Names are not checked against a list, so a test can also send elements a client does not expect.
std::string item_xml(const OJson& item) {
  if (!item.is_object()) throw std::runtime_error("items: cada envío es un objeto");
  std::string out = "<item>";
  for (const auto& [key, value] : item.items()) {
    const std::string text = text_of(value, key);
    if (key == "organismoEmisor" || key == "organismoEmisorRaiz")
      out += wrap(key, element("nombreOrganismo", text));
    else
      out += element(key, text);
  }
  return out + "</item>";
}

// A missing key gives an empty text, which in a rule's conditions matches any value. A key that is
// present but null throws.
std::string field(const OJson& rule, const char* key) {
  if (!rule.contains(key)) return {};
  return text_of(rule[key], key);
}

MockReply reply_from(const OJson& reply, const std::string& operation) {
  if (!reply.is_object() || reply.size() != 1) throw std::runtime_error("reply: un objeto con una sola forma");
  const auto& [form, body] = *reply.items().begin();
  if (form == "localiza") {
    MockReply r = reply_localiza(body.value("total", OJson()), body.value("items", OJson::array()));
    // These follow the script's own items. `total` is not raised by this count, so the script
    // states it separately.
    if (body.contains("generate")) {
      // That many more notifications, made here (a script of 200,000 would be large).
      const auto count = body["generate"].get<std::size_t>();
      std::string more;
      // A starting capacity, not a limit: 200,000 items reserve 44 MB at once, which spares most
      // of the regrowth.
      more.reserve(count * 220);
      char id[32];
      for (std::size_t i = 1; i <= count; ++i) {
        // Zero padding makes the identifiers sort in the order they were made: 1 gives G-0000001,
        // 25 gives G-0000025.
        std::snprintf(id, sizeof id, "G-%07zu", i);
        more += std::string("<item><identificador>") + id +
                "</identificador><codigoOrigen>O1</codigoOrigen><tipoEnvio>2</tipoEnvio><concepto>Aviso " + id +
                "</concepto><organismoEmisor><nombreOrganismo>Agencia Tributaria</nombreOrganismo>"
                "</organismoEmisor><fechaPuestaDisposicion>2024-05-01T10:00:00Z</fechaPuestaDisposicion></item>";
      }
      const auto end = r.body.find("</envios>");
      r.body.insert(end, more);
    }
    return r;
  }
  // "bytes" is the one required key here; a missing one throws.
  if (form == "huge") return reply_huge(operation, body.at("bytes").get<std::uint64_t>(), body.value("chunked", false));
  if (form == "ok") return reply_ok(operation, text_of(body, "ok"));
  if (form == "rejected")
    return reply_rejected(operation, text_of(body.value("codigo", OJson("")), "codigo"),
                          text_of(body.value("descripcion", OJson("")), "descripcion"));
  if (form == "fault")
    return reply_fault(text_of(body.value("code", OJson("")), "code"),
                       text_of(body.value("string", OJson("")), "string"), body.value("status", 500));
  if (form == "multipart") return reply_multipart_from_json(operation, body);
  // The content type is replaced only when the script names one; otherwise the one from
  // reply_http_error stays.
  if (form == "http") {
    MockReply r = reply_http_error(body.value("status", 500), body.value("body", std::string()));
    if (body.contains("content_type")) r.content_type = body["content_type"].get<std::string>();
    return r;
  }
  throw std::runtime_error("reply: forma desconocida " + form);
}

}  // namespace

// `total` is not compared with the items: 40 with two items is written as given, which is how a
// script describes one page of a longer list.
std::string localiza_inner_xml(const OJson& total, const OJson& items) {
  std::string out;
  if (!total.is_null()) {
    out += "<opcionesRespuestaLocaliza><opcion tipo=\"dehu.paginador.totalResultados\">" +
           escape(text_of(total, "total")) + "</opcion></opcionesRespuestaLocaliza>";
  }
  if (!items.is_array()) throw std::runtime_error("items: se esperaba una lista");
  out += "<envios>";
  for (const auto& item : items) out += item_xml(item);
  return out + "</envios>";
}

MockReply reply_localiza(const OJson& total, const OJson& items) {
  return reply_ok("Localiza", localiza_inner_xml(total, items));
}

// The rules keep the script's order. A single bad rule throws, so a script is taken whole or not
// at all.
std::vector<MockRule> mock_rules_from_json(const OJson& script) {
  if (!script.is_object() || !script.contains("rules") || !script["rules"].is_array())
    throw std::runtime_error("el guion es un objeto con la lista rules");
  std::vector<MockRule> rules;
  for (const auto& r : script["rules"]) {
    if (!r.is_object() || !r.contains("reply")) throw std::runtime_error("cada regla es un objeto con reply");
    MockRule rule;
    rule.operation = field(r, "operation");
    rule.fingerprint = field(r, "fingerprint");
    rule.nif = field(r, "nif");
    rule.tipo_envio = field(r, "tipoEnvio");
    if (r.contains("children")) {
      if (!r["children"].is_object()) throw std::runtime_error("children: un objeto de nombres y textos");
      for (const auto& [name, value] : r["children"].items()) rule.children.emplace_back(name, text_of(value, name));
    }
    // A rule for any operation still needs one to build its reply with, and that is Localiza.
    rule.reply = reply_from(r["reply"], rule.operation.empty() ? "Localiza" : rule.operation);
    rule.reply.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    rule.times = r.value("times", 0);
    rules.push_back(std::move(rule));
  }
  return rules;
}

namespace {
OJson children_json(const MockRequest& r) {
  OJson out = OJson::object();
  // A child name that occurs twice keeps the last value only.
  for (const auto& [n, v] : r.children) out[n] = v;
  return out;
}
}  // namespace

// One entry per request, in the order given. nif and tipoEnvio repeat values also found under
// children, for easy access.
OJson mock_requests_json(const std::vector<MockRequest>& requests) {
  OJson out = OJson::array();
  for (const auto& r : requests) {
    out.push_back(OJson{{"operation", r.operation},
                        {"path", r.path},
                        {"fingerprint", r.token_fingerprint},
                        {"nif", r.child("nifTitular")},
                        {"tipoEnvio", r.child("tipoEnvio")},
                        {"signature_valid", r.signature_valid},
                        {"timestamp_valid", r.timestamp_valid},
                        {"problem", r.problem},
                        {"children", children_json(r)}});
  }
  return out;
}

}  // namespace vq::mocks
