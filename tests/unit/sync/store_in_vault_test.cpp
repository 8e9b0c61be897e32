// Storing a certificate of this PC in the vault: which store exports it,
// whose metadata the entry carries, and what is left untouched on failure.
#include "sync/store_in_vault.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

#include "cert_maker.hpp"
#include "db/cert_meta.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "store/folder_store.hpp"
#include "store_fixture.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "x509/certificate.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

class StoreInVault : public ::testing::Test {
 protected:
  StoreInVault() : stores(roots.backends()) {}

  // Installs the certificate into the user store, or copies its files into
  // the machine store (the program never changes that one itself).
  void install_user() { ASSERT_TRUE(roots.install_user(test::certificate().p12, "secreto")); }
  void install_machine() { ASSERT_TRUE(roots.install_machine(test::certificate().p12, "secreto")); }
  void mark_not_exportable(const std::string& store_folder) {
    test::write_file(roots / store_folder / (fp() + ".nonexportable"), "");
  }
  static std::string fp() { return test::certificate().info.fingerprint; }
  std::size_t history(const std::string& kind) {
    const auto dir = office.dir() / "certs" / "history";
    std::size_t n = 0;
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().starts_with(fp() + "." + kind + ".enc.")) ++n;
    return n;
  }
  std::expected<vault::VaultEntry, sync::SyncError> store(Pc& pc, x509::CertInfo info = test::certificate().info) {
    return sync::store_cert_in_vault(pc.at(), office.vault(), info, stores);
  }
  // The bundle opens with its own password and holds this certificate.
  void expect_bundle_opens() {
    auto bundle = vault::read_bundle(office.vault(), fp());
    ASSERT_TRUE(bundle) << bundle.error().display();
    EXPECT_EQ(bundle->password.size(), 48u);
    auto p12 = util::base64_decode(bundle->p12_base64);
    ASSERT_TRUE(p12);
    test::TempDir tmp;
    store::FolderCertStore other(tmp.path(), false);
    auto installed = other.store_import_pfx(*p12, bundle->password);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(*installed, fp());
  }

  test::TestStores roots;
  store::StoreBackends stores;
  Office office;
};

TEST_F(StoreInVault, FromTheUserStoreWithAFreshRowWhenNeitherSideKnowsIt) {
  install_user();
  Pc a(1'760'000'000);
  auto lower = test::certificate().info;
  lower.fingerprint = util::ascii_lowercase(lower.fingerprint);
  auto entry = store(a, lower);
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->fingerprint, fp());
  EXPECT_EQ(entry->snapshot, vault::cert_snapshot_of(test::certificate().info));
  EXPECT_EQ(entry->meta.fingerprint, fp());
  EXPECT_EQ(entry->meta.updated_at, a.now());
  EXPECT_EQ(db::cert_meta_get(a.db(), fp()).value(), entry->meta);
  EXPECT_EQ(vault::read_meta_entry(office.vault(), fp()).value(), *entry);
  expect_bundle_opens();
}

TEST_F(StoreInVault, BothStoresExportFromTheUserStore) {
  install_user();
  install_machine();
  mark_not_exportable("machine");  // would fail if the machine store were asked
  Pc a;
  ASSERT_TRUE(store(a));
  expect_bundle_opens();
}

TEST_F(StoreInVault, OnlyInTheMachineStore) {
  install_machine();
  Pc a;
  ASSERT_TRUE(store(a));
  expect_bundle_opens();
}

TEST_F(StoreInVault, RefusalsWriteNothingToTheVault) {
  Pc a;
  auto none = store(a);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no se ha encontrado ningún certificado con huella " + fp());

  install_user();
  install_machine();
  mark_not_exportable("user");  // the first store that has it decides; the machine store is not asked
  auto refused = store(a);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(std::filesystem::exists(office.dir() / "certs" / (fp() + ".p12.enc")));
  EXPECT_FALSE(std::filesystem::exists(office.dir() / "certs" / (fp() + ".meta.enc")));
}

TEST_F(StoreInVault, AgainUnchangedReplacesBothFilesAndKeepsOneVersionOfEach) {
  install_user();
  Pc a;
  ASSERT_TRUE(store(a));
  const auto meta_before = db::cert_meta_get(a.db(), fp()).value();
  ASSERT_TRUE(store(a));
  EXPECT_EQ(history("meta"), 1u);
  EXPECT_EQ(history("p12"), 1u);
  EXPECT_EQ(db::cert_meta_get(a.db(), fp()).value(), meta_before) << "equal times: the database is not touched";
  expect_bundle_opens();
}

