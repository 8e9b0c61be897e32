// Annex queries and the download of delivered items against the mock over
// HTTPS: requests, certificate fallback, annexes fetched with the certificate
// that answered, the files written, and what each outcome says.
#include "dehu/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dehu/annexes.hpp"
#include "dehu/saved_docs.hpp"
#include "dehu/soap_exchange.hpp"
#include "dehu_mock.hpp"
#include "dehu_mock_realizadas.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"

using namespace vq;
using namespace vq::dehu;
using mocks::MockAnnex;
using mocks::MockDocument;
using mocks::MockRealizada;
using mocks::MockRefusal;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sorted because directory_iterator gives no fixed order. A folder that does not exist yields an
// empty list instead of throwing.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test describes its items once as MockRealizada: serve() hands them to the mock service and
// item() turns the same values into the record to download, so both sides agree on identifiers.
class Download : public ::testing::Test {
 protected:
  Download() {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The service answers through the mock, so it has to be attached before the first request.
    service.attach(mock);
  }
  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki};
  mocks::RealizadasService service;
  DehuClient client{mock.config(), mocks::key_file_signer(pki)};
  test::TempDir docs;

  // The certificates are tried in the order given. The NIF is left untrimmed on purpose: requests
  // must normalise it, while the folder name keeps it.
  DehuTarget target(std::vector<std::string> holders = {"a"}) {
    DehuTarget t{"CLAVE", " 12345678z ", "Ana Pérez", {}};
    for (const auto& h : holders) t.certs.push_back(pki.holder(h).signer());
    return t;
  }

  // The fixed date is what makes the saved names start with 2024-03-05.
  static db::Realizada item(const MockRealizada& m) {
    db::Realizada r;
    r.identificador = m.identificador;
    r.codigo_origen = m.codigo_origen;
    r.concepto = m.concepto;
    r.emisor = m.emisor;
    r.puesta_disposicion = "2024-03-05T10:20:30Z";
    return r;
  }

  // An item with a complete document and no annexes; tests then remove or change what they need.
  static MockRealizada envio(std::string id) {
    MockRealizada m;
    m.nif = "12345678Z";
    m.identificador = std::move(id);
    // Reads the member, not id, which has already been moved from. envio("R1") gives the origin
    // code O-R1.
    m.codigo_origen = "O-" + m.identificador;
    m.concepto = "Requerimiento";
    m.emisor = "AEAT";
    m.document = MockDocument{"acta.pdf", "application/pdf", "%PDF documento", false};
    return m;
  }

  // Each entry of refuse pairs a certificate's fingerprint with the refusal it meets.
  void serve(std::vector<MockRealizada> items, std::vector<std::pair<std::string, MockRefusal>> refuse = {}) {
    mocks::RealizadasScript s;
    s.items = std::move(items);
    s.refuse = std::move(refuse);
    service.set(std::move(s));
  }

  // Results come back one per item and in the same order, which the tests rely on when they index
  // them.
  std::vector<RealizadaDownloadResult> run(const DehuTarget& t, const std::vector<db::Realizada>& items) {
    return realizada_download_blocking(client, t, items, docs.path().string());
  }

  // The raw NIF of target(), lower case and blanks included, goes between the parentheses.
  fs::path holder_dir() const { return docs.path() / "Ana Pérez ( 12345678z )"; }
};

// The search ignores namespace prefixes and goes down into nested groups, so Enlace is found
// inside grupo, while otro is skipped. Only the first anexos list is read: segundo is in a later
// one and must not appear. Names and references are trimmed, and a blank name becomes "anexo". A
// link's url is dropped, leaving an annex without a reference.
TEST(AnexosListParse, Announcements) {
  auto doc = xml_parse_reply(
      "<r:R xmlns:r=\"urn:r\"><r:x><r:anexos>"
      "<r:anexoReferencia><r:nombre> Informe </r:nombre><r:referenciaDocumento>REF1</r:referenciaDocumento>"
      "</r:anexoReferencia>"
      "<r:grupo><r:anexoUrl><r:nombre>Enlace</r:nombre><r:url>https://x</r:url></r:anexoUrl></r:grupo>"
      "<r:anexoReferencia><r:nombre>  </r:nombre><r:referenciaDocumento>  </r:referenciaDocumento>"
      "</r:anexoReferencia>"
      "<r:otro><r:nombre>no</r:nombre></r:otro>"
      "</r:anexos></r:x><r:anexos><r:anexoReferencia><r:nombre>segundo</r:nombre></r:anexoReferencia></r:anexos>"
      "</r:R>");
  ASSERT_TRUE(doc);
  const auto refs = anexos_list_parse(doc->root());
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], (AnexoRef{"Informe", "REF1"}));
  EXPECT_EQ(refs[1], (AnexoRef{"Enlace", std::nullopt}));
  EXPECT_EQ(refs[2], (AnexoRef{"anexo", std::nullopt}));  // blank name and reference count as none

  // No list, and a list with nothing recognised in it, both give an empty result and not an error.
  for (const char* none : {"<R/>", "<R><anexos><otro/></anexos></R>"}) {
    auto d = xml_parse_reply(none);
    ASSERT_TRUE(d);
    EXPECT_TRUE(anexos_list_parse(d->root()).empty()) << none;
  }
}

