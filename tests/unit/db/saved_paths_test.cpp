// Where saved documents lie: the folder comparison that decides whether a file
// may be opened, and the resolution of shared relative paths.
#include <gtest/gtest.h>

#include <fstream>

#include "db/dehu_downloads.hpp"
#include "test_support.hpp"

using vq::db::download_mark_path;
using vq::db::download_mark_resolve;
using vq::db::path_parent_folder;
using vq::db::saved_file_parent_match;

namespace {

TEST(SavedFileParentMatch, ComparesPosixComponents) {
  using O = std::optional<std::string>;
  struct Case {
    O folder;
    std::vector<std::string> recorded;
    bool match;
  };
  const std::vector<Case> cases = {
      {"/docs/Ana (123)", {"/docs/Ana (123)/x.pdf"}, true},
      {"/docs//Ana (123)/", {"/docs/Ana (123)/x.pdf"}, true},        // repeated and trailing separators
      {"/docs/./Ana (123)", {"//docs/Ana (123)/./x.pdf"}, true},     // "." inside ignored
      {"/docs/ana (123)", {"/docs/Ana (123)/x.pdf"}, false},         // case matters
      {"/docs/Ana (123)", {"/docs/Ana (123)/sub/x.pdf"}, false},     // deeper file
      {"/docs/Ana (123)/sub/..", {"/docs/Ana (123)/x.pdf"}, false},  // ".." never resolved
      {"/docs/Ana (123)/sub/..", {"/docs/Ana (123)/sub/../x.pdf"}, true},
      {"docs/Ana", {"/docs/Ana/x.pdf"}, false},  // relative differs from absolute
      {"./docs", {"./docs/x.pdf"}, true},
      {"./docs", {"docs/x.pdf"}, false},         // a leading "." counts
      {"C:\\Docs", {"C:\\Docs\\x.pdf"}, false},  // "\" is no separator here
      {"", {"x.pdf"}, true},                     // the empty folder of a bare name
      {std::nullopt, {"/"}, true},               // two absent folders
      {std::nullopt, {"", ""}, false},           // empty paths are skipped
      {"", {""}, false},
      {"/a", {"", "/b/y.pdf", "/a/x.pdf"}, true},  // any recorded path
      {"/a", {}, false},
      {std::nullopt, {"/a/x.pdf"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saved_file_parent_match(c.folder, c.recorded), c.match)
        << (c.folder ? *c.folder : "<none>") << " vs " << (c.recorded.empty() ? "" : c.recorded.back());
  }
}

TEST(SavedFileParentMatch, ParentFolderOfAPath) {
  EXPECT_EQ(path_parent_folder("/docs/Ana/x.pdf"), "/docs/Ana");
  EXPECT_EQ(path_parent_folder("/x.pdf"), "/");
  EXPECT_EQ(path_parent_folder("x.pdf"), "");
  EXPECT_EQ(path_parent_folder("/"), std::nullopt);
  EXPECT_EQ(path_parent_folder(""), std::nullopt);
  // The parent of a path always matches the path's own recorded form.
  EXPECT_TRUE(saved_file_parent_match(path_parent_folder("/d//e/f.pdf"), {"/d/e/g.pdf"}));
}

TEST(DownloadMarkPath, StaysInsideTheDocumentsFolder) {
  const std::filesystem::path docs = "/home/u/Documentos DEHU";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ana (123)/x.pdf", "/home/u/Documentos DEHU/Ana (123)/x.pdf"},
      {"Ana (123)\\x.pdf", "/home/u/Documentos DEHU/Ana (123)/x.pdf"},
      {".\\Ana\\sub\\x.pdf", "/home/u/Documentos DEHU/Ana/sub/x.pdf"},
      {".\\Ana\\\\sub\\x.pdf", std::nullopt},  // an empty component
      {"Ana//x.pdf", std::nullopt},
      {"Ana/x.pdf/", std::nullopt},
      {"Ana\\", std::nullopt},
      {"..\\x.pdf", std::nullopt},
      {"../x", std::nullopt},
      {"Ana/../../x.pdf", std::nullopt},
      {"Ana\\..\\..\\etc\\passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},                                               // a full path outside the folder
      {"/home/u/Documentos DEHU/Ana/x.pdf", "/home/u/Documentos DEHU/Ana/x.pdf"},  // a full path under it
      {"/home/u/Documentos DEHU/./Ana\\x.pdf", "/home/u/Documentos DEHU/Ana/x.pdf"},
      {"/home/u/Documentos DEHU", std::nullopt},
      {"/home/u/Documentos DEHU/../x.pdf", std::nullopt},
      {"/home/u/Documentos DEHU//x.pdf", std::nullopt},
      {"/home/u/Documentos DEHU2/x.pdf", std::nullopt},
      {"\\\\server\\share\\x.pdf", std::nullopt},
      {"\\x.pdf", std::nullopt},
      {"C:\\Users\\x.pdf", std::nullopt},
      {"c:x.pdf", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./\\", std::nullopt},
      {std::string("a\0b.pdf", 7), std::nullopt},
      {"..pdf", "/home/u/Documentos DEHU/..pdf"},  // a name that starts with dots is a name
  };
  for (const auto& [rel, want] : cases) {
    const auto got = download_mark_path(docs, rel);
    if (!want) {
      EXPECT_EQ(got, std::nullopt) << rel;
    } else {
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(got->string(), *want) << rel;
    }
  }
}

TEST(DownloadMarkResolve, OnlyARegularFileReachedWithoutLinks) {
  namespace fs = std::filesystem;
  vq::test::TempDir dir;
  const fs::path docs = dir / "Documentos";
  fs::create_directories(docs / "Ana");
  std::ofstream(docs / "Ana" / "x.pdf") << "pdf";
  fs::create_directories(dir / "fuera");
  std::ofstream(dir / "fuera" / "y.pdf") << "pdf";
  fs::create_symlink("/bin/sh", docs / "Ana" / "programa.pdf");
  fs::create_symlink(dir / "fuera", docs / "enlace");
  fs::create_symlink(docs / "Ana" / "x.pdf", docs / "Ana" / "otro.pdf");
  // A folder named in the documents folder setting may itself be a link.
  fs::create_symlink(docs, dir / "Docs enlazados");

  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ana/x.pdf", true},
      {"Ana\\x.pdf", true},
      {(docs / "Ana" / "x.pdf").string(), true},
      {"Ana/programa.pdf", false},  // a link to a program
      {"Ana/otro.pdf", false},      // any link, even to a saved document
      {"enlace/y.pdf", false},      // a folder that is a link
      {"Ana", false},               // a folder
      {"Ana/nada.pdf", false},      // nothing there
      {"../fuera/y.pdf", false},
      {(dir / "fuera" / "y.pdf").string(), false},
  };
  for (const auto& [rel, adopted] : cases) {
    const auto got = download_mark_resolve(docs, rel);
    EXPECT_EQ(got.has_value(), adopted) << rel;
    if (adopted && got) {
      EXPECT_EQ(*got, docs / "Ana" / "x.pdf") << rel;
    }
  }
  EXPECT_EQ(download_mark_resolve(dir / "Docs enlazados", "Ana/x.pdf"), dir / "Docs enlazados" / "Ana" / "x.pdf");
}

}  // namespace
