/*
 * Checks how certificates are read, first whole and then piece by piece. DER fixtures go through
 * parse_certificate, and the result is compared with a table of expected fields, with the output
 * of the openssl tool and, for edited or cut bytes, with the expected error texts. The later tests
 * call the helpers for holder names, upper case, dates, attribute text and JSON directly with
 * literal input. Each test loads its own copy of a fixture, so bytes changed by patch stay inside
 * that test. The last test changes the crypto library for a whole process and therefore does its
 * work in a child.
 */
#include "x509/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cert_maker.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

using namespace vq::x509;
using vq::test::fixture_bytes;
using vq::test::fixture_path;
using vq::test::run_command;
using vq::util::Bytes;

namespace {

using Opt = std::optional<std::string>;
// Stands for an attribute the certificate lacks, which differs from one that is present with empty
// text.
const Opt none;

// One row of the fixture table: the file to parse and the values expected from it. An Opt field
// compares unequal when one side is absent and the other is an empty string.
struct KindCase {
  const char* file;
  std::string holder;
  Opt given_name, surname, nif, organization, organization_id;
  CertKind kind;
  CertProvider provider;
  std::string issuer_cn;
  std::string serial;
  bool can_sign;
};

// Replaces the first occurrence of a byte pattern (the tests rewrite private
// extension identifiers into well-known ones of the same length).
void patch(Bytes& der, const Bytes& from, const Bytes& to) {
  // Both patterns need the same length: the copy writes over the bytes in place, and the DER
  // lengths around them are not recomputed. A failed ASSERT leaves only this function, so the
  // calling test is marked as failed but runs on.
  const auto it = std::search(der.begin(), der.end(), from.begin(), from.end());
  ASSERT_NE(it, der.end());
  std::copy(to.begin(), to.end(), it);
}

TEST(ParseCertificate, EveryKindAndProviderOfTheFixtures) {
  // The length 4 is given because the third byte is zero and would otherwise end the string. Read
  // as UTF-8, 01, 41 and 00 are characters of their own, while C9 opens a sequence that never
  // completes and becomes U+FFFD.
  const std::string bmp_cn = vq::util::utf8_lossy(std::string("\x01\x41\x00\xC9", 4));
  // Serials are the hex of the INTEGER's content octets, two digits each, with a leading sign
  // octet kept: 00 9F 3A in persona.der gives "009F3A", not "9F3A".
  const std::vector<KindCase> cases = {
      {"persona.der", "PEREZ GOMEZ LUIS", "LUIS", "PEREZ GOMEZ", "12345678Z", none, none, CertKind::PersonaFisica,
       CertProvider::Fnmt, "AC FNMT Usuarios", "009F3A", true},
      {"representante.der", "LUIS PEREZ", "LUIS", "PEREZ", "12345678Z", "EMPRESA EJEMPLO SL", "B12345678",
       CertKind::Representante, CertProvider::Camerfirma, "Camerfirma Corporate Server II - 2015", "01", true},
      {"sello.der", "EMPRESA EJEMPLO SL", none, none, none, "EMPRESA EJEMPLO SL", "B12345678", CertKind::SelloEmpresa,
       CertProvider::Accv, "ACCVCA-120", "7FEDCBA987654321", true},
      {"sello-sin-cn.der", "EMPRESA EJEMPLO SL", none, none, none, "EMPRESA EJEMPLO SL", "B87654321",
       CertKind::SelloEmpresa, CertProvider::Accv, "ACCVCA-120", "0C", true},
      {"dnie-auth.der", "PEREZ GOMEZ, LUIS", "LUIS", "PEREZ", "12345678Z", none, none, CertKind::DnieAutenticacion,
       CertProvider::Dnie, "AC DNIE 004", "00FF", true},
      {"dnie-firma.der", "PEREZ GOMEZ, LUIS", "LUIS", "PEREZ", "12345678Z", none, none, CertKind::DnieFirma,
       CertProvider::Dnie, "AC DNIE 004", "0100", true},
      // Any other certificate under the police authority is "otro", even with a NIF.
      {"dnie-otro.der", "PEREZ GOMEZ, LUIS", none, none, "12345678Z", none, none, CertKind::Otro, CertProvider::Dnie,
       "AC DNIE 004", "07", false},
      // An authority is recognised before the DNIe rules.
      {"subca-dnie.der", "AC DNIE 005", none, none, none, "DIRECCION GENERAL DE LA POLICIA", none, CertKind::Ca,
       CertProvider::Dnie, "AC DNIE 004", "05", false},
      {"ca-fnmt.der", "AC FNMT Usuarios", none, none, none, "FNMT-RCM", none, CertKind::Ca, CertProvider::Fnmt,
       "AC FNMT Usuarios", "01", false},
      // Issuer without a CN: its OU names it.
      {"otro.der", "servidor.ejemplo.es", none, none, none, "Ejemplo Servicios", none, CertKind::Otro,
       CertProvider::Otro, "Servicio de pruebas", "1122334455", false},
      // A BMPString value is read as raw UTF-8 with U+FFFD for invalid octets.
      {"bmp.der", bmp_cn, none, none, "X1234567L", none, none, CertKind::PersonaFisica, CertProvider::Izenpe,
       "Izenpe.com", "03", true},
      // A blank CN is present and empty: a seal keeps the empty holder.
      {"blank-cn.der", "", none, none, none, "EMPRESA SIN NOMBRE SL", "A11111111", CertKind::SelloEmpresa,
       CertProvider::Izenpe, "Izenpe.com", "04", true},
      {"dup.der", "ANA RUIZ", "ANA", "RUIZ", none, none, none, CertKind::Ca, CertProvider::Izenpe, "Izenpe.com", "09",
       true},
  };
  // The trace adds the file name to each failure, since all rows share the same checks. A fixture
  // that does not parse ends the whole test, so the rows after it are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes der = fixture_bytes(c.file);
    const auto info = parse_certificate(der);
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->holder, c.holder);
    EXPECT_EQ(info->given_name, c.given_name);
    EXPECT_EQ(info->surname, c.surname);
    EXPECT_EQ(info->nif, c.nif);
    EXPECT_EQ(info->organization, c.organization);
    EXPECT_EQ(info->organization_id, c.organization_id);
    // Comparing the names instead of the enum values makes a failure print readable text.
    EXPECT_EQ(cert_kind_name(info->kind), cert_kind_name(c.kind));
    EXPECT_EQ(cert_provider_name(info->provider), cert_provider_name(c.provider));
    EXPECT_EQ(info->issuer_cn, c.issuer_cn);
    EXPECT_EQ(info->serial, c.serial);
    EXPECT_EQ(info->can_sign, c.can_sign);
    EXPECT_EQ(info->fingerprint, cert_fingerprint(der));
  }
}

