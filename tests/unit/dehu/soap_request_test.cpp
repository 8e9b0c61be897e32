/*
 * Checks how a signed SOAP request is put together, from the escaping of single values up to the
 * whole envelope. Identifiers, creation time and operation text are gathered into one set of
 * parts; the body and timestamp texts are made from it, digested, signed and placed in the
 * envelope. The plain text tests need no key. The fixture tests sign with a test certificate and
 * have the mock's inspector verify the result, as a receiver would.
 */
#include "dehu/soap_request.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "dehu_mock.hpp"
#include "test_pki.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

// The ampersand must not be escaped again after the other characters, or "<" would end as
// "&amp;lt;". Text that already looks escaped is escaped once more, so it reads back as written. A
// carriage return becomes a character reference because XML parsers turn a raw one into a line
// feed, which would change the signed text. Quotes are escaped in attributes only.
TEST(SoapText, EscapingsReplaceOneKindAtATime) {
  EXPECT_EQ(xml_text_escape("A&B<C>"), "A&amp;B&lt;C&gt;");
  EXPECT_EQ(xml_text_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_text_escape("a\r\nb\t\"c\""), "a&#xD;\nb\t\"c\"");
  EXPECT_EQ(xml_attr_escape("\"<&>\r"), "&quot;&lt;&amp;&gt;&#xD;");
}

// Only a truly empty value is left out; one made of spaces is kept as it is.
TEST(SoapText, OperationElementLeavesOutEmptyChildren) {
  EXPECT_EQ(soap_operation_xml("LocalizaRealizadas", "http://x/ns",
                               {{"nifTitular", "12345678Z"}, {"fechaHasta", ""}, {"pagina", "1"}, {"blanco", "  "}}),
            "<ns0:LocalizaRealizadas xmlns:ns0=\"http://x/ns\"><ns0:nifTitular>12345678Z</ns0:nifTitular>"
            "<ns0:pagina>1</ns0:pagina><ns0:blanco>  </ns0:blanco></ns0:LocalizaRealizadas>");
}

