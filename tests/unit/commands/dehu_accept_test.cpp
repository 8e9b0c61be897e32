// Opening envíos and saved files: the per-envío turns, the folder and path
// rules, the refusals of the file opener, which paths dehu_file_open may
// touch, and the local records after an accepted access.
#include "commands/dehu_accept.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db_fixture.hpp"
#include "vault/state.hpp"

using namespace vq;
using namespace vq::commands;
namespace fs = std::filesystem;

namespace {

TEST(KeyedTurns, ASecondCallForTheSameEnvioWaitsForTheFirst) {
  // Posted jobs are collected here instead of run, so the test decides when a waiting call goes
  // on. The queue is captured by reference and has to be declared before the turns that use it.
  std::deque<std::move_only_function<void()>> posted;
  KeyedTurns turns([&posted](std::move_only_function<void()> job) { posted.push_back(std::move(job)); });
  std::vector<std::string> ran;
  // Declared after the turns, so a turn still held when the test ends is let go before the object
  // it belongs to is destroyed.
  std::optional<KeyedTurns::Held> first, second;

  turns.acquire("N1", [&](KeyedTurns::Held h) {
    ran.push_back("first");
    first = std::move(h);
  });
  // N1 is taken, so this callback is kept for later. N2 below is free and runs at once, which
  // shows that different envíos do not wait for each other.
  turns.acquire("N1", [&](KeyedTurns::Held h) {
    ran.push_back("second");
    second = std::move(h);
  });
  turns.acquire("N2", [&](KeyedTurns::Held) { ran.push_back("other"); });  // let go at once
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "other"}));
  EXPECT_TRUE(posted.empty());
  EXPECT_TRUE(turns.held("N1"));
  EXPECT_FALSE(turns.held("N2"));

  // Letting go does not run the waiting callback on the spot but posts it. The key counts as held
  // in between, so a third call could not slip in before the second.
  first.reset();  // the first run ends: the turn passes on
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(turns.held("N1"));
  posted.front()();
  posted.pop_front();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "other", "second"}));
  EXPECT_TRUE(turns.held("N1"));
  second.reset();
  EXPECT_FALSE(turns.held("N1"));
  EXPECT_TRUE(posted.empty());

  // The opened mark is kept apart from the turns: holding and letting go of N1 did not set it. It
  // compares the identifier with its case, so "n1" is another envío.
  EXPECT_FALSE(turns.opened("N1"));
  turns.mark_opened("N1");
  EXPECT_TRUE(turns.opened("N1"));
  EXPECT_FALSE(turns.opened("n1"));
}

// A folder of the caller's own is used exactly as given, outer spaces included; trimming only
// decides whether it is blank. The own flag tells it from the documents folder, and with both
// blank there is no folder at all.
TEST(AcceptFolder, CarpetaWhenNotBlankElseTheDocumentsFolder) {
  EXPECT_EQ(accept_folder(std::string(" /x "), "/docs")->folder, " /x ");
  EXPECT_TRUE(accept_folder(std::string(" /x "), "/docs")->own);
  EXPECT_EQ(accept_folder(std::string("   "), "/docs")->folder, "/docs");
  EXPECT_FALSE(accept_folder(std::string("   "), "/docs")->own);
  EXPECT_EQ(accept_folder(std::nullopt, "/docs")->folder, "/docs");
  EXPECT_FALSE(accept_folder(std::nullopt, "  "));
  EXPECT_FALSE(accept_folder(std::string(""), ""));
}

