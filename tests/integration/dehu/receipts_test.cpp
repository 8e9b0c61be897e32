// Receipts against the mock over HTTPS: finding the reference among the
// delivered items, the ConsultaAcusePdf request, which certificate signs it,
// and the saved file.
#include "dehu/receipts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu/saved_docs.hpp"
#include "dehu_mock.hpp"
#include "dehu_mock_access.hpp"
#include "mock_exchange_fixture.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

using namespace vq;
using namespace vq::dehu;
using mocks::MockRule;
namespace fs = std::filesystem;

namespace {

// Midnight UTC on 2024-06-01, so the start of the search window also falls on a midnight: 29 days
// earlier is 2024-05-03T00:00:00Z.
constexpr std::int64_t kNow = 1'717'200'000;

// Whether ref is given decides the path under test: with one, the receipt is requested straight
// away; without one, the delivered items are searched first. The date, issuer, concept and
// identifier also determine the saved file's name.
db::Realizada envio(std::optional<std::string> ref = std::nullopt, std::optional<std::string> csv = std::nullopt) {
  db::Realizada r;
  r.identificador = "N1";
  r.codigo_origen = "O1";
  r.tipo = db::DehuTipo::Notificacion;
  r.concepto = "Requerimiento";
  r.emisor = "AEAT";
  r.puesta_disposicion = "2024-03-05T10:11:12+01:00";
  r.referencia_acuse = std::move(ref);
  r.csv = std::move(csv);
  return r;
}

// The PDF travels as its own MIME part, and the XML points to it through the content id acuse1, so
// the id must be the same in both places. The name in nombreAcuse deliberately differs from the
// name the tests expect on disk.
mocks::MockReply acuse_reply(const std::string& pdf) {
  return mocks::reply_ok_multipart(
      "ConsultaAcusePdf",
      "<acusePdf><nombreAcuse>otro-nombre.pdf</nombreAcuse>" + mocks::xop_content_xml("acuse1") + "</acusePdf>",
      {{{{"Content-Type", "application/pdf"}, {"Content-ID", "<acuse1>"}}, pdf}});
}

// The items are inserted as raw XML, so callers must pass well-formed, escaped elements. The total
// tells the search whether further pages exist.
std::string realizadas_page(const std::string& items, int page, int total) {
  return "<envios>" + items + "</envios><paginaActual>" + std::to_string(page) + "</paginaActual><totalPaginas>" +
         std::to_string(total) + "</totalPaginas>";
}

using Receipts = test::MockExchangeTest;

// These cases build the XML without any exchange, so the exact text can be compared, including
// element order and the ns0 prefix.
TEST(ReceiptRequest, ChildrenAndTheNestedReference) {
  DehuConfig config;
  config.ns_base = "http://ns.test";
  const std::string ns =
      "<ns0:ConsultaAcusePdf xmlns:ns0=\"http://ns.test/punto-unico-notificaciones/consultaAcusePdf\">";
  const std::string head =
      "<ns0:nifReceptor>12345678Z</ns0:nifReceptor><ns0:identificador>N1</ns0:identificador>"
      "<ns0:codigoOrigen>O1</ns0:codigoOrigen>";
  // The ampersand in R&1 must come out as &amp;amp; or the request would not be well-formed XML.
  // The padded lower-case NIF is normalised here too.
  EXPECT_EQ(acuse_pdf_request_xml(config, " 12345678z ", envio(), {"R&1", "C1"}),
            ns + head +
                "<ns0:identificadorAcusePdf><ns0:referencia>R&amp;1</ns0:referencia><ns0:csvResguardo>C1"
                "</ns0:csvResguardo></ns0:identificadorAcusePdf></ns0:ConsultaAcusePdf>");
  // A missing csv drops its element altogether instead of sending it empty.
  EXPECT_EQ(acuse_pdf_request_xml(config, "12345678Z", envio(), {"R1", std::nullopt}),
            ns + head +
                "<ns0:identificadorAcusePdf><ns0:referencia>R1</ns0:referencia></ns0:identificadorAcusePdf>"
                "</ns0:ConsultaAcusePdf>");
  // Here the nested identificadorAcusePdf disappears as a whole, leaving the three leading
  // children.
  EXPECT_EQ(acuse_pdf_request_xml(config, "12345678Z", envio(), {"", std::nullopt}),
            ns + head + "</ns0:ConsultaAcusePdf>");
}

TEST_F(Receipts, StoredReferenceSkipsTheSearchAndMovesOnWhenACertificateIsRefused) {
  const auto& a = pki.holder("a");
  // Certificate a meets the refusal and b falls through to the general rule, so success depends on
  // trying the next certificate after a 4102.
  mock.set_rules({MockRule{"ConsultaAcusePdf", a.fingerprint, "", "",
                           mocks::reply_rejected("ConsultaAcusePdf", "4102", "Certificado no autorizado (4102)")},
                  MockRule{"ConsultaAcusePdf", "", "", "", acuse_reply("%PDF-1.4 acuse")}});
  const auto saved = dehu_justificante_blocking(client, {target({"a", "b"}), envio("REF"), dir / "Titular"}, kNow);
  ASSERT_TRUE(saved) << saved.error();
  // The name is built from the item: the day of puesta_disposicion, the issuer, the concept and
  // the identifier in brackets. The name offered by the server in nombreAcuse is not used.
  EXPECT_EQ(*saved, dir / "Titular" / "2024-03-05 AEAT - Requerimiento [N1] justificante.pdf");
  EXPECT_EQ(test::read_file(*saved), "%PDF-1.4 acuse");
  // The absence of LocalizaRealizadas shows that the stored reference made the search unnecessary.
  EXPECT_EQ(sent(), (std::vector<std::string>{"ConsultaAcusePdf:a", "ConsultaAcusePdf:b"}));
  const auto requests = mock.requests();
  EXPECT_EQ(requests[1].child("nifReceptor"), "12345678Z");
  EXPECT_NE(requests[1].body.find("<ns0:identificadorAcusePdf><ns0:referencia>REF</ns0:referencia>"
                                  "</ns0:identificadorAcusePdf>"),
            std::string::npos);

  // Saving again replaces the file under the same name.
  mock.set_rules({MockRule{"ConsultaAcusePdf", "", "", "", acuse_reply("%PDF-1.4 nuevo")}});
  ASSERT_TRUE(dehu_justificante_blocking(client, {target({"b"}), envio("REF"), dir / "Titular"}, kNow));
  // Reading through the path returned by the first save is what proves the overwrite; a second
  // file under another name would leave the old contents here.
  EXPECT_EQ(test::read_file(*saved), "%PDF-1.4 nuevo");
}

TEST_F(Receipts, AReferenceFoundByTheSearchIsFetchedWithTheCertificateThatAnswered) {
  const auto& a = pki.holder("a");
  // Certificate a is refused for both operations. Its ConsultaAcusePdf rule is a trap: if the
  // fetch started again from the first certificate instead of using b, which answered the search,
  // an extra request would be recorded. N0 comes first in the listing so that the item has to be
  // matched by identifier, not by position.
  mock.set_rules(
      {MockRule{"LocalizaRealizadas", a.fingerprint, "", "",
                mocks::reply_rejected("LocalizaRealizadas", "4102", "Certificado no autorizado (4102)")},
       MockRule{"LocalizaRealizadas", "", "", "2",
                mocks::reply_ok("LocalizaRealizadas",
                                realizadas_page("<item><identificador>N0</identificador></item><item><identificador>N1"
                                                "</identificador><referenciaPdfAcuse>R1</referenciaPdfAcuse>"
                                                "<csvResguardo>C1</csvResguardo></item>",
                                                1, 1))},
       MockRule{"ConsultaAcusePdf", a.fingerprint, "", "",
                mocks::reply_rejected("ConsultaAcusePdf", "4102", "Certificado no autorizado (4102)")},
       MockRule{"ConsultaAcusePdf", "", "", "", acuse_reply("%PDF-1.4")}});
  const auto saved = dehu_justificante_blocking(client, {target({"a", "b"}), envio(), dir.path()}, kNow);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"LocalizaRealizadas:a", "LocalizaRealizadas:b", "ConsultaAcusePdf:b"}));
  const auto requests = mock.requests();
  EXPECT_EQ(requests[1].child("fechaDesde"), "2024-05-03T00:00:00Z");  // 29 days back
  // Both values come from the listing, since the item passed in had neither a reference nor a csv.
  EXPECT_NE(requests[2].body.find("<ns0:referencia>R1</ns0:referencia><ns0:csvResguardo>C1</ns0:csvResguardo>"),
            std::string::npos);
}