TEST(SoapText, UtcTimeText) {
  // The limits are the years 9999 and -9999: one second beyond either end gives an empty text.
  // Negative times count back from 1970, so -1 is the last second of 1969.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, ""},
      {-377'705'116'800, "-9999-01-01T00:00:00Z"},
      {-377'705'116'801, ""},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(utc_time_text(t), text) << t;
}

TEST(SoapText, IdentifiersComeFromOneDrawOf24Bytes) {
  std::array<std::uint8_t, 24> random{};
  // The bytes run from A0 to B7, so each identifier shows which eight it took: the body the first
  // (a0 to a7), the timestamp the next (a8 to af), the token the last (b0 to b7).
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto p = soap_ids_from({}, "<x/>", 5, random);
  EXPECT_EQ(p.body_id, "id-ba0a1a2a3a4a5a6a7");
  EXPECT_EQ(p.timestamp_id, "id-ta8a9aaabacadaeaf");
  EXPECT_EQ(p.token_id, "id-xb0b1b2b3b4b5b6b7");
  const std::regex id("id-[btx][0-9a-f]{16}");
  const auto fresh = soap_ids_new({}, "<x/>", 5);
  const auto again = soap_ids_new({}, "<x/>", 5);
  for (const auto* s : {&fresh.body_id, &fresh.timestamp_id, &fresh.token_id})
    EXPECT_TRUE(std::regex_match(*s, id)) << *s;
  // Same input and same time, so only the random bytes can make the two differ.
  EXPECT_NE(fresh.body_id, again.body_id);
}

TEST(SoapText, TimestampWindowIs300Seconds) {
  SignedRequestParts p;
  p.timestamp_id = "id-t0";
  p.created = 1'700'000'000;
  EXPECT_EQ(wsu_timestamp_xml(p), "<wsu:Timestamp xmlns:wsu=\"" + std::string(kNsWsu) +
                                      "\" wsu:Id=\"id-t0\"><wsu:Created>2023-11-14T22:13:20Z</wsu:Created>"
                                      "<wsu:Expires>2023-11-14T22:18:20Z</wsu:Expires></wsu:Timestamp>");
}

class SignedEnvelope : public ::testing::Test {
 protected:
  // The declaration order matters: signer and a are initialised from pki, so pki has to come
  // first.
  const mocks::TestPki& pki = mocks::test_pki();
  RequestSigner signer = mocks::key_file_signer(pki);
  const mocks::HolderCert& a = pki.holder("a");
  // The value mixes markup characters, quotes, a carriage return, a ready-made entity and
  // non-ASCII letters, so an escaping slip would show up in the signature or in the value read
  // back.
  std::string operation = soap_operation_xml(
      "Localiza", "http://servicio.prueba.test/punto-unico-notificaciones/localiza",
      {{"nifTitular", "12345678Z"}, {"concepto", "A&B<C> \"x\" \r fin &amp; ñandú"}, {"tipoEnvio", "2"}});
};

TEST_F(SignedEnvelope, VerifiesWithXmlsecAndCarriesTwoReferencesBodyFirst) {
  const auto envelope = soap_sign_envelope(signer, a.der, a.fingerprint, operation);
  ASSERT_TRUE(envelope) << envelope.error().display();
  EXPECT_TRUE(envelope->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap-env:Envelope"));
  // The carriage return in the operation travels as a reference, and no line breaks are put
  // between elements.
  EXPECT_EQ(envelope->find('\n'), std::string::npos);
  const auto r = mocks::inspect_request(*envelope);
  EXPECT_TRUE(r.signature_valid) << r.verify_output;
  EXPECT_TRUE(r.timestamp_valid) << r.created << " " << r.expires;
  EXPECT_EQ(r.problem, "");
  ASSERT_EQ(r.reference_uris.size(), 2u);
  // The letter after "id-" tells the references apart: b for the body, t for the timestamp.
  EXPECT_EQ(r.reference_uris[0].substr(0, 5), "#id-b");
  EXPECT_EQ(r.reference_uris[1].substr(0, 5), "#id-t");
  EXPECT_EQ(r.token_fingerprint, a.fingerprint);
  EXPECT_EQ(r.child("concepto"), "A&B<C> \"x\" \r fin &amp; ñandú");
  // Order inside the security header: Signature, token, Timestamp.
  const auto sig = envelope->find("<Signature "), token = envelope->find("<wsse:BinarySecurityToken"),
             ts = envelope->find("<wsu:Timestamp"), body = envelope->find("<soap-env:Body");
  EXPECT_LT(sig, token);
  EXPECT_LT(token, ts);
  EXPECT_LT(ts, body);
}

TEST_F(SignedEnvelope, OneChangedByteInAnySignedPartIsRefused) {
  const auto envelope = soap_sign_envelope(signer, a.der, a.fingerprint, operation);
  ASSERT_TRUE(envelope);
  // Both texts have the same length, so exactly one byte changes and the XML stays well formed.
  const std::vector<std::pair<std::string, std::string>> cases = {{"<ns0:tipoEnvio>2<", "<ns0:tipoEnvio>1<"}};
  // Body
  {
    std::string t = *envelope;
    t.replace(t.find(cases[0].first), cases[0].first.size(), cases[0].second);
    EXPECT_FALSE(mocks::inspect_request(t).signature_valid) << "body";
  }
  // Timestamp: the last digit of the expiry time.
  {
    std::string t = *envelope;
    const auto pos = t.find("Z</wsu:Expires>") - 1;
    // Swapping between two values guarantees a real change whatever digit was there.
    t[pos] = t[pos] == '0' ? '1' : '0';
    EXPECT_FALSE(mocks::inspect_request(t).signature_valid) << "timestamp";
  }
  // SignedInfo: the first character of the first digest value.
  {
    std::string t = *envelope;
    // 13 is the length of "<DigestValue>", so pos lands on the first character of the value.
    const auto pos = t.find("<DigestValue>") + 13;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(mocks::inspect_request(t).signature_valid) << "signed info";
  }
  // The untouched envelope still verifies.
  EXPECT_TRUE(mocks::inspect_request(*envelope).signature_valid);
}

TEST_F(SignedEnvelope, SameClockAndRandomBytesGiveTheSameEnvelope) {
  std::array<std::uint8_t, 24> random{};
  random.fill(7);
  const auto parts = soap_ids_from(a.der, operation, 1'700'000'000, random);
  const auto one = soap_envelope_build(signer, a.fingerprint, parts);
  // The lowercase fingerprint must find the same certificate and leave no trace in the envelope.
  const auto two = soap_envelope_build(signer, util::ascii_lowercase(a.fingerprint), parts);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, *two);
  // The digests are over exactly the texts that are sent.
  const std::string body = soap_body_xml(parts);
  EXPECT_NE(one->find(body), std::string::npos);
  EXPECT_NE(one->find(wsu_timestamp_xml(parts)), std::string::npos);
  EXPECT_NE(one->find("<DigestValue>" + sha512_base64(body) + "</DigestValue>"), std::string::npos);
  // SHA-512 gives 64 bytes, and base64 writes 4 characters for every 3 bytes begun: 22 groups, 88
  // characters.
  EXPECT_EQ(sha512_base64(body).size(), 88u);
}

TEST_F(SignedEnvelope, UnknownCertificateIsASigningError) {
  // The certificate itself is a good one; only the fingerprint matches no key. It is given in
  // lowercase, and the message shows it in capitals.
  const std::string fp(64, 'e');
  const auto envelope = soap_sign_envelope(signer, a.der, fp, operation);
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().kind, DehuError::Kind::Signing);
  EXPECT_EQ(envelope.error().display(),
            "no se ha podido firmar la petición con la clave del certificado: no se ha encontrado ningún certificado "
            "con huella " +
                std::string(64, 'E'));
}

}  // namespace
