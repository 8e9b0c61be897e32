// Reading X.509 certificates: the holder's name as a user reads it, the
// Spanish tax numbers, the kind of certificate, the issuing provider, the
// serial number, validity and whether the key may sign; and the certificate
// fingerprint under which the whole system keys a certificate. The DER walk
// is in x509/der.hpp, the tax-number rules in x509/tax_id.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "x509/tax_id.hpp"  // the tax-number rules the parse applies

namespace vq::x509 {

enum class CertKind : std::uint8_t {
  PersonaFisica = 0,
  Representante = 1,
  SelloEmpresa = 2,
  DnieAutenticacion = 3,
  DnieFirma = 4,
  Ca = 5,
  Otro = 6,
};

enum class CertProvider : std::uint8_t {
  Fnmt = 0,
  Camerfirma = 1,
  Dnie = 2,
  Accv = 3,
  Izenpe = 4,
  Otro = 5,
};

std::string_view cert_kind_name(CertKind kind);
std::string_view cert_provider_name(CertProvider provider);
// Exact, case-sensitive match of the serialized name.
std::optional<CertKind> cert_kind_from_name(std::string_view name);
std::optional<CertProvider> cert_provider_from_name(std::string_view name);

struct CertInfo {
  std::string fingerprint;
  std::string holder;
  std::optional<std::string> given_name;
  std::optional<std::string> surname;
  std::optional<std::string> nif;
  std::optional<std::string> organization;
  std::optional<std::string> organization_id;
  CertKind kind = CertKind::Otro;
  CertProvider provider = CertProvider::Otro;
  std::string issuer_cn;
  std::string serial;
  std::string not_before;
  std::string not_after;
  std::int64_t not_after_ts = 0;
  bool can_sign = false;

  bool operator==(const CertInfo&) const = default;
};

// One attribute of a distinguished name as encoded: its object identifier in
// dotted form, the universal tag number of its value and the value's content
// octets.
struct NameAttribute {
  std::string oid;
  int tag = 0;
  std::string value;
};
// A distinguished name: relative distinguished names in encoded order, each a
// list of attributes in encoded order.
struct DistinguishedName {
  std::vector<std::vector<NameAttribute>> rdns;
};

inline constexpr std::string_view kOidCommonName = "2.5.4.3";
inline constexpr std::string_view kOidSurname = "2.5.4.4";
inline constexpr std::string_view kOidSerialNumber = "2.5.4.5";
inline constexpr std::string_view kOidOrganization = "2.5.4.10";
inline constexpr std::string_view kOidOrganizationalUnit = "2.5.4.11";
inline constexpr std::string_view kOidGivenName = "2.5.4.42";
inline constexpr std::string_view kOidOrganizationIdentifier = "2.5.4.97";

// Parses DER bytes into the certificate's facts. The error text is the
// decoder's description: "Parsing requires more data", "Parsing requires {n}
// bytes/chars", or "Parsing Error: {fault}". Pure: no shared state.
std::expected<CertInfo, std::string> parse_certificate(std::span<const std::uint8_t> der);

// SHA-256 of the bytes as 64 upper-case hexadecimal digits.
std::string cert_fingerprint(std::span<const std::uint8_t> der);
// Two upper-case hexadecimal digits.
std::string hex_byte_upper(std::uint8_t byte);

// The text of the first attribute with that identifier, white space removed at
// both ends (present even when empty). UTF8String, NumericString,
// PrintableString and IA5String values that are valid UTF-8 are taken as they
// are; any other value is read as UTF-8 with U+FFFD for invalid sequences.
std::optional<std::string> cert_attr_text(const DistinguishedName& name, std::string_view oid);

// The pieces of the text between separators (blank, "-", ":" and every other
// Unicode white space), last piece first; adjacent separators yield an empty
// piece.
std::vector<std::string_view> cert_name_tokens_rev(std::string_view text);

// The holder's name for display from a subject common name: the text before
// " (", without a trailing " - {NIF}" and without a leading "{NIF} ", white
// space removed at both ends.
std::string holder_from_cn(std::string_view cn);

// The display name by the simple-display rule: the subject's first
// commonName, else organizationalUnitName, else organizationName, else
// emailAddress; else the first e-mail address, then the first DNS name, of
// the subject alternative names; else the subject's first attribute; else "".
// String types are converted to UTF-8 (BMPString as UTF-16, ...); "" when the
// bytes are no certificate.
std::string cert_simple_display_name(std::span<const std::uint8_t> der);

// Unicode default upper-casing (full case mapping) of UTF-8 text.
std::string unicode_uppercase(std::string_view text);

// RFC 3339 text in UTC without fraction, e.g. "2030-12-31T23:59:59Z".
std::string rfc3339_utc(std::int64_t unix_seconds);

// JSON: the members "kind" and "provider" of an object being written, the
// whole CertInfo object (fifteen keys, null for absent values), and readers
// that accept the serialized name or {"name": null}.
void cert_kind_json(json::Json& object, CertKind kind);
void cert_provider_json(json::Json& object, CertProvider provider);
json::Json cert_info_json(const CertInfo& info);
json::Read<CertKind> cert_kind_read(const json::Json& value);
json::Read<CertProvider> cert_provider_read(const json::Json& value);

}  // namespace vq::x509

namespace vq::json {
template <>
struct JsonRead<x509::CertKind> {
  static Read<x509::CertKind> read(const Json& v) { return x509::cert_kind_read(v); }
};
template <>
struct JsonRead<x509::CertProvider> {
  static Read<x509::CertProvider> read(const Json& v) { return x509::cert_provider_read(v); }
};
}  // namespace vq::json