// The fingerprint and the validity agree with what the openssl tool reads.
TEST(ParseCertificate, FingerprintAndDatesMatchTheOpensslTool) {
  for (const char* name : {"persona.der", "sello.der", "dnie-auth.der", "ca-izenpe.der"}) {
    SCOPED_TRACE(name);
    const auto info = parse_certificate(fixture_bytes(name));
    ASSERT_TRUE(info.has_value());
    const auto r = run_command({"openssl", "x509", "-inform", "DER", "-in", fixture_path(name).string(), "-noout",
                                "-fingerprint", "-sha256", "-startdate", "-enddate", "-dateopt", "iso_8601"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // sha256 Fingerprint=AA:BB:...  notBefore=2026-12-15 19:34:53Z  notAfter=...
    const auto line_value = [&](const std::string& key) {
      // Returns the text between the key and the end of its line. The lambda returns a string, so
      // it has to use EXPECT: ASSERT works only in functions returning void.
      const auto p = r.out.find(key);
      EXPECT_NE(p, std::string::npos) << r.out;
      const auto e = r.out.find('\n', p);
      return r.out.substr(p + key.size(), e - p - key.size());
    };
    // The tool separates the octets with colons and cert_fingerprint does not, so AA:BB has to
    // become AABB before the comparison.
    EXPECT_EQ(info->fingerprint, vq::util::text_replace_char(line_value("Fingerprint="), U':', ""));
    std::string nb = line_value("notBefore="), na = line_value("notAfter=");
    // Index 10 is the space after the ten characters of the date: "2026-12-15 19:34:53Z" becomes
    // "2026-12-15T19:34:53Z", the form the parser returns.
    nb[10] = 'T';
    na[10] = 'T';
    EXPECT_EQ(info->not_before, nb);
    EXPECT_EQ(info->not_after, na);
    EXPECT_EQ(rfc3339_utc(info->not_after_ts), info->not_after);
  }
}

// Unpatched, dup.der is read as a Ca that can sign, as its row in the fixture table shows.
// Renaming one private extension to each well-known identifier creates the duplicates, and both
// answers change. The signature covers the edited bytes, yet parsing must still succeed: it reads
// the certificate without verifying it.
TEST(ParseCertificate, RepeatedExtensionsCountAsAbsent) {
  Bytes der = fixture_bytes("dup.der");
  // 1.2.3.4 -> basicConstraints (2.5.29.19), 1.2.3.5 -> keyUsage (2.5.29.15).
  patch(der, {0x06, 0x03, 0x2A, 0x03, 0x04}, {0x06, 0x03, 0x55, 0x1D, 0x13});
  // In both patterns 06 is the OBJECT IDENTIFIER tag and 03 the length. The first content octet
  // packs two numbers as 40 * a + b, so 2A (42) is 1.2 and 55 (85) is 2.5; 1D is 29 and 0F is 15.
  patch(der, {0x06, 0x03, 0x2A, 0x03, 0x05}, {0x06, 0x03, 0x55, 0x1D, 0x0F});
  const auto info = parse_certificate(der);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->kind, CertKind::PersonaFisica);  // no "ca" from two basicConstraints
  EXPECT_FALSE(info->can_sign);                    // two keyUsage: false
  EXPECT_EQ(info->fingerprint, cert_fingerprint(der));
}

TEST(ParseCertificate, DamagedInputGivesTheDecoderText) {
  const Bytes der = fixture_bytes("persona.der");
  // The outer header survives the cut and still declares the full size, so the error can count
  // what is missing: of 1001 bytes, 500 stay and 501 are required.
  const Bytes half(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
  EXPECT_EQ(parse_certificate(half).error(),
            "Parsing requires " + std::to_string(der.size() - half.size()) + " bytes/chars");
  EXPECT_EQ(parse_certificate(Bytes{}).error(), "Parsing requires more data");
  // Without a length octet the decoder cannot say how many bytes it needs, hence the text without
  // a number. Below, 82 announces two length octets and only one follows, so exactly 1 is missing.
  EXPECT_EQ(parse_certificate(Bytes{0x30}).error(), "Parsing requires more data");
  EXPECT_EQ(parse_certificate(Bytes{0x30, 0x82, 0x01}).error(), "Parsing requires 1 bytes/chars");

  const std::vector<Bytes> garbage = {
      {0x04, 0x02, 0x01, 0x02},           // not a SEQUENCE
      {0x30, 0x03, 0x02, 0x01, 0x01},     // a SEQUENCE that is no certificate
      Bytes(der.begin(), der.end() - 1),  // the signature cut by one byte inside a complete header
  };
  // The rows have no names, so the index identifies a failing one. Both prefixes are accepted
  // because wrong structure and missing bytes are reported differently.
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    const auto r = parse_certificate(garbage[i]);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_TRUE(r.error().starts_with("Parsing Error: ") || r.error().starts_with("Parsing requires ")) << r.error();
  }
  // The serial INTEGER turned into an OCTET STRING: the TBS is refused.
  Bytes bad = der;
  // Only the tag changes, from 02 to 04, while the length 03 and the content stay. All the lengths
  // around it remain true, so the refusal comes from the type of the field and not from broken
  // framing.
  patch(bad, {0x02, 0x03, 0x00, 0x9F, 0x3A}, {0x04, 0x03, 0x00, 0x9F, 0x3A});
  const auto r = parse_certificate(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Parsing Error: Invalid")) << r.error();
}

TEST(HolderName, RulesOfTheCommonName) {
  // An identifier is dropped at the start or after a final dash, also with "NIF:" before it, but
  // not in the middle or after "NIF" and a space. A name that is nothing but an identifier stays,
  // as dropping it would leave no holder.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PEREZ GOMEZ LUIS - 12345678Z", "PEREZ GOMEZ LUIS"},
      {"12345678Z LUIS PEREZ (R: B12345678)", "LUIS PEREZ"},
      {"LUIS - NIF:12345678Z", "LUIS"},
      {"LUIS - NIF:NIF:12345678Z", "LUIS"},
      {"LUIS - NIF 12345678Z", "LUIS - NIF 12345678Z"},
      {"12345678Z LUIS PEREZ", "LUIS PEREZ"},
      {"12345678Z", "12345678Z"},
      {"PEREZ GOMEZ, LUIS (AUTENTICACIÓN)", "PEREZ GOMEZ, LUIS"},
      {"A - B - 12345678Z", "A - B"},
      {"A - 12345678Z - B", "A - 12345678Z - B"},
      {"  ANA  ", "ANA"},
      {"", ""},
  };
  for (const auto& [cn, holder] : cases) EXPECT_EQ(holder_from_cn(cn), holder) << cn;
}

TEST(HolderName, TokensFromTheEnd) {
  using V = std::vector<std::string_view>;
  // Each separator ends a token, so neighbouring ones leave empty tokens: the space, dash and
  // space after LUIS give two, and the colon splits off NIF. The parentheses around V{...} keep
  // the macro from splitting its argument at the commas.
  EXPECT_EQ(cert_name_tokens_rev("LUIS - NIF:12345678Z"), (V{"12345678Z", "NIF", "", "", "LUIS"}));
  EXPECT_EQ(cert_name_tokens_rev("ABC"), (V{"ABC"}));
  EXPECT_EQ(cert_name_tokens_rev("A\u00A0B"), (V{"B", "A"}));  // no-break space separates
  EXPECT_EQ(cert_name_tokens_rev("A-"), (V{"", "A"}));
}

// Covers results that simple arithmetic gets wrong: a letter that grows into two, a second before
// 1970, the leap day of a century year, and a byte below 10 hex that must keep its zero.
TEST(Texts, UpperCaseAndDates) {
  EXPECT_EQ(unicode_uppercase("autenticación"), "AUTENTICACIÓN");
  EXPECT_EQ(unicode_uppercase("straße"), "STRASSE");
  EXPECT_EQ(unicode_uppercase("policía fnmt"), "POLICÍA FNMT");
  EXPECT_EQ(rfc3339_utc(1924991999), "2030-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(hex_byte_upper(0x0A), "0A");
  EXPECT_EQ(cert_fingerprint(vq::util::as_bytes("abc")),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(AttributeText, FirstAttributeTrimmedAndDecoded) {
  DistinguishedName n;
  // Each inner list is one RDN, and each attribute holds its identifier, its ASN.1 string tag and
  // its raw bytes. The common name occurs twice in one RDN to show that the first wins; its
  // trailing C2 A0 is a no-break space, which is trimmed too.
  n.rdns = {{{"2.5.4.6", 19, "ES"}},
            {{"2.5.4.3", 12, "  PRIMERO \xC2\xA0"}, {"2.5.4.3", 12, "SEGUNDO"}},
            {{"2.5.4.10", 20, "caf\xE9"}},
            {{"2.5.4.11", 12, "bad \xFF"}},
            {{"2.5.4.5", 12, "   "}}};
  EXPECT_EQ(cert_attr_text(n, kOidCommonName), "PRIMERO");
  EXPECT_EQ(cert_attr_text(n, kOidOrganization), "caf\xEF\xBF\xBD");  // TeletexString: raw UTF-8, lossy
  EXPECT_EQ(cert_attr_text(n, kOidOrganizationalUnit), "bad \xEF\xBF\xBD");
  EXPECT_EQ(cert_attr_text(n, kOidSerialNumber), "");  // present and empty
  EXPECT_EQ(cert_attr_text(n, kOidGivenName), std::nullopt);
}

TEST(KindJson, WritersAndReaders) {
  vq::json::Json o = vq::json::Json::object();
  // A key set beforehand shows that the writers add to the object and keep what it already holds,
  // in order.
  o["a"] = 1;
  cert_kind_json(o, CertKind::DnieFirma);
  cert_provider_json(o, CertProvider::Izenpe);
  EXPECT_EQ(vq::json::write_compact(o), R"({"a":1,"kind":"dnie-firma","provider":"izenpe"})");

  // Relies on the kinds being numbered 0 to 6 without gaps. A kind added after them is not covered
  // until the bound is raised.
  for (int i = 0; i <= 6; ++i) {
    const auto k = static_cast<CertKind>(i);
    EXPECT_EQ(cert_kind_read(vq::json::Json(std::string(cert_kind_name(k)))).value(), k);
  }
  const auto read = [](const char* text) { return vq::json::read_text_as<CertKind>(text); };
  // A variant may be a plain string or an object whose single key is the name and whose value is
  // null. Letter case counts, and the bad inputs below break the object form by value, by number
  // of keys or by type.
  EXPECT_EQ(read(R"(  "persona-fisica")").value(), CertKind::PersonaFisica);
  EXPECT_EQ(read(R"({"persona-fisica":null})").value(), CertKind::PersonaFisica);
  EXPECT_EQ(read(R"("Persona-Fisica")").error().message,
            "unknown variant, expected one of `persona-fisica`, `representante`, `sello-empresa`, "
            "`dnie-autenticacion`, `dnie-firma`, `ca`, `otro`");
  for (const char* bad : {"5", "null", "{}", R"({"ca":1})", R"({"ca":null,"otro":null})", R"(["ca"])"}) {
    EXPECT_FALSE(read(bad).has_value()) << bad;
  }
  EXPECT_EQ(vq::json::read_text_as<CertProvider>(R"({"accv":null})").value(), CertProvider::Accv);
  EXPECT_FALSE(vq::json::read_text_as<CertProvider>(R"("DNIE")").has_value());
}

TEST(CertInfoJson, FifteenKeysInOrderWithNulls) {
  const auto info = parse_certificate(fixture_bytes("sello.der"));
  ASSERT_TRUE(info.has_value());
  const auto j = cert_info_json(*info);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison includes the order, so adding, renaming or moving a key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "holder", "given_name", "surname", "nif", "organization",
                                            "organization_id", "kind", "provider", "issuer_cn", "serial", "not_before",
                                            "not_after", "not_after_ts", "can_sign"}));
  EXPECT_TRUE(j["given_name"].is_null());
  EXPECT_EQ(j["kind"], "sello-empresa");
  EXPECT_EQ(j["not_after_ts"], info->not_after_ts);
}

// A library that cannot compute SHA-256 ends the process: a made-up answer
// (64 zeros) would be the fingerprint of every certificate.
TEST(CertFingerprintDeathTest, ADigestThatFailsEndsTheProcess) {
  // A fresh process, so that no earlier test has loaded the default provider.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child, so neither the provider change nor the exit reaches this process.
  // The child must end with a failure and its error output must match the last argument, so the
  // message belongs to what is tested.
  EXPECT_DEATH(
      {
        // Only the provider without algorithms: the default one is then never loaded.
        OSSL_PROVIDER_load(nullptr, "null");
        (void)cert_fingerprint(fixture_bytes("sello.der"));
      },
      "SHA-256 digest failed");
}

}  // namespace