// The folder must match in whole path components, so "/docsx" is not inside "/docs", while extra
// slashes make no difference. A blank or relative documents folder contains nothing here, and the
// full path is kept.
TEST(DownloadRelPath, InsideTheDocumentsFolderOrTheFullPath) {
  struct Case {
    std::string docs, document, rel;
  };
  const std::vector<Case> cases{
      {"/docs", "/docs/Ana (1)/a.pdf", "Ana (1)/a.pdf"},
      {"/docs/", "/docs//Ana (1)/a.pdf", "Ana (1)/a.pdf"},
      {"/docs", "/docsx/a.pdf", "/docsx/a.pdf"},
      {"/docs", "/otra/a.pdf", "/otra/a.pdf"},
      {"  ", "/docs/a.pdf", "/docs/a.pdf"},
      {"docs", "/docs/a.pdf", "/docs/a.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_rel_path(c.docs, c.document), c.rel) << c.docs << " " << c.document;
}

// Stands in for the desktop's opener: each call is noted and succeeds. The functions hold a
// pointer to this object, so it must outlive the opener and not be moved.
struct Recorder {
  std::vector<std::string> calls;
  FileOpener opener() {
    FileOpener o;
    o.open = [this](const fs::path& p) -> std::expected<void, std::string> {
      calls.push_back("open " + p.string());
      return {};
    };
    o.reveal = [this](const fs::path& p) -> std::expected<void, std::string> {
      calls.push_back("reveal " + p.string());
      return {};
    };
    return o;
  }
};

TEST(OpenRefusal, ProgramsLaunchersAndExecutableFilesAreOnlyShownInTheirFolder) {
  test::TempDir files;
  const auto make = [&](const std::string& name, const std::string& content, bool executable = false) {
    const fs::path p = files / name;
    test::write_file(p, content);
    if (executable) fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
    return p;
  };
  const fs::path pdf = make("notificación.pdf", "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n");
  const fs::path txt = make("nota.txt", "Comparecencia registrada en DEHú el .\n");
  // The bytes of a real program, used below under a .pdf name, so only its content can give it
  // away.
  const std::string elf = test::read_file("/bin/true");
  // Each file is refused for a different reason: the execute bit, the launcher extension in either
  // case, the program header, the script's first line and the Windows executable. The length 6 is
  // given because the last content holds NUL bytes, and the plain constructor would stop at the
  // first.
  const std::vector<fs::path> refused{
      make("documento.pdf", "%PDF-1.4\n", true),  // any execute bit
      make("abrir.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/true\n"),
      make("ABRIR.Desktop", "[Desktop Entry]\n"),
      make("informe.pdf", elf),  // a program whatever its name says
      make("guion.txt", "#!/bin/sh\necho hola\n"),
      make("setup.exe", std::string("MZ\x90\x00\x03\x00", 6)),
  };
  // The link has a harmless name but leads to a launcher, so the rule must look at the target. The
  // message still names the path that was asked for.
  fs::create_symlink(files / "abrir.desktop", files / "enlace.pdf");

  EXPECT_EQ(open_refusal(pdf), std::nullopt);
  EXPECT_EQ(open_refusal(txt), std::nullopt);
  Recorder rec;
  const FileOpener opener = rec.opener();
  auto all = refused;
  all.push_back(files / "enlace.pdf");
  for (const auto& p : all) {
    const auto why = open_refusal(p);
    ASSERT_TRUE(why) << p;
    EXPECT_EQ(*why, "Por seguridad, Velmoranquist no abre programas, ficheros ejecutables ni lanzadores: " +
                        p.string() + ". Puedes verlo en su carpeta.");
    // The flag false asks to open the file and true to show it in its folder. Only the first is
    // refused, with the very text of open_refusal.
    const auto opened = saved_file_open(opener, p, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), *why);
    EXPECT_TRUE(saved_file_open(opener, p, true)) << p;  // showing it in its folder still works
  }
  EXPECT_TRUE(saved_file_open(opener, pdf, false));
  // One call for each refused file and one for the PDF: a refused opening must not have reached
  // the opener at all, or the count would be higher.
  ASSERT_EQ(rec.calls.size(), all.size() + 1);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(rec.calls[i], "reveal " + all[i].string());
  EXPECT_EQ(rec.calls.back(), "open " + pdf.string());
}

// Two records supply the saved paths: N1 has a downloaded document, and N2 an opened envío with
// both a document and a receipt.
class FileOpenAllowed : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    db::Realizada r;
    r.identificador = "N1";
    ASSERT_TRUE(db::dehu_realizadas_record_search(db(), "ab", {r}, 1, std::nullopt));
    ASSERT_TRUE(
        db::dehu_realizada_download_result(db(), "AB", "N1", std::string("/bajadas/Ana/doc.pdf"), std::nullopt, 1));
    db::DehuAcceso a;
    a.identificador = "N2";
    a.documento = "/elegida/doc2.pdf";
    a.justificante = "/elegida/doc2 justificante.pdf";
    ASSERT_TRUE(db::dehu_acceso_record(db(), a));
  }
  // The callback returns true to have the changed settings stored.
  void docs(const std::string& folder) {
    ASSERT_TRUE(db::settings_update(db(), [&](db::Settings& s) {
      s.dehu_docs_dir = folder;
      return true;
    }));
  }
  // A database error gives false but also fails the test, so it cannot pass for a refusal where
  // one is expected.
  bool allowed(const std::string& path) {
    auto r = file_open_allowed(db(), path);
    EXPECT_TRUE(r) << r.error();
    return r && *r;
  }
};

