/*
 * Builds the signed SOAP envelope as text, by joining strings instead of using an XML library.
 * soap_sign_envelope takes the time and fresh ids, and soap_envelope_build then makes the Body and
 * the Timestamp, digests them, puts the digests into SignedInfo and has that signed. The digests
 * are taken over the very strings that are later inserted, so each fragment is written directly in
 * exclusive canonical form. A change to a fragment's spacing, attribute order or namespace
 * declarations can make the service's signature check fail.
 */
#include "dehu/soap_request.hpp"

#include <openssl/evp.h>

#include "util/clock.hpp"
#include "util/datetime.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

// Replaces one character by a text over the whole input.
std::string replace_all(std::string_view text, char ch, std::string_view by) {
  // A single pass that does not look again at the inserted text, so replacing "&" by "&amp;" ends
  // and escapes each "&" once.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ch)
      out.append(by);
    else
      out.push_back(c);
  }
  return out;
}

// Empty elements are written with a start and an end tag, because canonical XML has no "<a/>"
// form. The elements carry no xmlns: they take the default namespace that SignedInfo declares.
std::string reference_xml(std::string_view id, std::string_view digest) {
  std::string s;
  s.reserve(400);
  s += "<Reference URI=\"#";
  s += xml_attr_escape(id);
  s += "\"><Transforms><Transform Algorithm=\"";
  s += kExcC14n;
  s += "\"></Transform></Transforms><DigestMethod Algorithm=\"";
  s += kDigestSha512;
  s += "\"></DigestMethod><DigestValue>";
  s += digest;
  s += "</DigestValue></Reference>";
  return s;
}

}  // namespace

std::string xml_text_escape(std::string_view text) {
  // "&" must go first: if "<" were replaced before it, "a<b" would become "a&lt;b" and then
  // "a&amp;lt;b". A carriage return is written as a reference because an XML parser turns a raw
  // one into a line feed, and the digest would no longer match.
  std::string s = replace_all(text, '&', "&amp;");
  s = replace_all(s, '<', "&lt;");
  s = replace_all(s, '>', "&gt;");
  return replace_all(s, '\r', "&#xD;");
}

std::string xml_attr_escape(std::string_view text) {
  std::string s = replace_all(text, '&', "&amp;");
  s = replace_all(s, '<', "&lt;");
  s = replace_all(s, '>', "&gt;");
  // Needed here because the values are placed between double quotes.
  s = replace_all(s, '"', "&quot;");
  return replace_all(s, '\r', "&#xD;");
}

std::string utc_time_text(std::int64_t t) {
  // Keeps the year within -9999 to 9999: 253402300800 is the first second of the year 10000.
  // Outside the range the text is empty.
  if (t < -377'705'116'800LL || t >= 253'402'300'800LL) return {};
  return util::rfc3339_utc_text(t);
}

// An empty value leaves the element out altogether. The value is escaped but the name is not, and
// the ns0 prefix is declared only by the enclosing element of soap_operation_xml.
std::string soap_child_xml(std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  std::string s;
  s.reserve(2 * name.size() + value.size() + 16);
  s += "<ns0:";
  s += name;
  s += '>';
  s += xml_text_escape(value);
  s += "</ns0:";
  s += name;
  s += '>';
  return s;
}

std::string soap_operation_xml(std::string_view operation, std::string_view ns,
                               const std::vector<OperationChild>& children) {
  std::string s = "<ns0:";
  s += operation;
  s += " xmlns:ns0=\"";
  s += ns;
  s += "\">";
  // The children keep the order of the vector.
  for (const auto& [name, value] : children) s += soap_child_xml(name, value);
  s += "</ns0:";
  s += operation;
  s += '>';
  return s;
}

SignedRequestParts soap_ids_from(std::span<const std::uint8_t> certificate, std::string_view operation,
                                 std::int64_t created, const std::array<std::uint8_t, 24>& random) {
  // 24 bytes give 48 hexadecimal digits, 16 for each id. The letters in front are needed because
  // an XML id may not begin with a digit, and they also keep the three ids apart.
  const std::string hex = util::hex_lower(std::span<const std::uint8_t>(random));
  SignedRequestParts p;
  p.certificate.assign(certificate.begin(), certificate.end());
  p.operation = std::string(operation);
  p.body_id = "id-b" + hex.substr(0, 16);
  p.timestamp_id = "id-t" + hex.substr(16, 16);
  p.token_id = "id-x" + hex.substr(32, 16);
  p.created = created;
  return p;
}

SignedRequestParts soap_ids_new(std::span<const std::uint8_t> certificate, std::string_view operation,
                                std::int64_t created) {
  std::array<std::uint8_t, 24> random{};
  util::random_fill(random);
  return soap_ids_from(certificate, operation, created, random);
}

// Declares the wsu prefix on the element itself, as its canonical form does when it is digested
// apart from the envelope.
std::string wsu_timestamp_xml(const SignedRequestParts& parts) {
  std::string s = "<wsu:Timestamp xmlns:wsu=\"";
  s += kNsWsu;
  s += "\" wsu:Id=\"";
  s += xml_attr_escape(parts.timestamp_id);
  s += "\"><wsu:Created>";
  s += utc_time_text(parts.created);
  s += "</wsu:Created><wsu:Expires>";
  s += utc_time_text(parts.created + kTimestampWindowSeconds);
  s += "</wsu:Expires></wsu:Timestamp>";
  return s;
}

