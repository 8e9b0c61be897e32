// The signed SOAP 1.1 request: fixed text templates whose output already is
// its exclusive canonical form, so that the SHA-512 digests and the RSA
// signature are taken over exactly the texts that are sent.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dehu/config.hpp"
#include "dehu/error.hpp"
#include "util/bytes.hpp"

namespace vq::dehu {

inline constexpr std::string_view kNsSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kNsWsse =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kNsWsu =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr std::string_view kNsDsig = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kTokenValueType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
inline constexpr std::string_view kTokenEncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
inline constexpr std::string_view kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view kDigestSha512 = "http://www.w3.org/2001/04/xmlenc#sha512";
inline constexpr std::string_view kSignatureRsaSha512 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";

// Validity of a request at the service, from its creation time.
inline constexpr std::int64_t kTimestampWindowSeconds = 300;

// One child of an operation element: a fixed element name and a value; an
// empty value leaves the child out.
using OperationChild = std::pair<std::string, std::string>;

// What one request is built from; drawn once per request.
struct SignedRequestParts {
  util::Bytes certificate;   // DER of the signing certificate
  std::string operation;     // the operation element text
  std::string body_id;       // "id-b" + 16 hexadecimal digits
  std::string timestamp_id;  // "id-t" + 16
  std::string token_id;      // "id-x" + 16
  std::int64_t created = 0;  // Unix seconds
};

// Element text: & < > and carriage return.
std::string xml_text_escape(std::string_view text);
// Attribute value: & < > " and carriage return.
std::string xml_attr_escape(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; empty outside the years -9999 to 9999.
std::string utc_time_text(std::int64_t unix_seconds);

// <ns0:Name xmlns:ns0="namespace"><ns0:child>value</ns0:child>...</ns0:Name>
std::string soap_operation_xml(std::string_view operation, std::string_view ns,
                               const std::vector<OperationChild>& children);
// <ns0:name>escaped value</ns0:name>, or nothing for an empty value: the
// child template, for workflows that nest elements.
std::string soap_child_xml(std::string_view name, std::string_view value);

// Fresh identifiers from 24 bytes of the system's cryptographic generator.
SignedRequestParts soap_ids_new(std::span<const std::uint8_t> certificate, std::string_view operation,
                                std::int64_t created);
// The same from given random bytes.
SignedRequestParts soap_ids_from(std::span<const std::uint8_t> certificate, std::string_view operation,
                                 std::int64_t created, const std::array<std::uint8_t, 24>& random);

std::string wsu_timestamp_xml(const SignedRequestParts& parts);
std::string soap_body_xml(const SignedRequestParts& parts);
std::string signed_info_xml(const SignedRequestParts& parts, std::string_view body_digest,
                            std::string_view timestamp_digest);
// Standard Base64 of the SHA-512 of the text (88 characters).
std::string sha512_base64(std::string_view text);

// The whole envelope for these parts, signed through the signer with the
// private key of the certificate `fingerprint` names (any case).
std::expected<std::string, DehuError> soap_envelope_build(const RequestSigner& signer, std::string_view fingerprint,
                                                          const SignedRequestParts& parts);

// Reads the clock once, draws fresh identifiers and builds the signed envelope.
// Every failure is `Signing` with the certificate store's text.
std::expected<std::string, DehuError> soap_sign_envelope(const RequestSigner& signer,
                                                         std::span<const std::uint8_t> certificate,
                                                         std::string_view fingerprint, std::string_view operation);

}  // namespace vq::dehu
