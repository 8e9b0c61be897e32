// One exchange with the DEHú web service: posting a signed envelope over
// HTTPS, deciding whether what came back is a reply, and checking the reply
// for a fault, its reply element and its result code.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "dehu/mime.hpp"
#include "dehu/xml_read.hpp"
#include "util/bytes.hpp"
#include "util/static_text.hpp"

namespace vq::dehu {

// The largest reply body the client reads. The largest real reply carries one
// document of at most 12 MiB, inline as Base64 (16 MiB) or as a MIME part
// beside its XML; 128 MiB is well above it, and above the 64 MiB document the
// downloads are measured with, even as Base64 (86 MiB). A longer reply is
// refused as soon as its announced length or its received bytes pass the
// limit; the rest is not read.
inline constexpr std::uint64_t kSoapReplyMaxBytes = std::uint64_t{128} << 20;
inline constexpr std::string_view kSoapReplyTooLargeText = util::static_text<[] {
  return util::TextBuilder{} << "la respuesta ocupa más de " << kSoapReplyMaxBytes / util::kMiB
                             << " MiB, mucho más que cualquier respuesta real de DEHú; no se ha leído";
}>;

// An accepted HTTP reply of the service.
struct SoapReply {
  int status = 0;
  std::string content_type;  // empty when absent or holding other than tab and visible ASCII
  std::string body;          // all of it (bytes), unless it is in `multipart_body`
  // The whole body of a multipart reply when soap_post was asked to keep
  // such a body as bytes (mime_multipart_parse then splits it in place).
  std::optional<util::Bytes> multipart_body;
};

// Posts the envelope with a fresh HTTP client; every failure of the HTTP layer
// and every status that is not a reply is `Connection`. The body is stored as
// it arrives, in memory sized once from the reply's Content-Length; a body
// over kSoapReplyMaxBytes is refused unread. The whole exchange ends within
// twice the configured time-out (the headers' phase and the body's), however
// its time is spread over redirects and slow pieces.
std::expected<SoapReply, DehuError> soap_post(const DehuConfig& config, std::string_view endpoint,
                                              std::string_view soap_action, std::string_view envelope,
                                              bool multipart_as_bytes = false);

// The reply element named `reply_name` inside the SOAP Body, when the reply is
// no fault and its codigoRespuesta is "000".
std::expected<pugi::xml_node, DehuError> soap_fault_parse(const XmlDocument& document, std::string_view reply_name);

// Unix seconds of a date-time text of the service; a text without a zone is UTC.
std::optional<std::int64_t> dehu_date_parse(std::string_view text);

// A checked reply: the document, its reply element and, for a multipart reply,
// its parts for the attachment readers.
struct SoapResponse {
  XmlDocument document;
  pugi::xml_node reply;
  std::vector<MimePart> parts;
};

// Signs the operation element with the certificate, posts it to the
// operation's endpoint with its SOAPAction, splits a multipart reply, parses
// it and checks it.
std::expected<SoapResponse, DehuError> soap_exchange(const DehuClient& client, DehuOperation op,
                                                     std::string_view operation_xml, const SignerCert& cert);

// The same, building the operation element from its children.
std::expected<SoapResponse, DehuError> soap_exchange(const DehuClient& client, DehuOperation op,
                                                     const std::vector<std::pair<std::string, std::string>>& children,
                                                     const SignerCert& cert);

// Codes that move a holder's query on to the next signing certificate.
bool dehu_code_tries_next_certificate(const DehuError& error);

// The certificate fallback rule: runs the attempt with each certificate in
// turn while it fails with the service's code 4101, 4102 or 4103
// (DehuError::service_code) and another certificate is left. No certificate at all is
// `UnrecognisedResponse` "sin certificados". On success `via` says which
// certificate answered.
template <class T>
struct Answered {
  T value;
  std::size_t via = 0;  // index into the certificates
};

template <class T>
std::expected<Answered<T>, DehuError> dehu_with_certificates(
    std::span<const SignerCert> certs, const std::function<std::expected<T, DehuError>(const SignerCert&)>& attempt) {
  if (certs.empty()) return std::unexpected(DehuError::unrecognised("sin certificados"));
  for (std::size_t i = 0;; ++i) {
    auto r = attempt(certs[i]);
    if (r) return Answered<T>{std::move(*r), i};
    if (i + 1 >= certs.size() || !dehu_code_tries_next_certificate(r.error()))
      return std::unexpected(std::move(r.error()));
  }
}

}  // namespace vq::dehu
