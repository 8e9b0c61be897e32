/*
 * Reads a DER certificate into the facts the program shows and sorts by: holder, tax numbers,
 * provider, kind, validity, serial and fingerprint. parse_certificate checks the outer structure,
 * decodes with the templates below, then reads subject, issuer and extensions into one CertInfo,
 * from which the kind and lastly the holder are worked out. Those steps build on each other, so
 * their order matters. A second path, cert_simple_display_name, decodes the same way but only
 * looks for a name to show. Both use OpenSSL's error queue, which is cleared on their failure
 * paths so that old errors do not colour a later call.
 */
#include "x509/certificate.hpp"

#include <glib.h>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "util/bytes.hpp"
#include "util/datetime.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"
#include "x509/der.hpp"
#include "x509/openssl_init.hpp"
#include "x509/tax_id.hpp"

// The certificate structure as OpenSSL's ASN.1 templates read it, with the
// public key kept as an undecoded SEQUENCE: OpenSSL 3 decodes the key of a
// full X509 through its provider machinery, which costs far more than
// everything else that is read here, and the key is not needed. The member
// names are what OpenSSL's decoding errors name ("Field=serialNumber").
extern "C" {
// The templates below fill these members by offset and free them by type, so a member and its
// template line must change together. The optional ones (version, issuerUID, subjectUID,
// extensions) are null when the certificate lacks them; the others are set after a successful
// decode.
struct VqTbsCertificate {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  ASN1_STRING* key;
  ASN1_BIT_STRING* issuerUID;
  ASN1_BIT_STRING* subjectUID;
  STACK_OF(X509_EXTENSION) * extensions;
};
struct VqCertificate {
  VqTbsCertificate* cert_info;
  X509_ALGOR* sig_alg;
  ASN1_BIT_STRING* signature;
};
}

