// Vault folders exchanged with an independent implementation (python3 with
// libsodium's Argon2id and the cryptography package's AES-GCM).
#include <gtest/gtest.h>

#include "commands/vault.hpp"
#include "db/settings.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault/profile.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;

namespace {

const std::string kFp1 = std::string(64, 'A');
const std::string kFp2 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Builds an entry from its two arguments alone: the fingerprint goes into both the entry and its
// meta, and ts reaches only the snapshot. The tests rely on this when they call it again with the
// same arguments to get the expected value.
VaultEntry entry(const std::string& fp, std::int64_t ts) {
  VaultEntry e;
  e.fingerprint = fp;
  e.snapshot = test::sello_snapshot(ts);
  e.meta.fingerprint = fp;
  e.meta.alias = "Sello «oficial»";
  e.meta.tags = {"a"};
  e.meta.updated_at = 1;
  e.meta.updated_by = "u@h";
  return e;
}

class InteropTest : public test::VaultDbTest {};

TEST_F(InteropTest, OurVaultIsReadByTheIndependentReader) {
  const std::string folder = (dir / "share").string();
  auto s = settings();
  s.org_name = "Oficina Central";
  s.contact_email = "c@o.es";
  // Stored before the vault is created, because no later step here writes a profile, yet the last
  // check expects the reader to find this one in the folder.
  store(s);
  auto created = commands::vault_create(*database, state, folder, "contraseña-común", false);
  ASSERT_TRUE(created) << created.error();
  const OpenVault& v = *state.open;
  ASSERT_TRUE(write_meta_entry(test::writable(v), entry(kFp1, 10)));
  ASSERT_TRUE(write_meta_entry(test::writable(v), entry(kFp2, 5)));
  ASSERT_TRUE(write_bundle_entry(test::writable(v), kFp1, {"MIIBAgM=", "clave del p12"}));
  ASSERT_TRUE(write_meta_entry(test::writable(v), entry(kFp1, 11)));  // a history version beside

  auto r = test::run_vault_tool("read", dir / "share", "contraseña-común");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = json::parse_strict(r.out);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ((*report)["org_id"], *created->org_id);
  // The report is parsed and written compactly again, so the tool's spacing does not count while
  // key order and values do. For kFp1 the entry with 11 must come back, not the 10 written first.
  EXPECT_EQ(json::write_compact((*report)["entries"][kFp1]), vault_entry_json(entry(kFp1, 11)));
  EXPECT_EQ(json::write_compact((*report)["entries"][kFp2]), vault_entry_json(entry(kFp2, 5)));
  EXPECT_EQ(json::write_compact((*report)["bundles"][kFp1]), R"({"p12_base64":"MIIBAgM=","password":"clave del p12"})");
  EXPECT_EQ(json::write_compact((*report)["profile"]), profile_json(s));
}

TEST_F(InteropTest, AVaultOfTheIndependentWriterOpensHere) {
  // Only kFp2 gets a bundle, so the existence checks at the end have one fingerprint of each kind.
  json::Json spec = {{"password", "la clave de todos"},
                     {"entries", json::Json::array({json::parse_strict(vault_entry_json(entry(kFp1, 9))).value(),
                                                    json::parse_strict(vault_entry_json(entry(kFp2, 3))).value()})},
                     {"bundles", {{kFp2, {{"p12_base64", "AAAA"}, {"password", "p"}}}}},
                     {"profile",
                      {{"org_name", "Gestoría Sur"},
                       {"contact_name", "Eva"},
                       {"contact_email", "eva@sur.es"},
                       {"contact_phone", "955"},
                       {"consent_contact", true}}}};
  auto r = test::run_vault_tool("create", dir / "share", json::write_compact(spec));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string folder = (dir / "share").string();

  // The wrong password goes first on the same state, so the unlock after it also shows that a
  // refused attempt does not block a correct one.
  auto wrong = commands::vault_unlock(*database, state, folder, "otra clave", false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "la contraseña de la organización no es correcta");

  auto opened = commands::vault_unlock(*database, state, folder, "la clave de todos", false);
  ASSERT_TRUE(opened) << opened.error();
  // In create mode the tool prints the org id and a line break, hence the added newline.
  EXPECT_EQ(*opened->org_id + "\n", r.out);
  EXPECT_EQ(settings().org_name, "Gestoría Sur");
  EXPECT_EQ(settings().contact_phone, "955");

  auto listed = list_vault_entries(*state.open);
  ASSERT_TRUE(listed) << listed.error().display();
  // The spec lists kFp1 first, but after sorting kFp2 stands at index 0; without the sort the
  // indexed checks would depend on the order of the listing.
  vault_entry_sort(*listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], entry(kFp2, 3));
  EXPECT_EQ((*listed)[1], entry(kFp1, 9));
  auto bundle = read_bundle(*state.open, kFp2);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle, (Pkcs12Bundle{"AAAA", "p"}));
  EXPECT_TRUE(vault_bundle_exists(state.open->dir, kFp2));
  EXPECT_FALSE(vault_bundle_exists(state.open->dir, kFp1));
}

}  // namespace
