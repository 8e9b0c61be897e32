// The per-holder check against the mock over HTTPS: both queries, the
// certificate fallback and the status it condenses.
#include "dehu/check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu_mock.hpp"
#include "dehu_mock_script.hpp"
#include "test_pki.hpp"

using namespace vq;
using namespace vq::dehu;
using mocks::MockRule;
using OJson = nlohmann::ordered_json;

namespace {

// Runs the check against a mock of its own for each test, so requests and rules do not carry over
// from one test to the next.
class Check : public ::testing::Test {
 protected:
  // Keeps a proxy set in the environment from taking the requests meant for the local mock. It
  // runs after the members are built but before any request is sent.
  Check() { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  // The order of names is the order in which the certificates are tried. The default NIF is in
  // lower case with blanks, to show that requests carry a normalised form.
  DehuTarget target(std::vector<std::string> names, std::string nif = " 12345678z ") {
    DehuTarget t{"NIF:12345678Z", std::move(nif), "Titular", {}};
    for (const auto& n : names) t.certs.push_back(pki.holder(n).signer());
    return t;
  }
  // Condenses each request into the signer's name plus the kind asked for, so "a2" is a query of
  // kind 2 signed by a. It also checks every request's signature on the way. A token that matches
  // no holder adds no entry, which shows up as a shorter list.
  std::vector<std::string> signers() const {
    std::vector<std::string> out;
    for (const auto& r : mock.requests()) {
      EXPECT_TRUE(r.signature_valid) << r.verify_output;
      EXPECT_EQ(r.problem, "");
      for (const auto& h : pki.holders)
        if (h.fingerprint == r.token_fingerprint) out.push_back(h.name + r.child("tipoEnvio"));
    }
    return out;
  }
  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki};
  // Must be declared after mock, since it is initialised from the mock's configuration.
  DehuClient client{mock.config(), mocks::key_file_signer(pki)};
};

// Leaves the NIF field empty, so the rule holds for any holder. An empty tipo likewise covers both
// kinds, and an empty fingerprint any certificate.
MockRule rule(std::string fingerprint, std::string tipo, mocks::MockReply reply) {
  return MockRule{"Localiza", std::move(fingerprint), "", std::move(tipo), std::move(reply)};
}

// The newer notification comes first in the reply, so the order checked below is the check's own
// work.
TEST_F(Check, BothKindsMakeOneSortedStatus) {
  const auto notifications = OJson::parse(R"([
    {"identificador":"N-new","tipoEnvio":"2","concepto":"Nueva","organismoEmisor":"AEAT",
     "fechaPuestaDisposicion":"2024-05-02T10:00:00+02:00"},
    {"identificador":"N-old","tipoEnvio":"2","concepto":"Vieja","organismoEmisor":"AEAT",
     "fechaPuestaDisposicion":"2024-05-01T10:00:00+02:00"}])");
  const auto communications = OJson::parse(R"([
    {"identificador":"C-1","tipoEnvio":"1","concepto":"Aviso","fechaPuestaDisposicion":"2024-05-01T10:00:00+02:00"}])");
  const auto& a = pki.holder("a");
  // The first reply states a total of 40 but lists two items; the second states no total. The
  // counts below are therefore 40, as stated, and 1, from the items listed.
  mock.set_rules({rule(a.fingerprint, "2", mocks::reply_localiza(40, notifications)),
                  rule(a.fingerprint, "1", mocks::reply_localiza(OJson(), communications))});
  const auto s = dehu_check_target(client, target({"a"}));
  EXPECT_FALSE(s.error) << *s.error;
  EXPECT_EQ(s.fingerprint, "NIF:12345678Z");
  // The status keeps the NIF exactly as the target held it; only the requests use the trimmed,
  // upper-case form.
  EXPECT_EQ(s.nif, " 12345678z ");
  EXPECT_EQ(s.notificaciones, 40u);
  EXPECT_EQ(s.comunicaciones, 1u);
  ASSERT_EQ(s.items.size(), 3u);
  // Oldest first; a notification before a communication of the same second.
  EXPECT_EQ(s.items[0].identificador, "N-old");
  EXPECT_EQ(s.items[1].identificador, "C-1");
  EXPECT_EQ(s.items[2].identificador, "N-new");
  // 2024-05-01T10:00:00+02:00 is 08:00 UTC, so the offset has to be applied to reach this value.
  EXPECT_EQ(s.oldest_ts, 1'714'550'400);
  EXPECT_EQ(s.via, a.fingerprint);
  EXPECT_GT(s.checked_at, 1'700'000'000);
  EXPECT_EQ(signers(), (std::vector<std::string>{"a2", "a1"}));
  for (const auto& r : mock.requests()) EXPECT_EQ(r.child("nifTitular"), "12345678Z");
}

// A certificate has to answer both queries. a answers kind 2 and is refused for kind 1, so b
// starts again from kind 2 instead of completing a's half. c is never used.
TEST_F(Check, RefusalOnTheSecondQueryMovesToTheNextCertificate) {
  const auto& a = pki.holder("a");
  const auto& b = pki.holder("b");
  mock.set_rules(
      {rule(a.fingerprint, "2", mocks::reply_localiza(OJson(), OJson::parse(R"([{"identificador":"A"}])"))),
       rule(a.fingerprint, "1", mocks::reply_rejected("Localiza", "4101", "Certificado no autorizado")),
       rule(b.fingerprint, "2", mocks::reply_localiza(OJson(), OJson::parse(R"([{"identificador":"B"}])")))});
  const auto s = dehu_check_target(client, target({"a", "b", "c"}));
  EXPECT_FALSE(s.error);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].identificador, "B");  // the first certificate's items are dropped
  EXPECT_EQ(s.via, b.fingerprint);
  EXPECT_EQ(signers(), (std::vector<std::string>{"a2", "a1", "b2", "b1"}));
}