// clang-format off
ASN1_SEQUENCE(VqTbsCertificate) = {
    ASN1_EXP_OPT(VqTbsCertificate, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(VqTbsCertificate, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(VqTbsCertificate, signature, X509_ALGOR),
    ASN1_SIMPLE(VqTbsCertificate, issuer, X509_NAME),
    ASN1_SIMPLE(VqTbsCertificate, validity, X509_VAL),
    ASN1_SIMPLE(VqTbsCertificate, subject, X509_NAME),
    ASN1_SIMPLE(VqTbsCertificate, key, ASN1_SEQUENCE),
    ASN1_IMP_OPT(VqTbsCertificate, issuerUID, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(VqTbsCertificate, subjectUID, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(VqTbsCertificate, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(VqTbsCertificate);

// Must follow the template of VqTbsCertificate, whose item it refers to.
ASN1_SEQUENCE(VqCertificate) = {
    ASN1_SIMPLE(VqCertificate, cert_info, VqTbsCertificate),
    ASN1_SIMPLE(VqCertificate, sig_alg, X509_ALGOR),
    ASN1_SIMPLE(VqCertificate, signature, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(VqCertificate);
// clang-format on

namespace vq::x509 {

namespace {

// ASN1_item_free walks the template and frees the nested members as well; a plain delete would
// not.
struct CertFree {
  void operator()(VqCertificate* c) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(VqCertificate));
  }
};
using CertPtr = std::unique_ptr<VqCertificate, CertFree>;

CertPtr decode(std::span<const std::uint8_t> der) {
  // A copy of the pointer, because d2i moves it past what it has read. On failure the result is
  // null and the reasons stay in OpenSSL's error queue for the caller to read or clear.
  const unsigned char* p = der.data();
  return CertPtr(reinterpret_cast<VqCertificate*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(VqCertificate))));
}

// ---- decoder faults ----------------------------------------------------

// Names the part of the certificate that OpenSSL's decoder refused, from the
// "Field=..." details of its error queue; clears the queue.
std::string decoder_fault() {
  std::string specific;
  bool in_tbs = false;
  const char* data = nullptr;
  int flags = 0;
  // Errors come out oldest first, and the innermost field was queued first. A bad serial gives
  // "Field=serialNumber" and then "Field=cert_info": the first sets InvalidSerial, and the second
  // is skipped.
  while (ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags) != 0) {
    // Goes on instead of leaving the loop once the part is known, so that the queue is drained to
    // its end.
    if (!(flags & ERR_TXT_STRING) || data == nullptr || !specific.empty()) continue;
    const std::string_view d(data);
    auto field = [&](std::string_view f) {
      // The comma closes the name, so that "key" does not match a longer field name that begins
      // with it.
      const std::string key = "Field=" + std::string(f) + ",";
      return d.find(key) != std::string_view::npos;
    };
    if (field("version"))
      specific = "InvalidVersion";
    else if (field("serialNumber"))
      specific = "InvalidSerial";
    else if (field("issuer") || field("subject"))
      specific = "InvalidX509Name";
    else if (field("validity") || field("notBefore") || field("notAfter"))
      specific = "InvalidDate";
    else if (field("extensions"))
      specific = "InvalidExtensions";
    else if (field("key") || field("public_key"))
      specific = "InvalidSPKI";
    else if (field("cert_info"))
      in_tbs = true;
  }
  if (!specific.empty()) return specific;
  // Reached when no listed field was named. A fault in the inner signature algorithm still passes
  // through cert_info and gives InvalidTbsCertificate; one in the outer algorithm or signature
  // gives InvalidCertificate.
  return in_tbs ? "InvalidTbsCertificate" : "InvalidCertificate";
}

// ---- names -------------------------------------------------------------

DistinguishedName read_name(const X509_NAME* name) {
  // OpenSSL keeps a name as a flat list in which each entry carries the number of its set.
  // Neighbours with the same number are put back into one RDN: sets 0, 1, 1, 2 become three RDNs
  // of one, two and one attributes.
  DistinguishedName out;
  const int n = X509_NAME_entry_count(name);
  int current_set = -1;
  char oid[128];
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (out.rdns.empty() || set != current_set) {
      out.rdns.emplace_back();
      current_set = set;
    }
    NameAttribute a;
    // The last argument asks for the dotted number even when OpenSSL knows a name for the object.
    // The result is the full length needed, so an identifier that does not fit the buffer is left
    // empty rather than stored cut off.
    const int len = OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
    if (len > 0 && static_cast<std::size_t>(len) < sizeof oid) a.oid.assign(oid, static_cast<std::size_t>(len));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    a.tag = ASN1_STRING_type(v);
    // The bytes are taken with their length and without conversion, so a zero byte inside the
    // value is kept.
    a.value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                   static_cast<std::size_t>(ASN1_STRING_length(v)));
    out.rdns.back().push_back(std::move(a));
  }
  return out;
}

std::optional<std::int64_t> asn1_time_unix(const ASN1_TIME* t) {
  // Needed because ASN1_TIME_to_tm takes null to mean the current time, which would pass for a
  // real date.
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // tm counts years from 1900 and months from 0: March 2025 arrives as 125 and 2.
  const util::CivilDate date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                             static_cast<unsigned>(tm.tm_mday)};
  if (!util::civil_date_valid(date.year, date.month, date.day)) return std::nullopt;
  return util::unix_seconds_from_civil(date, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text after the last separator of the holder's name (or all of it).
std::string_view last_name_token(std::string_view text) {
  std::size_t pos = 0;
  std::size_t start = 0;
  while (pos < text.size()) {
    const char32_t cp = util::utf8_next(text, pos);
    // The start moves past each separator, so text that ends in one gives an empty result. "NOMBRE
    // APELLIDO - NIF:12345678Z" gives "12345678Z", since ':' separates too.
    if (cp == U' ' || cp == U'-' || cp == U':' || util::is_white_space(cp)) start = pos;
  }
  return text.substr(start);
}

}  // namespace

// Strips what surrounds the name in three steps: everything from the first " (", a tax number
// after the last " - ", and a tax number as the first word. If nif_from_text accepts the number,
// "NOMBRE APELLIDO - NIF:12345678Z" becomes "NOMBRE APELLIDO".
std::string holder_from_cn(std::string_view cn) {
  std::string_view t = cn;
  if (const auto p = t.find(" ("); p != std::string_view::npos) t = t.substr(0, p);
  if (const auto p = t.rfind(" - "); p != std::string_view::npos) {
    std::string_view tail = t.substr(p + 3);
    while (tail.starts_with("NIF:")) tail.remove_prefix(4);
    // Cut only when the tail reads as a NIF, so a name that itself contains " - " stays whole.
    if (nif_from_text(tail)) t = t.substr(0, p);
  }
  if (const auto p = t.find(' '); p != std::string_view::npos) {
    if (nif_from_text(t.substr(0, p))) t = t.substr(p + 1);
  }
  return std::string(util::trim_white_space(t));
}

std::string hex_byte_upper(std::uint8_t byte) { return util::hex_upper(std::span<const std::uint8_t>(&byte, 1)); }

// Hashes the bytes as given, not the decoded fields, so any changed byte gives another
// fingerprint. The text is 64 hexadecimal digits.
std::string cert_fingerprint(std::span<const std::uint8_t> der) { return util::hex_upper(util::sha256(der)); }

std::string unicode_uppercase(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return util::ascii_uppercase(text);
  // g_utf8_strup requires valid UTF-8, so broken text is repaired first. Pure ASCII has already
  // returned above, without the GLib allocation.
  const std::string valid = util::utf8_valid(text) ? std::string(text) : util::utf8_lossy(text);
  gchar* up = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(up);
  g_free(up);
  return out;
}

// The first attribute with this oid wins, in the order of the name. A present but blank value
// gives an empty string, not nullopt, so callers that fall back on absence do not fall back on it.
std::optional<std::string> cert_attr_text(const DistinguishedName& name, std::string_view oid) {
  for (const auto& rdn : name.rdns) {
    for (const auto& a : rdn) {
      if (a.oid != oid) continue;
      const bool text_tag = a.tag == 12 || a.tag == 18 || a.tag == 19 || a.tag == 22;
      if (text_tag && util::utf8_valid(a.value)) return std::string(util::trim_white_space(a.value));
      // Kept in a named variable because the trimmed view points into it until the returned string
      // has copied the text.
      const std::string lossy = util::utf8_lossy(a.value);
      return std::string(util::trim_white_space(lossy));
    }
  }
  return std::nullopt;
}

// The pieces are views into text, which must outlive them. Neighbouring separators leave empty
// pieces: "A - B" gives "B", "", "", "A". Empty text gives one empty piece.
std::vector<std::string_view> cert_name_tokens_rev(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::size_t start = 0;
  while (pos < text.size()) {
    // Remembers where the character begins, so that the separator itself stays out of the piece
    // before it.
    const std::size_t at = pos;
    const char32_t cp = util::utf8_next(text, pos);
    if (cp == U' ' || cp == U'-' || cp == U':' || util::is_white_space(cp)) {
      pieces.push_back(text.substr(start, at - start));
      start = pos;
    }
  }
  pieces.push_back(text.substr(start));
  return {pieces.rbegin(), pieces.rend()};
}

std::string rfc3339_utc(std::int64_t unix_seconds) { return util::rfc3339_utc_text(unix_seconds); }

namespace {

// ---- the steps of parse_certificate -------------------------------------

// The outer structure first, so that a cut-off certificate says how much is
// missing. None when it is a complete SEQUENCE.
std::optional<std::string> outer_fault(std::span<const std::uint8_t> der) {
  DerHeader outer;
  std::size_t missing = 0;
  switch (der_header(der, 0, outer, missing)) {
    case DerStatus::Incomplete:
      // Zero means that the number of missing bytes is not known, so none is named.
      if (missing == 0) return std::string("Parsing requires more data");
      return "Parsing requires " + std::to_string(missing) + " bytes/chars";
    case DerStatus::Invalid:
      return std::string("Parsing Error: InvalidCertificate");
    case DerStatus::Ok:
      break;
  }
  if (outer.tag != 0x30) return std::string("Parsing Error: InvalidCertificate");
  return std::nullopt;
}

// No version, or v1 to v3.
bool version_valid(const VqTbsCertificate& tbs) {
  if (!tbs.version) return true;
  // The encoded number is one less than the version: 0 is v1 and 2 is v3. A number too large for a
  // long comes back as -1 and is refused by the lower bound.
  const long v = ASN1_INTEGER_get(tbs.version);
  return v >= 0 && v <= 2;
}

// The subject's attributes that the rules read, and the tax numbers: the NIF
// from serialNumber, else from the last piece of the common name; the
// organisation's from organizationIdentifier, else from serialNumber. Returns
// the common name.
std::optional<std::string> read_subject(const DistinguishedName& subject, CertInfo& info) {
  const auto cn = cert_attr_text(subject, kOidCommonName);
  info.given_name = cert_attr_text(subject, kOidGivenName);
  info.surname = cert_attr_text(subject, kOidSurname);
  info.organization = cert_attr_text(subject, kOidOrganization);
  const auto serial_number = cert_attr_text(subject, kOidSerialNumber);
  const auto org_identifier = cert_attr_text(subject, kOidOrganizationIdentifier);

  if (serial_number) info.nif = nif_from_text(*serial_number);
  // Also tried when serialNumber is there but holds no NIF; the same goes for the organisation's
  // number below.
  if (!info.nif && cn) info.nif = nif_from_text(last_name_token(*cn));

  if (org_identifier) info.organization_id = org_id_from_text(*org_identifier);
  if (!info.organization_id && serial_number) info.organization_id = org_id_from_text(*serial_number);
  return cn;
}

// The provider, by the words of the issuer's common name, organisation and
// unit; and the issuer's name as shown: its common name, else its unit.
void read_issuer(const DistinguishedName& issuer, CertInfo& info) {
  const auto issuer_cn = cert_attr_text(issuer, kOidCommonName);
  const auto issuer_o = cert_attr_text(issuer, kOidOrganization);
  const auto issuer_ou = cert_attr_text(issuer, kOidOrganizationalUnit);
  std::string issuer_text;
  bool first_part = true;
  for (const auto* part : {&issuer_cn, &issuer_o, &issuer_ou}) {
    if (!*part) continue;
    // The space keeps a provider's word from arising across the end of one part and the start of
    // the next.
    if (!first_part) issuer_text += ' ';
    first_part = false;
    issuer_text += **part;
  }
  issuer_text = unicode_uppercase(issuer_text);

  // The first match wins, so an issuer whose text holds both "FNMT" and "ACCV" is Fnmt.
  if (contains(issuer_text, "FNMT"))
    info.provider = CertProvider::Fnmt;
  else if (contains(issuer_text, "POLICIA") || contains(issuer_text, "DNIE"))
    info.provider = CertProvider::Dnie;
  else if (contains(issuer_text, "CAMERFIRMA"))
    info.provider = CertProvider::Camerfirma;
  else if (contains(issuer_text, "ACCV"))
    info.provider = CertProvider::Accv;
  else if (contains(issuer_text, "IZENPE"))
    info.provider = CertProvider::Izenpe;
  else
    info.provider = CertProvider::Otro;

  info.issuer_cn = issuer_cn ? *issuer_cn : (issuer_ou ? *issuer_ou : std::string());
}

// What the two extensions the rules read say of the key.
struct KeyFacts {
  bool ca = false;        // basic constraints, once, with cA set
  bool can_sign = false;  // key usage, once, with digitalSignature or nonRepudiation
};

// The two extensions the rules read; either one given twice counts as absent.
KeyFacts read_extensions(const STACK_OF(X509_EXTENSION) * extensions) {
  int bc_count = 0, ku_count = 0;
  bool is_ca = false, signs = false;
  // Zero when the certificate has no extensions and the pointer is null, so both facts stay false.
  const int n_ext = X509v3_get_ext_count(extensions);
  for (int i = 0; i < n_ext; ++i) {
    X509_EXTENSION* ext = X509v3_get_ext(extensions, i);
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (nid == NID_basic_constraints) {
      ++bc_count;
      // The decoded structure belongs to this code and is freed once the flag is copied. An
      // extension that does not decode gives null and counts as not set.
      if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext))) {
        is_ca = bc->ca != 0;
        BASIC_CONSTRAINTS_free(bc);
      } else {
        is_ca = false;
      }
    } else if (nid == NID_key_usage) {
      ++ku_count;
      if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(ext))) {
        signs = ASN1_BIT_STRING_get_bit(ku, 0) || ASN1_BIT_STRING_get_bit(ku, 1);
        ASN1_BIT_STRING_free(ku);
      } else {
        signs = false;
      }
    }
  }
  // Undecodable extensions are not a fault of the certificate here, but they leave errors in the
  // queue.
  ERR_clear_error();
  return KeyFacts{bc_count == 1 && is_ca, ku_count == 1 && signs};
}