// The result has two layers. The outer one fails when the service refuses; the inner one is empty
// when the query went well but there is no content. Callers need to tell these apart, as only the
// first has a reason to show.
TEST_F(Download, AnnexQueryRequestAndNoContentCases) {
  auto m = envio("R1");
  // The first document has no name of its own, which is the case where the announced name has to
  // be used.
  m.annexes = {MockAnnex{"Informe", "REF1", MockDocument{"", "text/xml", "<x/>", false}, std::nullopt},
               MockAnnex{"Vacío", "REF2", std::nullopt, std::nullopt},
               MockAnnex{"Rechazado", "REF3", std::nullopt, MockRefusal{"4005", "no disponible"}}};
  serve({m});
  const auto cert = pki.holder("a").signer();
  const EnvioKey key{"R1", "O-R1"};

  auto got = consulta_anexos(client, cert, "  12345678z ", key, {"Informe", "REF1"});
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->name, "Informe");  // the announcement's name when the reply gives none
  EXPECT_EQ((*got)->mime, "text/xml");
  EXPECT_EQ(std::string((*got)->content.begin(), (*got)->content.end()), "<x/>");
  const auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signature_valid);
  EXPECT_EQ(requests[0].problem, "");
  // Order matters in this comparison, and the NIF given with blanks and in lower case goes out
  // normalised.
  EXPECT_EQ(
      requests[0].children,
      (std::vector<std::pair<std::string, std::string>>{
          {"nifReceptor", "12345678Z"}, {"identificador", "R1"}, {"codigoOrigen", "O-R1"}, {"referencia", "REF1"}}));

  // An accepted reply without a document: success outside, nothing inside.
  auto empty = consulta_anexos(client, cert, "12345678Z", key, {"Vacío", "REF2"});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  auto refused = consulta_anexos(client, cert, "12345678Z", key, {"Rechazado", "REF3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DehuError::rejected("4005", "no disponible"));

  // No reference: no request at all.
  mock.clear_requests();
  auto link_only = consulta_anexos(client, cert, "12345678Z", key, {"Enlace", std::nullopt});
  ASSERT_TRUE(link_only);
  EXPECT_FALSE(*link_only);
  EXPECT_EQ(mock.request_count(), 0u);
}

// The refusal is set for a alone, so b serves the document. The annexes are then asked for with b
// directly, without trying a again.
TEST_F(Download, SavesDocumentAndAnnexesWithTheCertificateThatAnswered) {
  auto m = envio("R1");
  m.annexes = {MockAnnex{"Informe técnico", "REF1", MockDocument{"informe.pdf", "application/pdf", "uno", false}, {}},
               MockAnnex{"Plano", "REF2", MockDocument{"plano.dwg", "application/octet-stream", "dos", false}, {}}};
  serve({m}, {{pki.holder("a").fingerprint, MockRefusal{"4102", "certificado no autorizado"}}});

  const auto results = run(target({"a", "b"}), {item(m)});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].saved) << results[0].error.value_or("");
  EXPECT_EQ(results[0].note, std::nullopt);
  EXPECT_EQ(*results[0].saved, holder_dir() / "2024-03-05 AEAT - Requerimiento [R1].pdf");
  // Annex files take the document's own file name, informe.pdf, and not the announced title, and
  // are numbered from 1. They sort before the main document because, after the closing bracket, a
  // blank comes before a full stop.
  EXPECT_EQ(names(holder_dir()), (std::vector<std::string>{
                                     "2024-03-05 AEAT - Requerimiento [R1] anexo 1 - informe.pdf",
                                     "2024-03-05 AEAT - Requerimiento [R1] anexo 2 - plano.dwg",
                                     "2024-03-05 AEAT - Requerimiento [R1].pdf",
                                 }));
  EXPECT_EQ(slurp(*results[0].saved), "%PDF documento");
  // Whatever is downloaded must not be executable for owner, group or others.
  struct stat st {};
  ASSERT_EQ(::stat(results[0].saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // a refused, b answered; both annexes asked with b.
  const auto requests = mock.requests();
  // One refused query, one answered and two for annexes. Asserted first because the lines below
  // index up to 3.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].token_fingerprint, pki.holder("a").fingerprint);
  EXPECT_EQ(requests[1].operation, "ConsultaRealizadas");
  EXPECT_EQ(requests[1].children, (std::vector<std::pair<std::string, std::string>>{{"identificador", "R1"},
                                                                                    {"codigoOrigen", "O-R1"},
                                                                                    {"nifPeticion", "12345678Z"},
                                                                                    {"nombrePeticion", "Ana Pérez"},
                                                                                    {"concepto", "Requerimiento"}}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].token_fingerprint, pki.holder("b").fingerprint) << i;
  EXPECT_EQ(requests[2].operation, "ConsultaAnexos");
}

// The document is saved, so there is no error; the missing annexes are listed in the note instead.
// The one without a reference is named alone, and the refused one adds the service's reason in
// parentheses.
TEST_F(Download, MissingAnnexesBecomeTheNote) {
  auto m = envio("R1");
  m.annexes = {MockAnnex{"Solo enlace", std::nullopt, std::nullopt, {}},
               MockAnnex{"Caído", "REF2", std::nullopt, MockRefusal{"4005", "no disponible"}}};
  serve({m});
  const auto results = run(target(), {item(m)});
  ASSERT_TRUE(results[0].saved) << results[0].error.value_or("");
  EXPECT_EQ(results[0].note,
            "Descargado, pero faltan anexos: Solo enlace, Caído (DEHú ha rechazado la consulta (4005): no disponible)");
  EXPECT_EQ(names(holder_dir()), std::vector<std::string>{"2024-03-05 AEAT - Requerimiento [R1].pdf"});
}

// The good item comes last on purpose: it is saved only if none of the four failures before it
// ended the run, the broken connection included.
TEST_F(Download, FailuresOfOneItemAreItsOwn) {
  auto link = envio("L1");
  link.document.reset();
  // Here a link is an error and leaves no file, unlike the access request, which saves a text note
  // in its place.
  link.link = "https://sede.prueba.test/doc";
  auto none = envio("N1");
  none.document.reset();
  auto office = envio("S1");
  // The code is not 3009, but the message mentions it. The text shown to the user must then differ
  // from the plain display of the error, as the two checks below require.
  office.reject = MockRefusal{"4444", "Error 3009 documento en sede"};
  auto cut = envio("C1");
  // The last field makes the mock break off the transfer, and the large body leaves plenty unsent.
  // The item ends in a connection error.
  cut.document = MockDocument{"grande.pdf", "application/pdf", std::string(200'000, 'x'), true};
  auto good = envio("G1");
  serve({link, none, office, cut, good});

  const auto results = run(target(), {item(link), item(none), item(office), item(cut), item(good)});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].error, "DEHú no envía el documento, solo un enlace: https://sede.prueba.test/doc");
  EXPECT_EQ(results[1].error, "DEHú no ha devuelto ningún documento para este envío.");
  const DehuError office_error = DehuError::rejected("4444", "Error 3009 documento en sede");
  EXPECT_EQ(results[2].error, dehu_error_user_text(office_error));
  EXPECT_NE(results[2].error, office_error.display());
  ASSERT_TRUE(results[3].error);
  EXPECT_TRUE(results[3].error->starts_with("no se ha podido conectar con DEHú")) << *results[3].error;
  EXPECT_TRUE(results[4].saved);
  // Only the good item's file; no partial or temporary file of the cut one.
  EXPECT_EQ(names(holder_dir()), std::vector<std::string>{"2024-03-05 AEAT - Requerimiento [G1].pdf"});
}

// A regular file stands where the folder should be, so no folder can be made under that path. The
// failure belongs to the item's result and is not thrown.
TEST_F(Download, UnwritableFolderIsTheItemsError) {
  auto m = envio("R1");
  serve({m});
  const fs::path blocker = docs.path() / "archivo";
  // The temporary stream closes at the end of the statement, so the file is there before the
  // download starts.
  std::ofstream(blocker) << "x";
  const auto results = realizada_download_blocking(client, target(), {item(m)}, blocker.string());
  ASSERT_TRUE(results[0].error);
  EXPECT_TRUE(results[0].error->starts_with("no se ha podido guardar en " + blocker.string() + ": "))
      << *results[0].error;
}

// The folder is compared by whole path components after normalising, so a trailing slash or a "./"
// makes no difference and Docs2 is not taken to be under Docs. A path that is the folder itself,
// or a relative folder against an absolute path, comes back whole.
TEST(DownloadRelPath, UnderTheFolderOrWhole) {
  EXPECT_EQ(download_rel_path("/d/Docs", "/d/Docs/Ana (1)/x.pdf"), "Ana (1)/x.pdf");
  EXPECT_EQ(download_rel_path("/d/Docs/", "/d/Docs/./Ana/x.pdf"), "Ana/x.pdf");
  EXPECT_EQ(download_rel_path("/d/Docs", "/d/Docs2/x.pdf"), "/d/Docs2/x.pdf");
  EXPECT_EQ(download_rel_path("/d/Docs", "/d/Docs"), "/d/Docs");
  EXPECT_EQ(download_rel_path("docs", "/d/docs/x.pdf"), "/d/docs/x.pdf");
}

}  // namespace
