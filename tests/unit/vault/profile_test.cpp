/*
 * Checks the JSON form of an organisation's profile and how org_profile_io reconciles the copy in
 * a PC's settings with the encrypted copy in the vault folder. The fixture makes a test vault; a
 * test then stores settings, plants a file, runs org_profile_io and looks at both sides again. The
 * organisation name decides the direction: a PC without one takes it from the file, a PC with one
 * writes the file if none exists, and a file already there is left unchanged. The last test covers
 * the writer that keeps unknown keys.
 */
#include "vault/profile.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "db/settings.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/envelope.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;

namespace {

TEST(ProfileJson, WriterAndReader) {
  db::Settings s;
  s.org_name = "Gestoría Ñ";
  s.contact_name = "Ana";
  s.contact_email = "ana@example.org";
  s.contact_phone = "600";
  s.consent_contact = true;
  EXPECT_EQ(profile_json(s), R"({"org_name":"Gestoría Ñ","contact_name":"Ana","contact_email":"ana@example.org",)"
                             R"("contact_phone":"600","consent_contact":true})");
  // The reader accepts the keys in another order than the writer's and skips the unknown x, but it
  // refuses a missing or repeated key of its own, as the cases below show.
  auto back = profile_from_json(R"({"x":1,"consent_contact":false,"contact_phone":"","contact_email":"",)"
                                R"("contact_name":"","org_name":"O"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Profile{"O", "", "", "", false}));
  // In the second case four keys are missing too, yet the wrong type is what gets reported: a bad
  // value ends the reading before missing fields are looked for.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"org_name":"O","contact_name":"","contact_email":"","contact_phone":""})",
       "missing field `consent_contact`"},
      {R"({"org_name":1})", "invalid type: integer, expected a string"},
      {R"({"org_name":"a","org_name":"b"})", "duplicate field `org_name`"},
      {"null", "invalid type: null, expected struct Profile"},
  };
  for (const auto& [text, message] : bad) {
    auto r = profile_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), message);
  }
}

class OrgProfileTest : public test::VaultDbTest {
 protected:
  void SetUp() override {
    VaultDbTest::SetUp();
    vault_ = std::make_unique<OpenVault>(test::write_test_vault(dir / "share", "password1"));
  }
  std::filesystem::path file() const { return vault_->dir / "org-profile.enc"; }
  // Encrypts whatever text it is given, valid profile or not, so tests can plant content that
  // profile_json would not produce. file_text reads with the same file name and label.
  void put_file(const std::string& plaintext) {
    ASSERT_TRUE(
        shared_file_write(test::writable(*vault_), "org-profile.enc", "org-profile", util::as_bytes(plaintext)));
  }
  // Gives nullopt both for a failed read and for an absent file, so a comparison with expected
  // text fails in either case.
  std::optional<std::string> file_text() {
    auto r = shared_file_read(vault_->dir, vault_->key, vault_->org_id(), "org-profile.enc", "org-profile");
    if (!r || !r->has_value()) return std::nullopt;
    return std::string(util::as_text(**r));
  }
  std::unique_ptr<OpenVault> vault_;
};

const std::string kFileProfile =
    R"({"org_name":"Asesoría Norte","contact_name":"Luis","contact_email":"luis@norte.es","contact_phone":"911",)"
    R"("consent_contact":true})";

TEST_F(OrgProfileTest, NewPcTakesTheWholeProfile) {
  put_file(kFileProfile);
  org_profile_io(*database, *vault_);
  const auto s = settings();
  EXPECT_EQ(profile_of(s), (Profile{"Asesoría Norte", "Luis", "luis@norte.es", "911", true}));
  EXPECT_TRUE(s.org_asked);
  EXPECT_EQ(file_text(), kFileProfile);
}

TEST_F(OrgProfileTest, OwnContactDataStays) {
  auto s = settings();
  // One filled contact field is enough to keep all the contact data: only the name comes from the
  // file, and consent stays false although the file says true.
  s.contact_phone = "600";
  store(s);
  put_file(kFileProfile);
  org_profile_io(*database, *vault_);
  EXPECT_EQ(profile_of(settings()), (Profile{"Asesoría Norte", "", "", "600", false}));
  EXPECT_TRUE(settings().org_asked);
}

TEST_F(OrgProfileTest, NameOfWhiteSpaceCountsAsNone) {
  auto s = settings();
  // The no-break space counts as white space too, so this name is treated as missing and replaced.
  // The contact check is stricter: two spaces already count as data.
  s.org_name = " \t\u00a0";
  s.contact_name = "  ";  // not empty: the contact data stays
  store(s);
  put_file(kFileProfile);
  org_profile_io(*database, *vault_);
  EXPECT_EQ(settings().org_name, "Asesoría Norte");
  EXPECT_EQ(settings().contact_name, "  ");
}