// The kind: a CA by its basic constraints; a DNIe certificate by the words
// of its common name; with an organisation's number or a "(R:" in the common
// name, a representative (a natural person) or a company seal; else a natural
// person or other. A natural person has a NIF, or a given name and a surname.
CertKind classify(const CertInfo& info, const std::optional<std::string>& cn, bool ca) {
  // Reads the tax numbers, the names and the provider from info, so read_subject and read_issuer
  // must have run before.
  const std::string cnu = cn ? unicode_uppercase(*cn) : std::string();
  const bool natural_person = info.nif.has_value() || (info.given_name && info.surname);
  // Comes before the provider, so that a CA certificate of the DNIe is a Ca and not judged by its
  // common name.
  if (ca) return CertKind::Ca;
  if (info.provider == CertProvider::Dnie) {
    // The word stops before its ending, so that it matches with "ON" and with the accented "ÓN".
    if (contains(cnu, "AUTENTICACI")) return CertKind::DnieAutenticacion;
    if (contains(cnu, "FIRMA")) return CertKind::DnieFirma;
    return CertKind::Otro;
  }
  // With an organisation's number, a subject that also has a NIF is a Representante; without a NIF
  // or a full name it is a SelloEmpresa.
  if (info.organization_id || contains(cnu, "(R:"))
    return natural_person ? CertKind::Representante : CertKind::SelloEmpresa;
  return natural_person ? CertKind::PersonaFisica : CertKind::Otro;
}

