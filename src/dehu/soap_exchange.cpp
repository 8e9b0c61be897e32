/*
 * Sends a signed operation to the service and turns the HTTP reply into a checked XML element or a
 * DehuError. Control runs through soap_exchange: soap_sign_envelope makes the envelope, soap_post
 * sends it and collects the body, the MIME splitter takes a multipart reply apart, and
 * soap_fault_parse judges the parsed XML. The body is moved out of the reply on the way, so it
 * must not be read from there afterwards. An HTTP error status does not end the exchange at once,
 * because a SOAP fault may arrive with one.
 */
#include "dehu/soap_exchange.hpp"

#include <algorithm>
#include <charconv>

#include "dehu/soap_request.hpp"
#include "net/http.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

// Accepts tab and the codes 32 to 126; an empty value passes too. soap_post applies it both when
// it chooses the body's storage and when it keeps the content type, so the two decisions agree.
bool content_type_printable(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool reply_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The body size that the reply's Content-Length announces; 0 when there is
// none or it is no number.
std::uint64_t announced_length(const net::HttpResponse& head) {
  const auto value = head.header("Content-Length");
  if (!value) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // Trailing text ("12abc") and a number too big for 64 bits both count as no length. The 0 then
  // reserves nothing, and the size limit is left to the count of received bytes.
  if (ec != std::errc() || end != value->data() + value->size()) return 0;
  return n;
}

// Thrown by the body's watcher to end an exchange whose reply is too large.
struct ReplyTooLarge {};

DehuError too_large() { return DehuError::connection(std::string(kSoapReplyTooLargeText)); }

bool http_success(int status) { return status >= 200 && status <= 299; }

// A status without a known reason phrase still gives a full message, with a fixed text in the
// phrase's place.
DehuError http_status_error(int status) {
  const auto reason = net::http_reason_phrase(status);
  return DehuError::connection("HTTP " + std::to_string(status) + " " +
                               std::string(reason ? *reason : "<unknown status code>"));
}

}  // namespace

std::expected<SoapReply, DehuError> soap_post(const DehuConfig& config, std::string_view endpoint,
                                              std::string_view soap_action, std::string_view envelope,
                                              bool multipart_as_bytes) {
  net::HttpOptions options;
  options.header_timeout = config.timeout;
  options.body_timeout = config.timeout;
  options.total_timeout = config.timeout * 2;
  options.user_agent = config.user_agent;
  options.ca_file = config.ca_file;
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.headers = {{"content-type", "text/xml; charset=utf-8"},
                     {"soapaction", "\"" + std::string(soap_action) + "\""}};
  request.body = envelope;

  // The body goes straight into the memory it is kept in, sized once.
  SoapReply reply;
  // Set before each throw of ReplyTooLarge, so that after http_send a refusal can be told from an
  // ordinary connection failure.
  bool refused = false;
  net::HttpWatch watch;
  watch.on_head = [&](const net::HttpResponse& head) {
    const std::uint64_t expected = announced_length(head);
    if (expected > kSoapReplyMaxBytes) {
      // Announced too large: nothing of it is read.
      refused = true;
      throw ReplyTooLarge{};
    }
    const auto ct = head.header("Content-Type");
    // This choice fixes where on_data stores the body, so it has to be made before the first piece
    // arrives.
    if (multipart_as_bytes && ct && content_type_printable(*ct) && mime_is_multipart(*ct))
      reply.multipart_body.emplace();
    try {
      if (reply.multipart_body)
        reply.multipart_body->reserve(expected);
      else
        reply.body.reserve(expected);
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): only a hint, the body grows as it arrives
    }
  };
  std::uint64_t received = 0;
  watch.on_data = [&](std::string_view piece) {
    // Counted before it is stored, so the kept body never passes the limit: a total of exactly
    // 134217728 bytes is accepted, one more is refused.
    received += piece.size();
    if (received > kSoapReplyMaxBytes) {
      // Longer than announced, or announced by no length: the rest stays unread.
      refused = true;
      throw ReplyTooLarge{};
    }
    if (reply.multipart_body) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
      reply.multipart_body->insert(reply.multipart_body->end(), bytes, bytes + piece.size());
    } else {
      reply.body.append(piece);
    }
  };
  auto response = net::http_send(options, request, watch);
  // Tested before the response, as the generic connection text would otherwise hide the reason for
  // the refusal.
  if (refused) return std::unexpected(too_large());
  if (!response) return std::unexpected(DehuError::connection(response.error().display()));

  if (auto ct = response->header("Content-Type"); ct && content_type_printable(*ct)) reply.content_type = *ct;
  const int status = response->status;
  reply.status = status;

  const std::string_view body =
      reply.multipart_body ? util::as_text(*reply.multipart_body) : std::string_view(reply.body);
  // What counts as a reply: a body whose first character after white space is "<", whatever the
  // status; then a multipart one, whatever the status; then anything with a 2xx status. An empty
  // body with 200 is therefore returned, while plain text with 503 becomes the HTTP error.
  const auto first = std::find_if_not(body.begin(), body.end(), reply_space);
  if (first != body.end() && *first == '<') return reply;
  if (reply.content_type.starts_with("multipart/")) return reply;
  if (http_success(status)) return reply;
  return std::unexpected(http_status_error(status));
}