TEST_F(OrgProfileTest, BothNamedNothingChanges) {
  auto s = settings();
  s.org_name = "Mi oficina";
  store(s);
  put_file(kFileProfile);
  org_profile_io(*database, *vault_);
  // Compares the whole settings, so org_asked must not change either.
  EXPECT_EQ(settings(), s);
  EXPECT_EQ(file_text(), kFileProfile);
}

TEST_F(OrgProfileTest, FileWrittenOnlyWhenThisPcHasAName) {
  org_profile_io(*database, *vault_);
  EXPECT_FALSE(std::filesystem::exists(file()));
  auto s = settings();
  s.org_name = "Mi oficina";
  s.contact_email = "yo@oficina.es";
  store(s);
  org_profile_io(*database, *vault_);
  EXPECT_EQ(file_text(), profile_json(s));
  EXPECT_EQ(settings(), s);
}

TEST_F(OrgProfileTest, UnreadableFileIsLeftAsItIsByANamedPc) {
  auto s = settings();
  s.org_name = "Mi oficina";
  store(s);
  const auto raw = [this] { return test::read_file(file()); };
  const std::vector<std::string> broken = {
      R"({"org_name":"X","contact_name":"","contact_email":"","contact_phone":""})",  // no consent_contact
      "not json", "{\"org_name\":\"X\"} trailing"};
  for (const auto& content : broken) {
    put_file(content);
    const std::string before = raw();
    org_profile_io(*database, *vault_);
    EXPECT_EQ(raw(), before) << content;
    EXPECT_EQ(settings(), s) << content;
  }
  // Cut short, or another vault's file: never replaced either.
  const std::string whole = raw();
  // The second case is encrypted with this vault's own key but under the organisation id "other",
  // so only the id sets it apart from a file of this vault.
  const std::vector<std::string> damaged = {
      whole.substr(0, whole.size() - 5),
      std::string(util::as_text(envelope_encrypt(vault_->key, "org-profile", "other", kFileProfile)))};
  for (const auto& bytes : damaged) {
    std::filesystem::remove(file());
    test::write_file(file(), bytes);
    org_profile_io(*database, *vault_);
    EXPECT_EQ(raw(), bytes);
    EXPECT_EQ(settings(), s);
  }
}

TEST_F(OrgProfileTest, BlankNameInTheFileChangesNothing) {
  const std::string blank =
      R"({"org_name":"  ","contact_name":"Luis","contact_email":"","contact_phone":"","consent_contact":true})";
  put_file(blank);
  org_profile_io(*database, *vault_);
  // The name gates the whole import: Luis and the consent are not taken either, although this PC's
  // contact data is empty.
  EXPECT_EQ(settings(), db::Settings{});
  auto s = settings();
  s.org_name = "Mi oficina";
  store(s);
  org_profile_io(*database, *vault_);
  EXPECT_EQ(file_text(), blank);  // readable: never rewritten
}

TEST_F(OrgProfileTest, InvalidUtf8IsReadWithReplacementCharacters) {
  // The byte E9 starts a multi-byte sequence that the closing quote cuts off, so it becomes U+FFFD
  // and the file is still read.
  put_file(
      "{\"org_name\":\"Caf\xE9\",\"contact_name\":\"\",\"contact_email\":\"\",\"contact_phone\":\"\","
      "\"consent_contact\":false}");
  org_profile_io(*database, *vault_);
  EXPECT_EQ(settings().org_name, "Caf\uFFFD");
}

// The profile file as every version so far wrote it, byte for byte: the keys
// in their order, each once, and the keys a newer version added kept after
// them as they were.
TEST_F(OrgProfileTest, WrittenAsEarlierVersionsWroteIt) {
  db::Settings s;
  std::tie(s.org_name, s.contact_name, s.contact_email, s.contact_phone, s.consent_contact) =
      std::tuple{"Gestoría \"Ñ\"\t", "Ana\\B", "ana@example.org", "+34 600 000 000", true};
  const std::string own = R"({"org_name":"Gestoría \"Ñ\"\t","contact_name":"Ana\\B","contact_email":"ana@example.org",)"
                          R"("contact_phone":"+34 600 000 000","consent_contact":true})";
  EXPECT_EQ(profile_json(s), own);
  EXPECT_EQ(json::write_compact(profile_to_json(profile_of(s))), own);
  EXPECT_EQ(profile_json_keeping(s, *vault_), own);  // no file yet

  put_file(R"({"web":"https://norte.es","org_name":"Norte","contact_name":"","contact_email":"",)"
           R"("contact_phone":"","consent_contact":false,"logo":{"w":1,"h":[2]}})");
  const std::string kept = profile_json_keeping(s, *vault_);
  // Dropping the closing brace of own lets the extra keys follow it: web stood first in the file
  // but now comes after consent_contact, the nested logo is unchanged, and Norte gives way to the
  // name in s.
  EXPECT_EQ(kept, own.substr(0, own.size() - 1) + R"(,"web":"https://norte.es","logo":{"w":1,"h":[2]}})");
  auto back = profile_from_json(kept);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, profile_of(s));
}

}  // namespace