// The holder's name as shown: a company seal's common name (else its
// organisation) as it is; anyone else's common name by holder_from_cn.
std::string holder_of(const CertInfo& info, const std::optional<std::string>& cn) {
  // Needs info.kind, so classify runs first. A seal's name skips holder_from_cn, which would cut
  // "EMPRESA (NORTE)" down to "EMPRESA".
  if (info.kind == CertKind::SelloEmpresa) {
    if (cn) return *cn;
    if (info.organization) return *info.organization;
    return std::string();
  }
  return cn ? holder_from_cn(*cn) : std::string();
}

}  // namespace

std::expected<CertInfo, std::string> parse_certificate(std::span<const std::uint8_t> der) {
  openssl_load_providers();
  if (auto fault = outer_fault(der)) return std::unexpected(std::move(*fault));

  // Old errors must be gone before decoding, or decoder_fault could name a field of some earlier
  // failure.
  ERR_clear_error();
  const CertPtr cert = decode(der);
  if (!cert) return std::unexpected("Parsing Error: " + decoder_fault());
  const VqTbsCertificate* tbs = cert->cert_info;
  if (!version_valid(*tbs)) {
    ERR_clear_error();
    return std::unexpected(std::string("Parsing Error: InvalidVersion"));
  }

  const auto not_before = asn1_time_unix(tbs->validity->notBefore);
  const auto not_after = asn1_time_unix(tbs->validity->notAfter);
  // Taken from the DER rather than from tbs->serialNumber, because ASN1_INTEGER holds the
  // magnitude without a leading zero octet.
  const auto serial_octets = raw_serial(der);
  // Dates are judged before the serial, so a certificate with both faults reports InvalidDate.
  if (!not_before || !not_after) {
    ERR_clear_error();
    return std::unexpected(std::string("Parsing Error: InvalidDate"));
  }
  if (!serial_octets) return std::unexpected(std::string("Parsing Error: InvalidSerial"));

  CertInfo info;
  // Subject and issuer fill info first, because classify reads both, and holder_of reads the kind
  // that classify gives.
  const auto cn = read_subject(read_name(tbs->subject), info);
  read_issuer(read_name(tbs->issuer), info);
  const KeyFacts key = read_extensions(tbs->extensions);
  info.kind = classify(info, cn, key.ca);
  info.holder = holder_of(info, cn);
  info.can_sign = key.can_sign;
  info.fingerprint = cert_fingerprint(der);
  info.serial = util::hex_upper(*serial_octets);
  info.not_after_ts = *not_after;
  info.not_before = rfc3339_utc(*not_before);
  info.not_after = rfc3339_utc(*not_after);
  return info;
}