// These errors do not depend on which certificate signed, so trying b would be pointless. The
// single "a2" shows that neither the second kind nor the second certificate was asked.
TEST_F(Check, OtherFailuresStopAtTheCertificateThatMetThem) {
  const auto& a = pki.holder("a");
  struct Case {
    const char* what;
    mocks::MockReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"3009", mocks::reply_rejected("Localiza", "3009", "En sede"), "DEHú ha rechazado la consulta (3009): En sede"},
      {"fault", mocks::reply_fault("soap:Server", "Error interno"),
       "DEHú ha devuelto un error: soap:Server Error interno"},
      {"unreadable", mocks::reply_http_error(200, "<a><b></a>"),
       "respuesta de DEHú no reconocida: XML no válido: la etiqueta de cierre no corresponde a la de apertura "
       "(posición 8)"},
  };
  for (const auto& c : cases) {
    mock.clear_requests();
    // The empty tipo would give a's second query the same reply if it were sent.
    mock.set_rules({rule(a.fingerprint, "", c.reply)});
    const auto s = dehu_check_target(client, target({"a", "b"}));
    EXPECT_EQ(s.error, c.error) << c.what;
    EXPECT_TRUE(s.items.empty());
    EXPECT_EQ(s.notificaciones, 0u);
    EXPECT_FALSE(s.via);
    EXPECT_FALSE(s.oldest_ts);
    EXPECT_EQ(signers(), std::vector<std::string>{"a2"}) << c.what;
  }
}

// Each certificate stops at its first refused query, so kind 1 is never asked, and the error shown
// is b's 4103 and not a's 4102.
TEST_F(Check, EveryCertificateRefusedKeepsTheLastRefusal) {
  mock.set_rules({MockRule{"Localiza", pki.holder("a").fingerprint, "", "",
                           mocks::reply_rejected("Localiza", "4102", "No dado de alta")},
                  MockRule{"Localiza", "", "", "", mocks::reply_rejected("Localiza", "4103", "No autorizado")}});
  const auto s = dehu_check_target(client, target({"a", "b"}));
  EXPECT_EQ(s.error, "DEHú ha rechazado la consulta (4103): No autorizado");
  EXPECT_EQ(signers(), (std::vector<std::string>{"a2", "b2"}));
}

// An empty certificate list is an error of its own, not an empty success, and sends nothing.
TEST_F(Check, NoCertificatesAtAll) {
  const auto s = dehu_check_target(client, target({}));
  EXPECT_EQ(s.error, "respuesta de DEHú no reconocida: sin certificados");
  EXPECT_EQ(mock.request_count(), 0u);
}

// A NIF that is blank after trimming is left out altogether, not sent as an empty element; both
// queries then carry just tipoEnvio.
TEST_F(Check, AnEmptyNifLeavesTheTitularOut) {
  const auto s = dehu_check_target(client, target({"a"}, "  "));
  EXPECT_FALSE(s.error);
  ASSERT_EQ(mock.request_count(), 2u);
  for (const auto& r : mock.requests()) {
    EXPECT_EQ(r.children.size(), 1u);
    EXPECT_EQ(r.children[0].first, "tipoEnvio");
  }
}

// The rule is keyed on the second holder's NIF in upper case, so it matches only if the lower-case
// form was normalised. Results follow the order of the targets, and both queries for one holder
// are finished before the next begins.
TEST_F(Check, HoldersAreCheckedOneAfterTheOther) {
  mock.set_rules({MockRule{"Localiza", "", "87654321X", "2",
                           mocks::reply_localiza(OJson(), OJson::parse(R"([{"identificador":"X"}])"))}});
  const auto all = dehu_check_all(client, {target({"a"}), target({"a"}, "87654321x")});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].items.empty());
  ASSERT_EQ(all[1].items.size(), 1u);
  std::vector<std::string> nifs;
  for (const auto& r : mock.requests()) nifs.push_back(r.child("nifTitular"));
  EXPECT_EQ(nifs, (std::vector<std::string>{"12345678Z", "12345678Z", "87654321X", "87654321X"}));
}

}  // namespace