// Another PC stored the certificate with the office's metadata; this PC has
// it installed but no metadata row. The office's metadata must survive.
TEST_F(StoreInVault, NoLocalRowAdoptsTheVaultMetadata) {
  install_user();
  Pc other(1'700'000'000), a(1'800'000'000);
  db::CertMeta office_meta;
  office_meta.fingerprint = fp();
  office_meta.alias = "Ana Renta";
  office_meta.owner = "Luis";
  office_meta.notes = "renovar en marzo";
  office_meta.tags = {"renta", "iva"};
  office_meta.client = "B12345678";
  office_meta.dehu_enabled = true;
  office_meta.updated_at = 1'700'000'123;
  office_meta.updated_by = "luis@pc2";
  ASSERT_TRUE(
      vault::write_meta_entry(test::writable(office.vault()),
                              vault::VaultEntry{fp(), vault::cert_snapshot_of(test::certificate().info), office_meta}));

  auto entry = store(a);
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->meta, office_meta);
  EXPECT_EQ(vault::read_meta_entry(office.vault(), fp()).value().meta, office_meta);
  EXPECT_EQ(db::cert_meta_get(a.db(), fp()).value(), office_meta);
}

TEST_F(StoreInVault, NewerVaultMetadataWinsOverTheLocalRow) {
  install_user();
  Pc a;
  auto local = db::cert_meta_upsert(a.at(), db::CertMeta{fp(), "local", "", "", "", {}, "", false, 0, ""}, "ana@pc1");
  ASSERT_TRUE(local);
  db::CertMeta newer = *local;
  newer.fingerprint = util::ascii_lowercase(fp());
  newer.alias = "del vault";
  newer.updated_at = local->updated_at + 50;
  newer.updated_by = "luis@pc2";
  ASSERT_TRUE(
      vault::write_meta_entry(test::writable(office.vault()),
                              vault::VaultEntry{fp(), vault::cert_snapshot_of(test::certificate().info), newer}));
  auto entry = store(a);
  ASSERT_TRUE(entry);
  newer.fingerprint = fp();
  EXPECT_EQ(db::cert_meta_get(a.db(), fp()).value(), newer);
  EXPECT_EQ(entry->meta, newer);
}

// The user saves the certificate's metadata while it goes to the vault, just
// after the store found no row for it: the user's save stands and the first
// row made for the entry never replaces it. The save comes in between the
// store's first look at the table and its next statement, which a statement
// trace of the connection marks; it is written through a second connection to
// the same database file, as the window's other thread would have written it
// in that moment.
TEST_F(StoreInVault, AMetadataSaveLandingWhileTheFirstRowIsMadeStands) {
  install_user();
  Pc a;
  test::MigratedDb user(a.data());
  struct Moment {
    db::Db* user = nullptr;
    int statements_since_look = -1;
    std::optional<db::DbResult<db::CertMeta>> saved;
  } moment;
  moment.user = &user.db();
  const auto trace = [](unsigned, void* context, void*, void* sql) -> int {
    auto* m = static_cast<Moment*>(context);
    if (m->statements_since_look < 0) {
      if (std::string_view(static_cast<const char*>(sql)).find("cert_meta") != std::string_view::npos)
        m->statements_since_look = 0;
      return 0;
    }
    if (++m->statements_since_look == 1) {
      m->saved = db::cert_meta_upsert(
          *m->user, db::CertMeta{fp(), "guardado a la vez", "", "Ana", "", {}, "", false, 0, ""}, "ana@pc1");
    }
    return 0;
  };
  ASSERT_TRUE(a.db().with([&](db::Connection& c) -> db::DbResult<void> {
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, trace, &moment);
    return {};
  }));
  auto entry = store(a);
  ASSERT_TRUE(a.db().with([&](db::Connection& c) -> db::DbResult<void> {
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  }));
  ASSERT_TRUE(entry) << entry.error().display();
  ASSERT_TRUE(moment.saved && *moment.saved) << "the user's save was acknowledged";
  const db::CertMeta stored = db::cert_meta_get(a.db(), fp()).value().value();
  EXPECT_EQ(stored.alias, "guardado a la vez");
  EXPECT_EQ(stored.owner, "Ana");
  EXPECT_EQ(stored, **moment.saved);
  EXPECT_EQ(entry->meta, stored) << "the entry carries the user's row";
  EXPECT_EQ(vault::read_meta_entry(office.vault(), fp()).value().meta, stored);
}

TEST_F(StoreInVault, DamagedMetadataEntryFailsBeforeTheBundleIsWritten) {
  install_user();
  Pc a;
  const auto meta_file = office.dir() / "certs" / (fp() + ".meta.enc");
  test::write_file(meta_file, std::string(40, 'x'));
  auto r = store(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "el fichero " + fp() + ".meta.enc está dañado o ha sido manipulado");
  EXPECT_FALSE(std::filesystem::exists(office.dir() / "certs" / (fp() + ".p12.enc")));
  EXPECT_EQ(test::read_file(meta_file), std::string(40, 'x'));
}

}  // namespace