// Several refused paths begin with the recorded folder and then climb out through "..", so
// comparing the start of the text is not enough. "/bajadas/Ana/../../etc/passwd" really means
// "/etc/passwd".
TEST_F(FileOpenAllowed, OnlySavedFilesAndTheirFoldersWhateverTheDocumentsFolder) {
  // The documents folder of the settings opens nothing by itself, not even
  // when a page has set it to the root.
  for (const char* folder : {"/docs", "/", "   "}) {
    docs(folder);
    EXPECT_TRUE(allowed("/bajadas/Ana/doc.pdf")) << folder;
    EXPECT_TRUE(allowed("/elegida/doc2 justificante.pdf")) << folder;  // an opened envío's receipt
    EXPECT_TRUE(allowed("/elegida/doc2.pdf")) << folder;
    for (const char* refused :
         {"/bajadas/otro.pdf", "/docs/Luis/x.pdf", "/docs/../etc/passwd", "/elegida/otro.pdf", "/etc/passwd",
          "/etc/hostname", "/bajadas/Ana/../../etc/passwd", "/bajadas/Ana/..", "/bajadas/Ana/x/../../../etc/passwd"})
      EXPECT_FALSE(allowed(refused)) << folder << " " << refused;
  }
}

// A file without a record of its own needs two things: its folder holds a recorded document, and
// that folder lies inside the documents folder. A recorded file needs neither.
TEST_F(FileOpenAllowed, BesideARecordedDocumentOnlyInsideTheDocumentsFolder) {
  ASSERT_TRUE(
      db::dehu_realizada_download_result(db(), "AB", "N1", std::string("/docs/Ana (1Z)/doc.pdf"), std::nullopt, 2));
  db::Realizada r;
  r.identificador = "N3";
  ASSERT_TRUE(db::dehu_realizadas_record_search(db(), "ab", {r}, 1, std::nullopt));
  ASSERT_TRUE(db::dehu_realizada_download_result(db(), "AB", "N3", std::string("/tmp/x.pdf"), std::nullopt, 2));
  struct Case {
    const char* folder;
    const char* path;
    bool allowed;
  };
  // "/docs/otro.pdf" is inside the documents folder but no recorded document lies directly beside
  // it. "/tmp/otro.pdf" is the reverse. With a blank documents folder only the recorded document
  // itself remains allowed.
  for (const Case& c : std::initializer_list<Case>{
           {"/docs", "/docs/Ana (1Z)/doc anexo 1 - a.pdf", true},  // beside, inside the documents folder
           {"/docs", "/docs/Ana (1Z)/doc justificante.pdf", true},
           {"/docs", "/tmp/x.pdf", true},      // the recorded file itself
           {"/docs", "/tmp/otro.pdf", false},  // beside a record outside the documents folder
           {"/docs", "/tmp/.bashrc", false},
           {"/docs", "/docs/otro.pdf", false},
           {"/docs/", "/docs/Ana (1Z)/a.pdf", true},
           {"/otra", "/docs/Ana (1Z)/a.pdf", false},
           {"   ", "/docs/Ana (1Z)/a.pdf", false},
           {"   ", "/docs/Ana (1Z)/doc.pdf", true},
       }) {
    docs(c.folder);
    EXPECT_EQ(allowed(c.path), c.allowed) << c.folder << " " << c.path;
  }
}