// Looks for a Fault before the reply element, so a fault is reported as such and not as a missing
// element. The node returned is a handle into `document` and is usable only while that document
// lives.
std::expected<pugi::xml_node, DehuError> soap_fault_parse(const XmlDocument& document, std::string_view reply_name) {
  const pugi::xml_node body = xml_find_descendant(document.root(), "Body");
  if (!body) return std::unexpected(DehuError::unrecognised("sin cuerpo SOAP"));
  if (const pugi::xml_node fault = xml_find_descendant(body, "Fault")) {
    auto part = [&fault](std::string_view name) {
      const pugi::xml_node e = xml_find_descendant(fault, name);
      const auto t = e ? xml_first_text(e) : std::nullopt;
      return t ? *t : std::string();
    };
    // Either part may be missing; the trim then removes the joining space, so a lone faultstring
    // "x" gives "x" and not " x".
    const std::string joined = part("faultcode") + " " + part("faultstring");
    return std::unexpected(DehuError::fault(std::string(util::trim_white_space(joined))));
  }
  const pugi::xml_node reply = xml_find_descendant(body, reply_name);
  if (!reply) return std::unexpected(DehuError::unrecognised("sin " + std::string(reply_name)));
  const auto codigo = xml_descendant_text(reply, "codigoRespuesta");
  // The code is compared as text: "0" is not "000". A reply without the element is rejected with
  // an empty code.
  if (codigo && *codigo == "000") return reply;
  return std::unexpected(
      DehuError::rejected(codigo.value_or(""), xml_descendant_text(reply, "descripcionRespuesta").value_or("")));
}

std::optional<std::int64_t> dehu_date_parse(std::string_view text) {
  const std::string_view t = util::trim_white_space(text);
  if (t.empty() || t.size() < 10) return std::nullopt;
  std::string s(t);
  // A zone letter may be written in either case; only a text without any zone gets "Z".
  if (!t.ends_with('Z') && !t.ends_with('z')) {
    // A UTF-8 continuation byte here means that position 10 falls inside a character, so the first
    // 10 bytes cannot be a plain date.
    if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) return std::nullopt;
    const std::string_view rest = t.substr(10);
    // The search starts after the date, whose own hyphens would look like an offset.
    // "2024-05-02T10:00:00" gets a "Z"; "2024-05-02T10:00:00+02:00" stays as it is.
    if (rest.find('+') == std::string_view::npos && rest.find('-') == std::string_view::npos) s += 'Z';
  }
  return util::rfc3339_parse(s);
}

bool dehu_code_tries_next_certificate(const DehuError& error) {
  const auto code = error.service_code();
  return code && (*code == "4101" || *code == "4102" || *code == "4103");
}

std::expected<SoapResponse, DehuError> soap_exchange(const DehuClient& client, DehuOperation op,
                                                     std::string_view operation_xml, const SignerCert& cert) {
  const OperationInfo& info = operation_info(op);
  // The DER bytes travel inside the envelope, while the fingerprint tells the signer which key to
  // use; both must belong to the same certificate.
  auto envelope = soap_sign_envelope(client.signer, cert.der, cert.fingerprint, operation_xml);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto reply = soap_post(client.config, operation_endpoint(client.config, op), operation_soap_action(client.config, op),
                         *envelope, info.multipart_reply);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // With an error status only a SOAP envelope (a fault) is the service's
  // answer; any other body (a proxy's or a server's HTML page) is the HTTP
  // failure that the status names.
  const bool error_status = !http_success(reply->status);
  const int status = reply->status;
  SoapMessage message;
  if (info.multipart_reply) {
    // The bytes are there only if the reply's Content-Type was multipart; otherwise the body was
    // kept as a string and the splitter gets that one.
    auto split = reply->multipart_body ? mime_multipart_parse(reply->content_type, std::move(*reply->multipart_body))
                                       : mime_multipart_parse(reply->content_type, std::move(reply->body));
    if (!split) return std::unexpected(error_status ? http_status_error(status) : std::move(split.error()));
    message = std::move(*split);
  } else {
    // Invalid UTF-8 is converted rather than refused, so the parser below gets valid text; a valid
    // body is moved without a copy.
    message.xml = util::utf8_valid(reply->body) ? std::move(reply->body) : util::utf8_lossy(reply->body);
  }
  auto document = xml_parse_reply(std::move(message.xml));
  if (!document) return std::unexpected(error_status ? http_status_error(status) : std::move(document.error()));
  // A well-formed XHTML error page parses without trouble, so the root's name is checked too. An
  // Envelope goes on to be judged by its content, even with status 500.
  if (error_status && xml_local_name(document->root().name()) != "Envelope")
    return std::unexpected(http_status_error(status));
  auto element = soap_fault_parse(*document, info.reply_element);
  if (!element) return std::unexpected(std::move(element.error()));
  // The reply node points into the document's tree, which is why both are handed over together.
  return SoapResponse{std::move(*document), *element, std::move(message.parts)};
}

std::expected<SoapResponse, DehuError> soap_exchange(const DehuClient& client, DehuOperation op,
                                                     const std::vector<std::pair<std::string, std::string>>& children,
                                                     const SignerCert& cert) {
  return soap_exchange(
      client, op, soap_operation_xml(operation_info(op).name, operation_namespace(client.config, op), children), cert);
}

}  // namespace vq::dehu
