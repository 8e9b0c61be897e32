// The earlier versions of an entry as vault_history lists them: the reading of
// history file names, and the listing over a real vault folder.
#include "commands/backups.hpp"

#include <gtest/gtest.h>

#include "util/clock.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using commands::HistoryVersion;

namespace {

// 64 uppercase hex digits, the form in which entry files are named. With the dot after it the
// prefix is 65 characters long, the offset used further down.
const std::string kFp = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(HistoryNames, KindAndStamp) {
  const std::string p = kFp + ".";
  struct Case {
    std::string name;
    std::optional<HistoryVersion> want;
  };
  // After the prefix, the text up to the next dot is the kind and the number after the following
  // dot is the stamp. In "p12.enc.1700000000-2" the kind is "p12" and the "-2" is dropped, leaving
  // 1700000000. The largest 64-bit value is still read as it stands; one more overflows and counts
  // as 0.
  const std::vector<Case> cases = {
      {p + "meta.enc.1700000000", HistoryVersion{"meta", 1700000000}},
      {p + "p12.enc.1700000000-2", HistoryVersion{"p12", 1700000000}},
      {p + "meta.enc.+42", HistoryVersion{"meta", 42}},
      {p + "meta.enc.12.tmp-0a1b2c3d", HistoryVersion{"meta", 12}},
      {p + "meta.enc.9223372036854775807", HistoryVersion{"meta", 9223372036854775807}},
      {p + "notes", HistoryVersion{"notes", 0}},
      {p + "meta.enc", HistoryVersion{"meta", 0}},
      {p + "meta..5", HistoryVersion{"meta", 5}},
      {p, HistoryVersion{"", 0}},
      // Stamps that are not a number count as 0.
      {p + "meta.enc.", HistoryVersion{"meta", 0}},
      {p + "meta.enc.-5", HistoryVersion{"meta", 0}},
      {p + "meta.enc.+", HistoryVersion{"meta", 0}},
      {p + "meta.enc.++5", HistoryVersion{"meta", 0}},
      {p + "meta.enc.17x", HistoryVersion{"meta", 0}},
      {p + "meta.enc. 17", HistoryVersion{"meta", 0}},
      {p + "meta.enc.9223372036854775808", HistoryVersion{"meta", 0}},
      // Names of other certificates, or of this one in another case.
      {util::ascii_lowercase(kFp) + ".meta.enc.1", std::nullopt},
      {kFp + "meta.enc.1", std::nullopt},
      {"X" + p + "meta.enc.1", std::nullopt},
  };
  // The name goes into the message because the loop gives every case the same line.
  for (const auto& c : cases) EXPECT_EQ(commands::history_version_of(c.name, p), c.want) << c.name;
}

class History : public ::testing::Test {
 protected:
  // The state gets its own copy of the open vault. Both copies name the same folder, so what the
  // tests write through `vault` is what the listing reads through `state`.
  void SetUp() override {
    vault = std::make_unique<vault::OpenVault>(test::write_test_vault(dir / "share", "contraseña"));
    state.open = std::make_shared<vault::OpenVault>(*vault);
  }
  // The test clock outlives the test object, so it is cleared here, which also happens when an
  // assertion ended the test early.
  void TearDown() override { util::clear_test_clock(); }
  vault::VaultEntry entry(const std::string& alias) const {
    vault::VaultEntry e;
    e.fingerprint = kFp;
    e.meta.fingerprint = kFp;
    e.meta.alias = alias;
    return e;
  }
  std::filesystem::path history() const { return vault->dir / "certs" / "history"; }

  // Declared first and so destroyed last: the folder outlasts the vault and the state that refer
  // to it.
  test::TempDir dir;
  std::unique_ptr<vault::OpenVault> vault;
  vault::VaultState state;
};

// Builds a history with two pairs of equal stamps, a file without a stamp and a file of another
// certificate, then compares the whole list, order included.
TEST_F(History, NewestFirstWithTheFolderOrderAmongEqualStamps) {
  auto none = commands::vault_history(state, kFp);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());  // never rewritten: no history folder at all

  util::set_test_clock_seconds(1'700'000'000);
  // The first write of an entry has nothing to replace, so it archives nothing; each later write
  // archives the file it replaces, stamped with the test clock.
  ASSERT_TRUE(vault::write_meta_entry(test::writable(*vault), entry("uno")));
  ASSERT_TRUE(vault::write_meta_entry(test::writable(*vault), entry("dos")));  // archives "uno" at ...000
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(*vault), kFp, {"AA==", "x"}));
  ASSERT_TRUE(vault::write_bundle_entry(test::writable(*vault), kFp, {"AQ==", "y"}));  // archives a p12 at ...000
  util::set_test_clock_seconds(1'700'000'500);
  ASSERT_TRUE(vault::write_meta_entry(test::writable(*vault), entry("tres")));    // archives "dos" at ...500
  ASSERT_TRUE(vault::write_meta_entry(test::writable(*vault), entry("cuatro")));  // ...500-1
  // Two planted files. The first has no stamp, counts as 0 and must come last; the second carries
  // the latest stamp of all but another fingerprint, so it would lead the list if the prefix were
  // not checked.
  test::write_file(history() / (kFp + ".notes"), "x");
  test::write_file(history() / (std::string(64, 'F') + ".meta.enc.1800000000"), "x");

  // The two versions of ...000 in the order the folder lists them.
  std::vector<HistoryVersion> at_first;
  // The order of a directory iterator is unspecified, so the expected order of the two equal
  // stamps is read from the folder instead of being written down.
  for (const auto& e : std::filesystem::directory_iterator(history())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kFp + ".") && name.ends_with(".1700000000")) {
      // Position 65 is just past the fingerprint and its dot. For "meta.enc.1700000000" the next
      // dot is at 69, so 69 - 65 = 4 characters are taken: "meta".
      at_first.push_back({name.substr(65, name.find('.', 65) - 65), 1'700'000'000});
    }
  }
  ASSERT_EQ(at_first.size(), 2u);

  // Asked in lower case although the files are named in upper case: the listing must bring the
  // fingerprint to the stored form first.
  auto listed = commands::vault_history(state, util::ascii_lowercase(kFp));
  ASSERT_TRUE(listed) << listed.error();
  std::vector<HistoryVersion> want = {{"meta", 1'700'000'500}, {"meta", 1'700'000'500}};
  want.insert(want.end(), at_first.begin(), at_first.end());
  want.push_back({"notes", 0});
  EXPECT_EQ(*listed, want);
  EXPECT_EQ(json::write_compact(commands::vault_history_json({{"meta", 5}, {"p12", 0}})), R"([["meta",5],["p12",0]])");
}

TEST_F(History, TextsThatAreNoCertificateDigestListNothing) {
  std::filesystem::create_directories(history());
  // Files that such texts would match as a prefix.
  for (const std::string name : {"ABC.meta.enc.5", ".meta.enc.6", "...meta.enc.7", "..%2F.meta.enc.8"})
    test::write_file(history() / name, "x");
  // The odd texts include one digit too few (63) and the right length with a letter that is not
  // hex (G). The answer is an empty list, not an error.
  for (const std::string& odd : std::vector<std::string>{"abc", "", "..", std::string(63, 'A'), std::string(64, 'G')}) {
    auto listed = commands::vault_history(state, odd);
    ASSERT_TRUE(listed) << odd;
    EXPECT_TRUE(listed->empty()) << odd;
  }
}

TEST_F(History, OnlyWithAnOpenVault) {
  vault::VaultState closed;
  EXPECT_EQ(commands::vault_history(closed, kFp).error(), "la bóveda no está abierta");
}

}  // namespace