namespace {
std::string asn1_text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // Converts from the string's own type, so a two-byte BMPString becomes proper UTF-8. OpenSSL
  // allocates the result, which is freed after the copy. If the conversion fails, the raw bytes
  // are read as lossy UTF-8 instead.
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return util::utf8_lossy(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                             static_cast<std::size_t>(ASN1_STRING_length(s))));
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return util::utf8_valid(out) ? out : util::utf8_lossy(out);
}
}  // namespace

// Takes the first name found: common name, unit, organisation or e-mail of the subject, then an
// e-mail or DNS name of the subject alternative names, then the subject's first attribute. Returns
// an empty string when there is none or the bytes do not decode.
std::string cert_simple_display_name(std::span<const std::uint8_t> der) {
  const CertPtr cert = decode(der);
  if (!cert) {
    ERR_clear_error();
    return "";
  }
  const VqTbsCertificate* tbs = cert->cert_info;
  const X509_NAME* subject = tbs->subject;
  for (const int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    // The -1 starts the search before the first entry, so the first attribute of that kind is
    // taken, even if its text is empty.
    const int idx = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (idx >= 0) return asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
  }
  std::string found;
  const int san = X509v3_get_ext_by_NID(tbs->extensions, NID_subject_alt_name, -1);
  if (san >= 0) {
    if (auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(tbs->extensions, san)))) {
      // The type is the outer loop, so an e-mail address wins over a DNS name that is listed
      // before it. Empty entries are passed over.
      for (const int type : {GEN_EMAIL, GEN_DNS}) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && found.empty(); ++i) {
          const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
          if (g->type == type) found = asn1_text(g->d.ia5);
        }
        if (!found.empty()) break;
      }
      GENERAL_NAMES_free(names);
    }
  }
  ERR_clear_error();
  if (!found.empty()) return found;
  // The last resort is whatever attribute comes first, for instance a country code.
  if (X509_NAME_entry_count(subject) > 0) return asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0)));
  return "";
}

}  // namespace vq::x509
