// The delivered-items page query against the mock over HTTPS.
#include "dehu/realizadas.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu_mock.hpp"
#include "test_pki.hpp"

using namespace vq;
using namespace vq::dehu;
using mocks::MockRule;

namespace {

// The real client talks to a mock server built on the shared test PKI. The tests register a reply,
// call localiza_realizadas_page, then inspect both the parsed page and the request the mock
// recorded.
class RealizadasQuery : public ::testing::Test {
 protected:
  // The variable keeps a proxy configured in the environment away from loopback requests. The body
  // runs after the members are built but before a test sends its request.
  RealizadasQuery() { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki};
  // Declaration order matters: the client takes its configuration from the mock, which in turn
  // needs pki.
  DehuClient client{mock.config(), mocks::key_file_signer(pki)};
};

TEST_F(RealizadasQuery, SendsThePageRequestAndReadsThePage) {
  const auto& a = pki.holder("a");
  mock.set_rules({MockRule{"LocalizaRealizadas", a.fingerprint, "", "1",
                           mocks::reply_ok("LocalizaRealizadas",
                                           "<envios><item><identificador>R1</identificador></item>"
                                           "<item><identificador>R2</identificador></item></envios>"
                                           "<paginaActual>3</paginaActual><totalPaginas>3</totalPaginas>")}});
  const auto page = localiza_realizadas_page(client, a.signer(), " 12345678z ", false, 1'700'000'000, 3);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[1].identificador, "R2");
  EXPECT_EQ(page->pagina_actual, 3u);
  EXPECT_EQ(page->total_paginas, 3u);

  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.signature_valid) << r.verify_output;
  EXPECT_EQ(r.problem, "");
  EXPECT_EQ(r.path, "/ws/v1/realizadas");
  EXPECT_TRUE(r.operation_ns.ends_with("/punto-unico-notificaciones/localizaRealizadas")) << r.operation_ns;
  EXPECT_TRUE(r.soap_action.find("/notifica/ws/lema/LocalizaRealizadas") != std::string::npos) << r.soap_action;
  // Comparing the whole vector pins the order and number of children as well as their values. The
  // NIF arrives trimmed and in upper case, 1,700,000,000 seconds become 2023-11-14T22:13:20Z, and
  // false is sent as tipoEnvio 1.
  EXPECT_EQ(
      r.children,
      (std::vector<std::pair<std::string, std::string>>{
          {"nifTitular", "12345678Z"}, {"fechaDesde", "2023-11-14T22:13:20Z"}, {"tipoEnvio", "1"}, {"pagina", "3"}}));
}

TEST_F(RealizadasQuery, RefusalIsRejected) {
  const auto& a = pki.holder("a");
  mock.set_rules(
      {MockRule{"LocalizaRealizadas", "", "", "", mocks::reply_rejected("LocalizaRealizadas", "4101", "no")}});
  const auto page = localiza_realizadas_page(client, a.signer(), "X", true, 0, 1);
  ASSERT_FALSE(page);
  // A service refusal has its own error kind and keeps its code apart from the text, so a caller
  // can branch on it.
  EXPECT_EQ(page.error().kind, DehuError::Kind::Rejected);
  EXPECT_EQ(page.error().codigo, "4101");
}

}  // namespace
