// The access request exchange against the mock over HTTPS: the request, the
// certificate fallback and the certificate kept afterwards, the document or
// its note, saving, and the receipt with its notes.
#include "dehu/access.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "dehu/receipts.hpp"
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

// 2024-06-01 00:00:00 UTC. The note file's date comes from the reply's fechaEvento and not from
// this value: a reply without one leaves the date blank below.
constexpr std::int64_t kNow = 1'717'200'000;
// The stem of the saved names, built from the item that pending() returns: the day of
// puesta_disposicion, the emisor, the concepto and the identificador in brackets. Changing any of
// those fields there means changing this string too.
const std::string kBase = "2024-03-05 AEAT - Requerimiento [N1]";

// An item with the fields the request and the file names draw on. Passing an empty codigo_origen
// gives the item that cannot be asked for.
db::DehuItem pending(std::string codigo_origen = "O1") {
  db::DehuItem i;
  i.identificador = "N1";
  i.codigo_origen = std::move(codigo_origen);
  i.tipo = db::DehuTipo::Notificacion;
  i.concepto = "Requerimiento";
  i.emisor = "AEAT";
  i.puesta_disposicion = "2024-03-05T10:11:12+01:00";
  return i;
}

const std::string kRefused = "Certificado no autorizado (4102)";

// The extra XML goes after the documento, as its sibling, which is where the tests put anexos and
// fechaEvento. Each part must carry the id that the XML's xop reference names, or the document has
// no content to resolve to.
mocks::MockReply access_reply(const std::string& documento, const std::string& extra = "",
                              std::vector<mocks::MultipartPiece> parts = {}) {
  return mocks::reply_ok_multipart("PeticionAcceso", documento + extra, parts);
}

// Takes the bare id and adds the angle brackets of a Content-ID header, so the same id can be
// given here and to xop_content_xml.
mocks::MultipartPiece part(const std::string& id, const std::string& body, const std::string& type) {
  return {{{"Content-Type", type}, {"Content-ID", "<" + id + ">"}}, body};
}

std::string document_xml(const std::string& inside) { return "<documento>" + inside + "</documento>"; }

// The receipt reference sits inside the documento, after its content; an empty string makes a
// reply that names no receipt. The document's own name ends in .PDF, while the saved file is
// expected under the item's stem with .pdf.
std::string pdf_document(const std::string& receipt_ref) {
  return document_xml("<nombre>Notificación.PDF</nombre><mimeType>application/pdf</mimeType>" +
                      mocks::xop_content_xml("doc1") + receipt_ref);
}

mocks::MockReply acuse_ok() {
  return mocks::reply_ok_multipart("ConsultaAcusePdf", "<acusePdf>" + mocks::xop_content_xml("a1") + "</acusePdf>",
                                   {part("a1", "%PDF acuse", "application/pdf")});
}

// Gives each target a holder name with blanks around it, so the tests also show that the name is
// trimmed, both in the request and in the folder name.
class Access : public test::MockExchangeTest {
 protected:
  DehuTarget target(const std::vector<std::string>& names) { return MockExchangeTest::target(names, " Ana Pérez "); }
};

// The missing origin code is found before anything goes out: the result is the fixed text and the
// mock has counted no request.
TEST_F(Access, AnItemWithoutOriginCodeSendsNothing) {
  const auto r = comparecencia_blocking(client, pending(""), dir.path().string(), target({"a"}), false, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoOrigenText);
  EXPECT_EQ(mock.request_count(), 0u);
}