class AcceptRecord : public test::DbTest {
 protected:
  db::DehuItem item() {
    db::DehuItem i;
    i.identificador = "N1";
    i.codigo_origen = "O1";
    i.tipo = db::DehuTipo::Notificacion;
    i.concepto = "Requerimiento";
    i.emisor = "AEAT";
    return i;
  }
  dehu::DehuTarget target() { return {"NIF:12345678Z", "12345678Z", "Ana", {}}; }
  // No receipt is set, as happens when DEHú does not give one yet; the record must be written all
  // the same, with that column empty.
  dehu::ComparecenciaOutcome outcome() {
    dehu::ComparecenciaOutcome o;
    o.documento = "/docs/Ana (12345678Z)/doc.pdf";
    o.via = "FP";
    o.nota = "DEHú aún no da el justificante: pídelo luego desde Documentos";
    o.fecha_evento = "2024-06-01";
    return o;
  }
  // The time, the user and the documents folder are fixed, so the rows can be compared as exact
  // text. The vault state is never opened, so the records stay local.
  std::expected<void, std::string> record() {
    return comparecencia_record(db(), vault, "NIF:12345678Z", "N1", item(), target(), outcome(), 1'700'000'000,
                                "ana@pc", "/docs");
  }
  vault::VaultState vault;
};

// One accepted access leaves a row in four tables, each with its own view of it. The access row
// ends in a bar because the receipt is empty.
TEST_F(AcceptRecord, EveryLocalRecordOfTheAccess) {
  ASSERT_TRUE(record());
  EXPECT_EQ(cli("SELECT identificador, clave, nif, tipo, at, by, via, fecha_evento, documento, justificante FROM "
                "dehu_accesos;"),
            "N1|NIF:12345678Z|12345678Z|notificacion|1700000000|ana@pc|FP|2024-06-01|/docs/Ana (12345678Z)/doc.pdf|\n");
  // The client's key stands in the fingerprint column, as this access is recorded under a client.
  // The state ACEPTADA is added while recording, since item() does not set one.
  EXPECT_EQ(cli("SELECT fingerprint, file_path, json_extract(item_json, '$.estado') FROM dehu_realizadas;"),
            "NIF:12345678Z|/docs/Ana (12345678Z)/doc.pdf|ACEPTADA\n");
  // The path is stored relative to "/docs", following the rule of download_rel_path.
  EXPECT_EQ(cli("SELECT identificador, rel_path FROM dehu_downloads;"), "N1|Ana (12345678Z)/doc.pdf\n");
  EXPECT_EQ(cli("SELECT identificador, seen FROM dehu_seen;"), "N1|1\n");
}

// By now the envío is open at DEHú and that cannot be taken back, so the error must say so and
// tell where the document is. A refusal in either table has to give the same text.
TEST_F(AcceptRecord, AFailureAfterTheAccessSaysTheEnvioWasOpenedAndWhereItsDocumentIs) {
  for (const std::string table : {"dehu_accesos", "dehu_downloads"}) {
    // Removes the trigger of the pass before, so that just one table refuses its insert each time.
    // IF EXISTS covers the first pass, when there is none.
    cli("DROP TRIGGER IF EXISTS refuse_dehu_accesos_i; DROP TRIGGER IF EXISTS refuse_dehu_downloads_i;");
    refuse_key(table, "identificador", "N1");
    const auto r = record();
    ASSERT_FALSE(r) << table;
    EXPECT_EQ(r.error(),
              "DEHú ya ha registrado la apertura y el documento está guardado en /docs/Ana (12345678Z)/doc.pdf, "
              "pero no se ha podido anotar en este equipo: base de datos: refused")
        << table;
  }
}

}  // namespace