TEST_F(Receipts, TheSearchReadsAtMostTenPages) {
  // Twelve pages; the envío sits on the page given by `on`.
  int on = 0;
  // The handler captures the variable by reference, so assigning to it later moves the item
  // without installing a new handler. Returning nullopt for other operations leaves them to the
  // rules, which is how the receipt request below gets its reply.
  mock.set_handler([&on](const mocks::MockRequest& r) -> std::optional<mocks::MockReply> {
    if (r.operation != "LocalizaRealizadas") return std::nullopt;
    const int page = std::stoi(r.child("pagina"));
    const std::string id = page == on ? "N1" : "X" + std::to_string(page);
    return mocks::reply_ok("LocalizaRealizadas",
                           realizadas_page("<item><identificador>" + id +
                                               "</identificador><referenciaPdfAcuse>R</referenciaPdfAcuse></item>",
                                           page, 12));
  });
  // Page 11 lies just past the limit. Pages 1 to 10 hold X1 to X10, so the search stops after ten
  // requests although the server reports twelve pages, and the result reads as not listed.
  on = 11;
  auto r = dehu_justificante_blocking(client, {target({"a"}), envio(), dir.path()}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReceiptNotListedText);
  EXPECT_EQ(mock.request_count(), 10u);

  // The ten requests already recorded would otherwise be added to the next count.
  mock.clear_requests();
  on = 3;
  mock.set_rules({MockRule{"ConsultaAcusePdf", "", "", "", acuse_reply("%PDF")}});
  ASSERT_TRUE(dehu_justificante_blocking(client, {target({"a"}), envio(), dir.path()}, kNow));
  // Three search pages plus one receipt request: the search stops as soon as it finds the item and
  // does not read on to page 4.
  EXPECT_EQ(mock.request_count(), 4u);
}

