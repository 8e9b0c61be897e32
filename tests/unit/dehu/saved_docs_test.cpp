#include "dehu/saved_docs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "util/text.hpp"

using namespace vq;
using namespace vq::dehu;

namespace {

namespace fs = std::filesystem;

db::Realizada item_of(std::string emisor, std::string concepto, std::string id,
                      std::string when = "2024-03-05T10:11:12+01:00") {
  db::Realizada r;
  r.emisor = std::move(emisor);
  r.concepto = std::move(concepto);
  r.identificador = std::move(id);
  r.puesta_disposicion = std::move(when);
  return r;
}

DehuAttachment att(std::string name, std::string mime, std::string content = "x") {
  return DehuAttachment{std::move(name), std::move(mime), util::Bytes(content.begin(), content.end())};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SavedDocsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("vq-saved-docs-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

TEST(FileNameClean, Cases) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases{
      {"  Informe:  2024/01 \t final.. ", 100, "Informe 2024 01 final"},
      {"a|b", 1, "a"},
      {"...", 100, ""},
      {"x.", 100, "x"},
      {"abc def", 4, "abc"},
      {"ñññ", 2, "ññ"},
      {"a. . .", 100, "a"},
      {"a\x7f"
       "b\xc2\x85"
       "c\xc2\xa0"
       "d",
       100, "a b c d"},  // DEL, NEL, no-break space
      {"q\u3000r<s>t", 100, "q r s t"},
      {"", 10, ""},
      // Invisible format characters are dropped, not made spaces.
      {"factura\u202efdp.jar", 100, "facturafdp.jar"},  // right-to-left override
      {"a\u200bb\u200cc\u200dd\u200ee\u200ff", 100, "abcdef"},
      {"\u2066x\u2069 \u2067y\u2068 \u202az\u202c", 100, "x y z"},
      {"\ufeffinicio\u00ad\u2060\u061c", 100, "inicio"},
      {"a \u200b b", 100, "a b"},
      {"\U000E0041\u202e", 100, ""},  // a tag character and an override only
      {"\u202eabc", 2, "ab"},         // not counted among the characters kept
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_clean(c.in, c.max), c.out) << c.in;
}

TEST(DocBaseName, DateIssuerSubjectIdentifier) {
  EXPECT_EQ(dehu_doc_base_name(item_of("AEAT", "Requerimiento", "N123")), "2024-03-05 AEAT - Requerimiento [N123]");
  EXPECT_EQ(dehu_doc_base_name(item_of("", "", "")), "2024-03-05  -  []");
  EXPECT_EQ(dehu_doc_base_name(item_of("A", "B", "C", "")), "sin-fecha A - B [C]");
  EXPECT_EQ(dehu_doc_base_name(item_of("A", "B", "C", "2024-03-0")), "sin-fecha A - B [C]");
  // The tenth byte inside a two-byte character.
  EXPECT_EQ(dehu_doc_base_name(item_of("A", "B", "C", "2024-03-0\xc3\xb1")), "sin-fecha A - B [C]");
  EXPECT_EQ(dehu_doc_base_name(item_of(repeat("e", 70), repeat("s", 90), repeat("i", 50))),
            "2024-03-05 " + repeat("e", 60) + " - " + repeat("s", 80) + " [" + repeat("i", 40) + "]");
}

TEST(AttachmentExtension, Cases) {
  struct Case {
    std::string name, mime, ext;
  };
  const std::vector<Case> cases{
      {"Notificación.PDF", "", "pdf"},
      {"datos.tar.gz", "", "gz"},
      {"foto.jpeg2000", "application/pdf", "pdf"},
      {"x.pdf?", "text/plain", "txt"},
      {"acta.", "application/pdf", ""},
      {"acta", "application/pdf; charset=binary", "pdf"},
      {"acta", "Application/PDF", "bin"},
      {"acta", " text/xml ", "xml"},
      {".profile", "application/zip", "zip"},
      {"", "", "bin"},
      {"dir.pdf/..", "text/html", "html"},
      {"C:\\docs\\a.Xml", "", "xml"},
      {"a.p\xff", "", "bin"},
      // Kinds of document keep their extension.
      {"Oficio.DOCX", "", "docx"},
      {"firma.xsig", "", "xsig"},
      {"foto.JPG", "", "jpg"},
      // Programs, installers, scripts and launchers get one that runs nothing.
      {"factura\u202efdp.jar", "application/pdf", "jar.descarga"},
      {"setup.EXE", "", "exe.descarga"},
      {"instalar.sh", "text/plain", "sh.descarga"},
      {"a.py", "", "py.descarga"},
      {"a.bat", "", "bat.descarga"},
      {"a.cmd", "", "cmd.descarga"},
      {"a.com", "", "com.descarga"},
      {"a.msi", "", "msi.descarga"},
      {"a.run", "", "run.descarga"},
      {"a.pl", "", "pl.descarga"},
      {"a.rb", "", "rb.descarga"},
      {"a.js", "", "js.descarga"},
      {"a.vbs", "", "vbs.descarga"},
      {"a.ps1", "", "ps1.descarga"},
      {"a.lnk", "", "lnk.descarga"},
      {"a.xlsm", "", "xlsm.descarga"},
      {"a.svg", "", "svg.descarga"},
      // Longer than five characters: the MIME type decides, as for any name.
      {"a.desktop", "", "bin"},
      {"a.AppImage", "application/pdf", "pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachment_extension(att(c.name, c.mime)), c.ext) << c.name;
}

TEST(DocFileNames, NoInvisibleCharacterAndNoNameThatRuns) {
  const auto item = item_of("AEAT\u200b", "Requerimiento\u202e", "N1");
  const std::string base = "2024-03-05 AEAT - Requerimiento [N1]";
  EXPECT_EQ(dehu_doc_file_name(item, attachment_extension(att("Notificación.exe", ""))), base + ".exe.descarga");
  struct Case {
    std::string annex, file;
  };
  const std::vector<Case> cases{
      {"factura\u202efdp.jar", base + " anexo 1 - facturafdp.jar.descarga"},
      {"instalar.sh", base + " anexo 1 - instalar.sh.descarga"},
      {"informe.final.pdf", base + " anexo 1 - informe.final.pdf"},
      {"\u2067.pdf", base + " anexo 1 - .pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(dehu_annex_file_name(item, 1, att(c.annex, "")), c.file) << c.annex;
}

TEST(HolderFolderName, NameAndNifCleaned) {
  DehuTarget t;
  t.name = "  García / Hijos ";
  t.nif = "b12345678";
  EXPECT_EQ(holder_folder_name(t), "García Hijos (b12345678)");
  // 100 characters of three bytes each would be 300 bytes: cut to fit 255.
  t.name = repeat("€", 120);
  const std::string long_name = holder_folder_name(t);
  EXPECT_LE(long_name.size(), kFileNameMaxBytes);
  EXPECT_EQ(long_name, repeat("€", 85));
}

TEST(DocFileNames, LongNamesShortenedAnnexFirstThenSubjectThenIssuer) {
  // Fits: unchanged.
  const auto small = item_of("AEAT", "Requerimiento", "N123");
  EXPECT_EQ(dehu_annex_file_name(small, 2, att("informe.final.pdf", "")),
            "2024-03-05 AEAT - Requerimiento [N123] anexo 2 - informe.final.pdf");
  EXPECT_EQ(dehu_doc_file_name(small, "pdf"), "2024-03-05 AEAT - Requerimiento [N123].pdf");

  // Issuer 60 and subject 80 two-byte characters, identifier 40: the main
  // name is 10+120+160+40+7+4 = 341 bytes.
  const auto big = item_of(repeat("é", 60), repeat("ñ", 80), repeat("i", 40));
  const std::string main = dehu_doc_file_name(big, "pdf");
  EXPECT_LE(main.size(), kFileNameMaxBytes);
  EXPECT_GE(main.size(), kFileNameMaxBytes - 1);
  EXPECT_TRUE(util::utf8_valid(main));
  EXPECT_TRUE(main.starts_with("2024-03-05 " + repeat("é", 60) + " - ñ")) << main;  // issuer kept
  EXPECT_TRUE(main.ends_with(" [" + repeat("i", 40) + "].pdf")) << main;

  // Annex name gives way first, then the subject.
  const auto mid = item_of("AEAT", repeat("ñ", 80), "N1");
  const std::string annex = dehu_annex_file_name(mid, 1, att(repeat("á", 60) + ".pdf", ""));
  EXPECT_LE(annex.size(), kFileNameMaxBytes);
  EXPECT_TRUE(annex.starts_with("2024-03-05 AEAT - " + repeat("ñ", 80) + " [N1] anexo 1 - á")) << annex;
  EXPECT_TRUE(annex.ends_with("á.pdf"));

  const std::string squeezed = dehu_annex_file_name(big, 1, att(repeat("á", 60) + ".pdf", ""));
  EXPECT_LE(squeezed.size(), kFileNameMaxBytes);
  EXPECT_TRUE(util::utf8_valid(squeezed));
  EXPECT_TRUE(squeezed.ends_with(" [" + repeat("i", 40) + "] anexo 1 - .pdf")) << squeezed;
}

TEST(DocFileNames, ShorteningTable) {
  // Each row: the item's issuer, subject and identifier, the annex name (none:
  // the main document), and the parts as they end up in the file name. Only
  // names over 255 bytes change: the annex name gives way first, then the
  // subject, then the issuer, always at a character boundary; the date, the
  // identifier, the separators and the extension stay whole.
  struct Case {
    std::string issuer, subject, id;
    std::optional<std::string> annex;
    std::string want_issuer, want_subject, want_annex;
  };
  const std::string i40 = repeat("i", 40);
  const std::vector<Case> cases = {
      {"AEAT", "Requerimiento", "N1", "acta", "AEAT", "Requerimiento", "acta"},  // fits: unchanged
      {"AEAT", repeat("ñ", 80), "N1", repeat("á", 60), "AEAT", repeat("ñ", 80), repeat("á", 28)},
      {repeat("é", 60), repeat("ñ", 80), i40, repeat("á", 60), repeat("é", 60), repeat("ñ", 31), ""},
      {repeat("€", 60), repeat("€", 80), i40, "a", repeat("€", 60), "€", ""},
      {repeat("𝄞", 60), repeat("ñ", 80), i40, "a", repeat("𝄞", 45), "", ""},
      {repeat("é", 60), repeat("ñ", 80), i40, std::nullopt, repeat("é", 60), repeat("ñ", 37), ""},
      {repeat("𝄞", 60), repeat("ñ", 80), i40, std::nullopt, repeat("𝄞", 48), "", ""},
      {"A", "B" + repeat(" ", 1) + repeat("x", 79), "N", std::nullopt, "A", "B " + repeat("x", 78), ""},  // 80 chars
  };
  for (const auto& c : cases) {
    const auto item = item_of(c.issuer, c.subject, c.id);
    const std::string base = "2024-03-05 " + c.want_issuer + " - " + c.want_subject + " [" + c.id + "]";
    const std::string got =
        c.annex ? dehu_annex_file_name(item, 1, att(*c.annex + ".pdf", "")) : dehu_doc_file_name(item, "pdf");
    const std::string want = c.annex ? base + " anexo 1 - " + c.want_annex + ".pdf" : base + ".pdf";
    EXPECT_EQ(got, want) << c.issuer.size() << "/" << c.subject.size() << "/" << c.annex.value_or("-").size();
    EXPECT_LE(got.size(), kFileNameMaxBytes);
    EXPECT_TRUE(util::utf8_valid(got));
  }
}

TEST_F(SavedDocsDir, SavesDocumentAndAnnexesInTheHolderFolder) {
  const auto item = item_of("AEAT", "Requerimiento", "N123");
  const auto saved = dehu_documents_save(dir, "Ana (X1)", item, att("doc.PDF", "", "main"),
                                         {att("a.pdf", "", "one"), att("a.pdf", "", "two"), att("", "text/xml", "3")});
  ASSERT_TRUE(saved) << saved.error().display();
  const fs::path holder = dir / "Ana (X1)";
  EXPECT_EQ(*saved, holder / "2024-03-05 AEAT - Requerimiento [N123].pdf");
  EXPECT_EQ(names(holder), (std::vector<std::string>{
                               "2024-03-05 AEAT - Requerimiento [N123] anexo 1 - a.pdf",
                               "2024-03-05 AEAT - Requerimiento [N123] anexo 2 - a.pdf",
                               "2024-03-05 AEAT - Requerimiento [N123] anexo 3 - anexo.xml",
                               "2024-03-05 AEAT - Requerimiento [N123].pdf",
                           }));
  EXPECT_EQ(slurp(*saved), "main");
  EXPECT_EQ(slurp(holder / "2024-03-05 AEAT - Requerimiento [N123] anexo 2 - a.pdf"), "two");

  // Saving again overwrites the same files; nothing else appears.
  ASSERT_TRUE(dehu_documents_save(dir, "Ana (X1)", item, att("doc.pdf", "", "again"), {}));
  EXPECT_EQ(slurp(*saved), "again");
  EXPECT_EQ(names(holder).size(), 4u);
}

// The service's date text goes into the saved names only as a date: any
// other text (a path, dots, a date written with slashes) names the files
// "sin-fecha", and they land in the holder's folder, beside nothing else.
TEST_F(SavedDocsDir, TheServiceDateTextNamesTheFilesOnlyAsADate) {
  const std::vector<std::string> dates = {"../../../../tmp/x", "2024/03/05T10:00:00", "..........", "2024-03-0\\x"};
  for (const auto& when : dates) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto saved =
        dehu_documents_save(dir, "H", item_of("A", "B", "C", when), att("d.pdf", ""), {att("a.pdf", "", "1")});
    ASSERT_TRUE(saved) << when << ": " << saved.error().display();
    EXPECT_EQ(*saved, dir / "H" / "sin-fecha A - B [C].pdf") << when;
    EXPECT_EQ(names(dir), std::vector<std::string>{"H"}) << when;
    EXPECT_EQ(names(dir / "H"),
              (std::vector<std::string>{"sin-fecha A - B [C] anexo 1 - a.pdf", "sin-fecha A - B [C].pdf"}))
        << when;
  }
}

// A name that is not one plain component is refused before anything is
// joined, with the program's own reason; a plain one is joined as it is.
TEST(DocsPathInside, OnlyOnePlainNameIsJoined) {
  const fs::path folder = "/documentos/titular";
  const std::vector<std::string> refused = {"", ".", "..", "../x", "a/b", "/abs", std::string("a\0b", 3), "\xff"};
  for (const std::string& name : refused) {
    const auto joined = docs_path_inside(folder, name);
    ASSERT_FALSE(joined) << name << " gave " << joined->string();
    EXPECT_EQ(joined.error().display(),
              "no se pudo guardar el documento en «/documentos/titular»: " + std::string(kNotPlainNameText))
        << name;
  }
  for (const std::string name : {"a.pdf", "..a", "a..", "a\\b", " x "}) {
    const auto joined = docs_path_inside(folder, name);
    ASSERT_TRUE(joined) << name;
    EXPECT_EQ(*joined, folder / name);
  }
}

TEST_F(SavedDocsDir, EmptyHolderSavesInTheFolderItself) {
  const auto saved = dehu_documents_save(dir, "  ", item_of("A", "B", "C"), att("x.txt", ""), {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, dir / "2024-03-05 A - B [C].txt");
}

TEST_F(SavedDocsDir, SavedFilesNeverExecutable) {
  // An earlier executable file of the same name is replaced by one that is not.
  const fs::path target = dir / "2024-03-05 A - B [C].sh.descarga";
  { std::ofstream(target) << "old"; }
  fs::permissions(target, fs::perms::owner_all);
  const auto saved = dehu_documents_save(dir, "", item_of("A", "B", "C"), att("run.sh", "", "#!/bin/sh\n"), {});
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_EQ(slurp(*saved), "#!/bin/sh\n");
}

TEST_F(SavedDocsDir, LongAnnexNameSavedShortened) {
  const auto item = item_of(repeat("é", 60), repeat("ñ", 80), "N9");
  const auto saved = dehu_documents_save(dir, "H", item, att("d.pdf", ""), {att(repeat("ó", 60) + ".pdf", "", "a")});
  ASSERT_TRUE(saved) << saved.error().display();
  for (const auto& n : names(dir / "H")) EXPECT_LE(n.size(), kFileNameMaxBytes);
  EXPECT_EQ(names(dir / "H").size(), 2u);
}

TEST_F(SavedDocsDir, UnwritableFolderFailsWithoutPartialFiles) {
  const fs::path blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  const auto failed = dehu_documents_save(blocker, "H", item_of("A", "B", "C"), att("d.pdf", ""), {});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().display().empty());
  EXPECT_EQ(names(dir), std::vector<std::string>{"file"});

  // A main file that cannot be renamed into place (a directory holds its
  // name) leaves no temporary file behind.
  fs::create_directories(dir / "H" / "2024-03-05 A - B [C].pdf" / "inner");
  const auto blocked = dehu_documents_save(dir, "H", item_of("A", "B", "C"), att("d.pdf", ""), {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(names(dir / "H"), std::vector<std::string>{"2024-03-05 A - B [C].pdf"});
}

// A folder below the chosen documents folder that is a link (put there by
// anyone who can write the shared folder) is never written through, however
// deep it is; the chosen folder itself may be a link, as the user gave it.
TEST_F(SavedDocsDir, LinksBelowTheChosenFolderAreRefusedByName) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir / "docs" / "real");
  fs::create_symlink(elsewhere, dir / "docs" / "Ana (X1)");
  fs::create_symlink(elsewhere, dir / "docs" / "real" / "inner");
  fs::create_symlink(dir / "docs", dir / "chosen-link");
  struct Case {
    fs::path chosen;
    fs::path folder;
    std::string link;  // empty: opened
  };
  const Case cases[] = {
      {dir / "docs", dir / "docs" / "Ana (X1)", "Ana (X1)"},
      {dir / "docs", dir / "docs" / "real" / "inner", "real/inner"},
      {dir / "docs", dir / "docs" / "real" / "inner" / "new", "real/inner"},
      {dir / "docs/", dir / "docs" / "Ana (X1)", "Ana (X1)"},
      {dir / "chosen-link", dir / "chosen-link" / "real", ""},
      {dir / "docs", dir / "docs", ""},
  };
  for (const auto& c : cases) {
    auto opened = docs_folder_open(c.chosen, c.folder);
    if (c.link.empty()) {
      EXPECT_TRUE(opened) << c.folder;
      continue;
    }
    ASSERT_FALSE(opened) << c.folder;
    EXPECT_EQ(opened.error().why(), "«" + c.link + "» " + std::string(kDocsLinkText));
  }
  const auto saved = dehu_documents_save(dir / "docs", "Ana (X1)", item_of("A", "B", "C"), att("d.pdf", ""), {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "no se pudo guardar el documento en «" + (dir / "docs" / "Ana (X1)").string() +
                                         "»: «Ana (X1)» " + std::string(kDocsLinkText));
  EXPECT_TRUE(names(elsewhere).empty());
}

}  // namespace