// Certificate a is refused for all three operations and b is answered for all three. If the code
// went back to a for the annex or the receipt, an extra refused request would show in sent().
TEST_F(Access, TheCertificateTheServiceAcceptedSignsEverythingAfterwards) {
  const auto& a = pki.holder("a");
  const std::string annexes =
      "<anexos><anexoReferencia><nombre>Acta.pdf</nombre><referenciaDocumento>RA1</referenciaDocumento>"
      "</anexoReferencia></anexos>";
  // For each operation, the rule with a's fingerprint refuses and the one with an empty
  // fingerprint answers the other certificate.
  mock.set_rules(
      {MockRule{"PeticionAcceso", a.fingerprint, "", "", mocks::reply_rejected("PeticionAcceso", "4102", kRefused)},
       MockRule{"PeticionAcceso", "", "", "",
                access_reply(pdf_document("<referenciaPdfAcuse>R1</referenciaPdfAcuse>"),
                             annexes + "<fechaEvento>2024-06-01T10:00:00</fechaEvento>",
                             {part("doc1", "%PDF documento", "application/pdf")})},
       MockRule{"ConsultaAnexos", a.fingerprint, "", "", mocks::reply_rejected("ConsultaAnexos", "4102", kRefused)},
       MockRule{"ConsultaAnexos", "", "", "",
                mocks::reply_ok_multipart("ConsultaAnexos", document_xml(mocks::xop_content_xml("an1")),
                                          {part("an1", "%PDF acta", "application/pdf")})},
       MockRule{"ConsultaAcusePdf", a.fingerprint, "", "", mocks::reply_rejected("ConsultaAcusePdf", "4102", kRefused)},
       MockRule{"ConsultaAcusePdf", "", "", "", acuse_ok()}});
  const auto r = comparecencia_blocking(client, pending(), dir.path().string(), target({"a", "b"}), false, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->via, pki.holder("b").fingerprint);
  // With the own-folder argument false, files go into a subfolder per holder. The NIF appears
  // there as the target holds it, in lower case and with its blanks, unlike the form sent in the
  // request.
  const fs::path holder = dir / "Ana Pérez ( 12345678z )";
  EXPECT_EQ(r->documento, holder / (kBase + ".pdf"));
  EXPECT_EQ(test::read_file(r->documento), "%PDF documento");
  EXPECT_EQ(r->justificante, holder / (kBase + " justificante.pdf"));
  EXPECT_EQ(test::read_file(*r->justificante), "%PDF acuse");
  // No note means that nothing was missing: document, annex and receipt were all obtained.
  EXPECT_EQ(r->nota, std::nullopt);
  EXPECT_EQ(r->fecha_evento, "2024-06-01T10:00:00");
  // No delivered-items search: the reply named the receipt.
  EXPECT_EQ(test::read_file(holder / (kBase + " anexo 1 - Acta.pdf")), "%PDF acta");
  EXPECT_EQ(sent(), (std::vector<std::string>{"PeticionAcceso:a", "PeticionAcceso:b", "ConsultaAnexos:b",
                                              "ConsultaAcusePdf:b"}));
  // Index 0 is a's refused attempt, so index 1 is the request b signed.
  const auto req = mock.requests()[1];
  // The comparison covers order as well as values. The NIF goes out trimmed and in upper case, and
  // the name without its outer blanks.
  EXPECT_EQ(req.children, (std::vector<std::pair<std::string, std::string>>{{"identificador", "N1"},
                                                                            {"codigoOrigen", "O1"},
                                                                            {"nifReceptor", "12345678Z"},
                                                                            {"nombreReceptor", "Ana Pérez"},
                                                                            {"evento", "1"},
                                                                            {"concepto", "Requerimiento"}}));
}

// The access counts as a success even without a document: a .txt takes its place and its reason
// also opens the nota. Since the reply names no receipt, the delivered items are searched for it,
// and an empty search adds the second half after "; ".
TEST_F(Access, ALinkInPlaceOfTheDocumentIsSavedAsANoteAndTheReceiptIsLookedFor) {
  mock.set_rules(
      {MockRule{"PeticionAcceso", "", "", "",
                access_reply(document_xml("<enlaceDocumento>https://sede.test/doc</enlaceDocumento>"),
                             "<fechaEvento>2024-06-01</fechaEvento>")},
       MockRule{"LocalizaRealizadas", "", "", "", mocks::reply_ok("LocalizaRealizadas", "<envios></envios>")}});
  const auto r = comparecencia_blocking(client, pending(), dir.path().string(), target({"a"}), true, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->documento, dir / (kBase + ".txt"));  // own folder: no holder folder
  EXPECT_EQ(test::read_file(r->documento),
            "Comparecencia registrada en DEHú el 2024-06-01.\nDEHú no envía el documento, solo un enlace: "
            "https://sede.test/doc\n");
  EXPECT_EQ(r->justificante, std::nullopt);
  EXPECT_EQ(r->nota,
            "DEHú no envía el documento, solo un enlace: https://sede.test/doc; " + std::string(kNoReceiptYetNote));
  EXPECT_EQ(sent(), (std::vector<std::string>{"PeticionAcceso:a", "LocalizaRealizadas:a"}));

  // No documento and no fechaEvento at all.
  mock.set_rules(
      {MockRule{"PeticionAcceso", "", "", "", mocks::reply_ok("PeticionAcceso")},
       MockRule{"LocalizaRealizadas", "", "", "", mocks::reply_rejected("LocalizaRealizadas", "5000", "caído")}});
  // The first run's note is still in the folder, so the check below reads whatever path this
  // result gives.
  const auto bare = comparecencia_blocking(client, pending(), dir.path().string(), target({"a"}), true, kNow);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(test::read_file(bare->documento),
            "Comparecencia registrada en DEHú el .\nDEHú no ha devuelto el documento\n");
  EXPECT_EQ(bare->nota, "DEHú no ha devuelto el documento; " + std::string(kNoReceiptYetNote));
}