TEST_F(Receipts, FailuresAsTheUserReadsThem) {
  // The service answers with success but the body has no acusePdf, which gets a text of its own,
  // distinct from a refusal.
  mock.set_rules({MockRule{"ConsultaAcusePdf", "", "", "", mocks::reply_ok("ConsultaAcusePdf", "<otro/>")}});
  auto r = dehu_justificante_blocking(client, {target({"a"}), envio("R"), dir.path()}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReceiptMissingText);

  mock.set_rules({MockRule{"ConsultaAcusePdf", "", "", "", mocks::reply_rejected("ConsultaAcusePdf", "5001", "no")}});
  // This calls the fetch step directly, without the search or the loop over certificates, to check
  // the prefix that it puts on a service error.
  r = acuse_pdf_fetch_save(client, pki.holder("a").signer(), "X", envio(), {"R", {}}, dir.path(), dir.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("justificante: ")) << r.error();

  // An envío whose receipt is not listed: none.
  mock.set_rules({MockRule{
      "LocalizaRealizadas", "", "", "",
      mocks::reply_ok("LocalizaRealizadas", realizadas_page("<item><identificador>N1</identificador></item>", 1, 1))}});
  // N1 is in the listing but carries no referenciaPdfAcuse, so it is reported with the same text
  // as an item that was never found.
  r = dehu_justificante_blocking(client, {target({"a"}), envio(), dir.path()}, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kReceiptNotListedText);
}

}  // namespace