// Repeats the soap-env declaration that the Envelope already has, since the Body is digested on
// its own. The operation goes in unescaped, so it must already be well-formed canonical XML.
std::string soap_body_xml(const SignedRequestParts& parts) {
  std::string s;
  s.reserve(parts.operation.size() + 256);
  s += "<soap-env:Body xmlns:soap-env=\"";
  s += kNsSoapEnvelope;
  s += "\" xmlns:wsu=\"";
  s += kNsWsu;
  s += "\" wsu:Id=\"";
  s += xml_attr_escape(parts.body_id);
  s += "\">";
  s += parts.operation;
  s += "</soap-env:Body>";
  return s;
}

// Carries its own xmlns although the enclosing Signature declares the same one: the signer gets
// this string alone, and it must equal the canonical form that the receiver computes.
std::string signed_info_xml(const SignedRequestParts& parts, std::string_view body_digest,
                            std::string_view timestamp_digest) {
  std::string s = "<SignedInfo xmlns=\"";
  s += kNsDsig;
  s += "\"><CanonicalizationMethod Algorithm=\"";
  s += kExcC14n;
  s += "\"></CanonicalizationMethod><SignatureMethod Algorithm=\"";
  s += kSignatureRsaSha512;
  s += "\"></SignatureMethod>";
  s += reference_xml(parts.body_id, body_digest);
  s += reference_xml(parts.timestamp_id, timestamp_digest);
  s += "</SignedInfo>";
  return s;
}

std::string sha512_base64(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The 64 bytes of a SHA-512 digest become 88 Base64 characters.
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr) != 1 || len != 64) {
    util::fault("SHA-512 digest failed");
  }
  return util::base64_encode(std::span<const std::uint8_t>(md, len));
}

std::expected<std::string, DehuError> soap_envelope_build(const RequestSigner& signer, std::string_view fingerprint,
                                                          const SignedRequestParts& parts) {
  const std::string body = soap_body_xml(parts);
  const std::string timestamp = wsu_timestamp_xml(parts);
  const std::string signed_info = signed_info_xml(parts, sha512_base64(body), sha512_base64(timestamp));
  if (!signer) return std::unexpected(DehuError::signing("no hay ningún almacén de certificados para firmar"));
  std::expected<util::Bytes, std::string> signature;
  try {
    // The signer gets the whole SignedInfo text, not a digest of it, and the fingerprint in
    // capitals ("ab12" as "AB12"). A std::exception it throws becomes a signing error like one it
    // returns.
    signature = signer(util::ascii_uppercase(fingerprint), util::as_bytes(signed_info));
  } catch (const std::exception& e) {
    signature = std::unexpected(std::string(e.what()));
  }
  if (!signature) return std::unexpected(DehuError::signing(std::move(signature.error())));
  // Escaped once and used twice, as the reference's URI and the token's wsu:Id must name the same
  // id.
  const std::string token_id = xml_attr_escape(parts.token_id);

  std::string e;
  // Base64 turns 3 bytes into 4 characters, so twice the certificate's size is more than enough
  // for it.
  e.reserve(body.size() + signed_info.size() + timestamp.size() + 2 * parts.certificate.size() + 1200);
  e += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap-env:Envelope xmlns:soap-env=\"";
  e += kNsSoapEnvelope;
  e += "\"><soap-env:Header><wsse:Security xmlns:wsse=\"";
  e += kNsWsse;
  e += "\"><Signature xmlns=\"";
  e += kNsDsig;
  e += "\">";
  // Inserted exactly as signed; the same holds for the timestamp and the body below, which must
  // match their digests.
  e += signed_info;
  e += "<SignatureValue>";
  e += util::base64_encode(std::span<const std::uint8_t>(*signature));
  e += "</SignatureValue><KeyInfo><wsse:SecurityTokenReference><wsse:Reference ValueType=\"";
  e += kTokenValueType;
  e += "\" URI=\"#";
  e += token_id;
  e += "\"></wsse:Reference></wsse:SecurityTokenReference></KeyInfo></Signature><wsse:BinarySecurityToken "
       "xmlns:wsu=\"";
  e += kNsWsu;
  e += "\" ValueType=\"";
  e += kTokenValueType;
  e += "\" EncodingType=\"";
  e += kTokenEncodingType;
  e += "\" wsu:Id=\"";
  e += token_id;
  e += "\">";
  e += util::base64_encode(std::span<const std::uint8_t>(parts.certificate));
  e += "</wsse:BinarySecurityToken>";
  e += timestamp;
  e += "</wsse:Security></soap-env:Header>";
  e += body;
  e += "</soap-env:Envelope>";
  return e;
}

std::expected<std::string, DehuError> soap_sign_envelope(const RequestSigner& signer,
                                                         std::span<const std::uint8_t> certificate,
                                                         std::string_view fingerprint, std::string_view operation) {
  // The time is read for each envelope, so a further attempt with another certificate gets a new
  // validity window and new ids.
  const std::int64_t created = util::system_time_unix_seconds();
  const SignedRequestParts parts = soap_ids_new(certificate, operation, created);
  return soap_envelope_build(signer, fingerprint, parts);
}

}  // namespace vq::dehu