// Two ways to lose an annex: A has no reference, so nothing can be asked, and B is asked for and
// refused. Both become notes joined by "; ", in the order announced, and the receipt is still
// fetched afterwards.
TEST_F(Access, AnnexesWithoutContentOrRefusedAreNotes) {
  mock.set_rules({MockRule{"PeticionAcceso", "", "", "",
                           access_reply(pdf_document("<referenciaPdfAcuse>R1</referenciaPdfAcuse>"),
                                        "<anexos><anexoUrl><nombre>A</nombre></anexoUrl><anexoReferencia><nombre>B"
                                        "</nombre><referenciaDocumento>RB</referenciaDocumento></anexoReferencia>"
                                        "</anexos>",
                                        {part("doc1", "%PDF", "application/pdf")})},
                  MockRule{"ConsultaAnexos", "", "", "", mocks::reply_rejected("ConsultaAnexos", "5003", "no está")},
                  MockRule{"ConsultaAcusePdf", "", "", "", acuse_ok()}});
  const auto r = comparecencia_blocking(client, pending(), dir.path().string(), target({"a"}), true, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->nota, "anexo A sin contenido; anexo B (DEHú ha rechazado la consulta (5003): no está)");
  EXPECT_TRUE(r->justificante);
  // Only one ConsultaAnexos, the one for B.
  EXPECT_EQ(sent(), (std::vector<std::string>{"PeticionAcceso:a", "ConsultaAnexos:a", "ConsultaAcusePdf:a"}));
  // The own-folder argument is true here, so the files lie directly in the directory and a
  // non-recursive count finds them.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // the document and the receipt, no annex
}

// By the time the receipt is asked for, the document is already saved, so a refusal must not turn
// the result into an error. It is reported in the nota behind the prefix "justificante: ".
TEST_F(Access, AReceiptThatFailsIsANoteNotAFailure) {
  mock.set_rules({MockRule{"PeticionAcceso", "", "", "",
                           access_reply(pdf_document("<referenciaPdfAcuse>R1</referenciaPdfAcuse>"), "",
                                        {part("doc1", "%PDF", "application/pdf")})},
                  MockRule{"ConsultaAcusePdf", "", "", "",
                           mocks::reply_rejected("ConsultaAcusePdf", "5001", "Justificante no disponible")}});
  const auto r = comparecencia_blocking(client, pending(), dir.path().string(), target({"a"}), false, kNow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::exists(r->documento));
  EXPECT_EQ(r->justificante, std::nullopt);
  // Asserted, not just expected, because the next lines dereference the nota.
  ASSERT_TRUE(r->nota);
  EXPECT_TRUE(r->nota->starts_with("justificante: ")) << *r->nota;
  EXPECT_NE(r->nota->find("Justificante no disponible"), std::string::npos) << *r->nota;
}

// The service has already recorded the access when saving fails, so the error has to say so;
// otherwise the user would think that nothing had happened.
TEST_F(Access, AFolderThatCannotBeWrittenSaysTheServiceHasRegisteredIt) {
  // A file where the folder should be: no user, root included, can create it.
  const fs::path blocked = dir / "ocupado";
  test::write_file(blocked, "");
  mock.set_rules({MockRule{"PeticionAcceso", "", "", "",
                           access_reply(pdf_document(""), "", {part("doc1", "%PDF", "application/pdf")})}});
  const auto r = comparecencia_blocking(client, pending(), blocked.string(), target({"a"}), false, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("DEHú ya lo ha registrado, pero no se ha podido guardar en " + blocked.string() + ": "))
      << r.error();
  // Nothing more is asked once saving has failed, and the access itself is not repeated.
  EXPECT_EQ(sent(), std::vector<std::string>{"PeticionAcceso:a"});
}

// Both certificates are tried in order before giving up. The folder stays empty: not even the
// holder's subfolder is made without an accepted request.
TEST_F(Access, EveryCertificateRefusedIsTheLastError) {
  mock.set_rules({MockRule{"PeticionAcceso", "", "", "", mocks::reply_rejected("PeticionAcceso", "4102", kRefused)}});
  const auto r = comparecencia_blocking(client, pending(), dir.path().string(), target({"a", "b"}), false, kNow);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("4102"), std::string::npos) << r.error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"PeticionAcceso:a", "PeticionAcceso:b"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
