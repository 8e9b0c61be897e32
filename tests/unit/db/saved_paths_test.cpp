// Where saved documents lie: the folder comparison that decides whether a file
// may be opened, and the resolution of shared relative paths.
#include <gtest/gtest.h>

#include "db/dehu_downloads.hpp"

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

TEST(DownloadMarkResolve, StaysInsideTheDocumentsFolder) {
  const std::filesystem::path docs = "/home/u/Documentos DEHU";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Ana (123)/x.pdf", "/home/u/Documentos DEHU/Ana (123)/x.pdf"},
      {"Ana (123)\\x.pdf", "/home/u/Documentos DEHU/Ana (123)/x.pdf"},
      {".\\Ana\\\\sub\\x.pdf", "/home/u/Documentos DEHU/Ana/sub/x.pdf"},
      {"..\\x.pdf", std::nullopt},
      {"Ana/../../x.pdf", std::nullopt},
      {"Ana\\..\\..\\etc\\passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share\\x.pdf", std::nullopt},
      {"C:\\Users\\x.pdf", std::nullopt},
      {"c:x.pdf", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./\\", std::nullopt},
      {std::string("a\0b.pdf", 7), std::nullopt},
      {"..pdf", "/home/u/Documentos DEHU/..pdf"},  // a name that starts with dots is a name
  };
  for (const auto& [rel, want] : cases) {
    const auto got = download_mark_resolve(docs, rel);
    if (!want) {
      EXPECT_EQ(got, std::nullopt) << rel;
    } else {
      ASSERT_TRUE(got) << rel;
      EXPECT_EQ(got->string(), *want) << rel;
    }
  }
}

}  // namespace
