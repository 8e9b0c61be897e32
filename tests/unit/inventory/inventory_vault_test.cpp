// The certificate list with a vault open: the passes run in their order, the
// rows show what they left, and the vault's own certificates are added.
#include "inventory/inventory_vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "cert_maker.hpp"
#include "commands/certificates.hpp"
#include "commands/certificates_reply.hpp"
#include "db/cert_meta.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "office_fixture.hpp"
#include "reply_trees.hpp"
#include "store/folder_store.hpp"
#include "store_fixture.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// The time matters in these tests: between two copies of the same metadata, the one with the later
// updated_at wins.
db::CertMeta meta(std::string fp, std::string alias, std::int64_t at) {
  db::CertMeta m;
  m.fingerprint = std::move(fp);
  m.alias = std::move(alias);
  m.updated_at = at;
  m.updated_by = "luis@pc2";
  return m;
}

// The vault keeps a short set of facts about a certificate, not its bytes. The expiry text is a
// dummy, since sorting and days left use the timestamp.
vault::CertSnapshot snapshot(std::string holder, std::int64_t not_after_ts) {
  vault::CertSnapshot s;
  s.holder = std::move(holder);
  s.nif = "12345678Z";
  s.kind = x509::CertKind::PersonaFisica;
  s.provider = x509::CertProvider::Fnmt;
  s.issuer_cn = "AC FNMT Usuarios";
  s.not_after = "fecha";
  s.not_after_ts = not_after_ts;
  return s;
}

// One office with its vault, and the stores of one PC. The install helpers put the same
// certificate into either store, the put helpers write to the vault as another PC would, and list
// runs the passes before it builds the rows. Entries therefore have to be in place before list is
// called.
class InventoryWithVault : public ::testing::Test {
 protected:
  InventoryWithVault() : stores(roots.backends()) {}

  // A failed ASSERT leaves this helper and not the test, which then goes on with an empty store.
  void install_user() { ASSERT_TRUE(roots.install_user(test::certificate().p12, "secreto")); }
  void install_machine() { ASSERT_TRUE(roots.install_machine(test::certificate().p12, "secreto")); }
  static std::string fp() { return test::certificate().info.fingerprint; }
  // A call is more than a read: the passes may store what the vault holds in the PC's database, so
  // a second call starts from what the first one left.
  std::expected<inventory::CertificateList, inventory::InventoryError> list(Pc& pc) {
    return inventory::certificate_inventory(pc.at(), stores, &office.vault());
  }
  // Writes the facts and the metadata, but no key.
  void put_entry(const std::string& fp, vault::CertSnapshot s, db::CertMeta m) {
    ASSERT_TRUE(
        vault::write_meta_entry(test::writable(office.vault()), vault::VaultEntry{fp, std::move(s), std::move(m)}));
  }
  // Writes the key bundle, which is a separate entry from the metadata; for a certificate of this
  // PC, this is what sets in_vault.
  void put_bundle(const std::string& fp) {
    ASSERT_TRUE(vault::write_bundle_entry(test::writable(office.vault()), fp, vault::Pkcs12Bundle("AAAA", "x")));
  }

  // Has to be declared before stores, which the constructor fills from it.
  test::TestStores roots;
  store::StoreBackends stores;
  Office office;
};

TEST_F(InventoryWithVault, NoCertificateHereMakesEveryEntryAVaultRowInExpiryOrder) {
  Pc a(1'800'000'000);
  // The later one is written first, so the expected order can only come from the expiry.
  const std::string late(64, 'B'), soon(64, 'A');
  put_entry(late, snapshot("TITULAR TARDE", 1'900'000'000), meta(late, "tarde", 10));
  // The PC's clock stands at 1,800,000,000, on day 20,833. This expiry is 86,405 seconds later, on
  // day 20,834, which gives the one day left checked below.
  put_entry(soon, snapshot("TITULAR PRONTO", 1'800'086'400 + 5), meta(soon, "pronto", 10));
  auto r = list(a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->sync, (sync::SyncReport{2, 0, 2, 0, a.now(), {}, {}}));
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].fingerprint, soon);
  EXPECT_EQ(r->rows[0].days_left, 1);

  const auto j = test::certificates_list_json(*r);
  // The sync part of the tree must match the text that the report's own writer gives.
  EXPECT_EQ(json::write_compact(j["sync"]), sync::sync_report_json(*r->sync));
  const auto& row = j["certificates"][0];
  EXPECT_EQ(row.size(), 14u);
  EXPECT_EQ(row["display_name"], "TITULAR PRONTO");
  // The vault row has no certificate bytes, and that is no parse error: its facts come from the
  // entry's snapshot.
  EXPECT_EQ(row["der_base64"], "");
  EXPECT_EQ(row["source"], "vault");
  // The row counts as having a key, but it is neither active nor writable because nothing of it is
  // in a store of this PC.
  EXPECT_EQ(row["has_private_key"], true);
  EXPECT_EQ(row["active"], false);
  EXPECT_EQ(row["writable"], false);
  EXPECT_EQ(row["on_this_machine"], false);
  EXPECT_EQ(row["in_vault"], true);  // even without a key bundle
  EXPECT_TRUE(row["parse_error"].is_null());
  EXPECT_TRUE(row["dehu"].is_null());
  EXPECT_EQ(row["meta"]["alias"], "pronto");
  // The snapshot was given no fingerprint, so this one comes from the entry itself.
  EXPECT_EQ(row["info"]["fingerprint"], soon);
  // Facts that the snapshot does not hold come out as null or as empty text, so the row keeps its
  // full set of keys.
  EXPECT_TRUE(row["info"]["given_name"].is_null());
  EXPECT_EQ(row["info"]["serial"], "");
  EXPECT_EQ(row["info"]["not_before"], "");
  EXPECT_EQ(row["info"]["can_sign"], true);
  EXPECT_EQ(row["info"]["kind"], "persona-fisica");
}

// The vault rows merged into this PC's rows come in the order of one stable
// sort of the whole list: by expiry, this PC's rows first among equal keys,
// rows without facts last.
TEST(VaultRowsMerge, TheOrderOfTheWholeListSortedWithThisPcsRowsFirstAmongEqualKeys) {
  using Key = std::optional<std::int64_t>;
  // Stands for "no facts" in the reference sort, so a row without facts ties with a real expiry at
  // the maximum.
  const auto max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::pair<std::string, Key>> here;                 // this PC's rows; none: no facts
    std::vector<std::pair<std::string, std::int64_t>> vault_only;  // in the order read
    std::string order;                                             // "" for the reference sort
  };
  // In the first case b and y both expire at 10 and b goes first because it is this PC's; then x
  // at 20, a at 30, z at 40, and n without facts: "byxazn". In the third, the vault's v at the
  // maximum ties with a and n and so lands after both.
  std::vector<Case> cases = {
      {{{"a", 30}, {"b", 10}, {"n", std::nullopt}}, {{"x", 20}, {"y", 10}, {"z", 40}}, "byxazn"},
      {{}, {{"p", 5}, {"q", 5}, {"r", 1}}, "rpq"},
      {{{"a", max}, {"n", std::nullopt}}, {{"v", max}, {"w", -1}}, "wanv"},
      {{{"a", 5}}, {}, "a"},
      {{}, {}, ""},
  };
  // Long lists of both, with many equal keys.
  Case many;
  // This PC's names are upper case and the vault's lower case, so the order string shows which
  // side a row came from. The keys run from 92 to 100 here and from 95 to 105 there, and the
  // overlap gives ties across both sides.
  for (int i = 0; i < 70; ++i) {
    const std::string name(1, static_cast<char>('A' + i % 26));
    many.here.emplace_back(name, i % 5 ? Key(100 - i % 9) : std::nullopt);
    many.vault_only.emplace_back(util::ascii_lowercase(name), 95 + i % 11);
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    std::vector<inventory::CertRow> rows;
    for (const auto& [name, key] : c.here) {
      inventory::CertRow& row = rows.emplace_back();
      row.fingerprint = name;
      // Without a key the info stays empty, which is how a row without facts looks.
      if (key) row.info.emplace().not_after_ts = *key;
    }
    std::vector<vault::VaultEntry> entries;
    for (const auto& [name, key] : c.vault_only)
      entries.push_back(vault::VaultEntry{name, snapshot("TITULAR " + name, key), meta(name, name, 1)});
    std::string expected = c.order;
    // The case with nothing on either side also comes through here and gets an empty string again.
    if (expected.empty()) {
      std::vector<std::pair<std::int64_t, std::string>> all;
      // This PC's rows go in before the vault's, and the stable sort then keeps them first among
      // equal keys.
      for (const auto& [name, key] : c.here) all.emplace_back(key.value_or(max), name);
      for (const auto& [name, key] : c.vault_only) all.emplace_back(key, name);
      // Compares the keys alone; comparing whole pairs would settle ties by name and hide a wrong
      // order.
      std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, name] : all) expected += name;
    }
    // The entries are handed over, while the rows are changed in place and hold the merged list
    // afterwards.
    inventory::cert_rows_merge_vault(rows, std::move(entries), 1'700'000'000);
    std::string order;
    for (const auto& row : rows) {
      order += row.fingerprint;
      if (row.source == store::CertSource::Vault) {
        // A vault row is named by the holder alone, although its snapshot has a NIF as well.
        EXPECT_EQ(row.display_name, "TITULAR " + row.fingerprint);
        EXPECT_EQ(row.meta->alias, row.fingerprint);
        EXPECT_TRUE(row.in_vault);
      }
    }
    EXPECT_EQ(order, expected);
  }
}

// One certificate in both stores and a vault entry for it in the other letter case. The entry must
// join the two rows and not become a third.
TEST_F(InventoryWithVault, RowsOfThisPcShowWhatThePassesLeftAndTheirBundle) {
  install_user();
  install_machine();
  Pc a;
  // The status is stored once, under the fingerprint that both rows share.
  ASSERT_TRUE(db::dehu_status_upsert(a.db(), db::DehuStatus{fp(), "12345678Z", 5, 1, 0, {}, {}, {}, 0, {}}));
  // The entry carries newer metadata under the lower-case fingerprint: the
  // certificate counts as on this PC and both rows show the pulled metadata.
  put_entry(util::ascii_lowercase(fp()), vault::cert_snapshot_of(test::certificate().info),
            meta(util::ascii_lowercase(fp()), "de la oficina", 1'000));
  auto r = list(a);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->sync->linked, 1u);
  // Nothing is left that exists in the vault alone, so the lower-case fingerprint was recognised
  // as this PC's certificate.
  EXPECT_EQ(r->sync->available, 0u);
  ASSERT_EQ(r->rows.size(), 2u);
  for (const auto& row : r->rows) {
    ASSERT_TRUE(row.meta);
    EXPECT_EQ(row.meta->alias, "de la oficina");
    // The pulled metadata takes the spelling of this PC and not that of the entry.
    EXPECT_EQ(row.meta->fingerprint, fp());
    EXPECT_FALSE(row.in_vault) << "metadata without a key bundle is not in the vault";
  }
  EXPECT_EQ(r->rows[0].source, store::CertSource::WindowsUser);
  EXPECT_TRUE(r->rows[0].dehu);
  EXPECT_FALSE(r->rows[1].dehu) << "only the first row of a fingerprint gets the status";

  // With the bundle written, a second listing marks both rows, since in_vault goes by fingerprint
  // and not by store.
  put_bundle(fp());
  auto again = list(a);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->rows[0].in_vault);
  EXPECT_TRUE(again->rows[1].in_vault);
}

TEST_F(InventoryWithVault, ADamagedSharedFileCostsNeitherTheListNorThePassesAfterIt) {
  install_user();
  Pc a;
  const std::string other(64, 'E');
  put_entry(other, snapshot("TITULAR SÓLO EN LA BÓVEDA", 1'900'000'000), meta(other, "bóveda", 10));
  // This file and the downloads file below are sound, so what they bring shows that the damaged
  // one between them stopped nothing.
  office.write_shared("dehu-seen.enc", "dehu-seen", "[{\"identificador\":\"N-1\",\"seen\":true,\"at\":5}]");
  // Written directly and not through write_shared, so the content is plain text that the vault's
  // key cannot open.
  test::write_file(office.file("dehu-config.enc"), std::string(64, 'z'));
  office.write_shared("dehu-downloads.enc", "dehu-downloads",
                      "[{\"identificador\":\"D-1\",\"nif\":\"1\",\"rel_path\":\"a.pdf\",\"at\":5,\"by\":\"x\"}]");
  auto r = list(a);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 2u) << "this PC's certificate and the vault's";
  ASSERT_TRUE(r->sync);
  const std::vector<std::string> unreadable{
      "no se ha podido leer el fichero dehu-config.enc de la bóveda (está dañado o no es de esta bóveda): no se ha "
      "tomado nada de él y se conserva tal como está"};
  EXPECT_EQ(r->sync->errors, unreadable);
  // The same message stands in both lists, which lets a reader of the report tell a file that
  // could not be read from a write that failed.
  EXPECT_EQ(r->sync->unread, unreadable) << "a file that cannot be read is no failed write";
  EXPECT_EQ(db::dehu_seen_list(a.db()).value().size(), 1u);
  EXPECT_EQ(db::dehu_downloads_list(a.db()).value().size(), 1u) << "the passes after it run";
  // The damaged file is not replaced by this PC's state, which would destroy whatever could still
  // be recovered from it.
  EXPECT_EQ(test::read_file(office.file("dehu-config.enc")), std::string(64, 'z')) << "left as it was";
}

// A failure of this PC's own database in the passes ends the call: the list
// would not show what this PC holds.
TEST_F(InventoryWithVault, AFailureOfThisPcsDatabaseInThePassesEndsTheList) {
  Pc a;
  const std::string other(64, 'E');
  put_entry(other, snapshot("TITULAR SÓLO EN LA BÓVEDA", 1'900'000'000), meta(other, "bóveda", 10));
  // Gives the pass a row to insert; without it the trigger below would never fire and the list
  // would succeed.
  office.write_shared("dehu-seen.enc", "dehu-seen", "[{\"identificador\":\"N-1\",\"seen\":true,\"at\":5}]");
  // The trigger makes inserts into this one table fail with a known text, as a full disk might,
  // while reading still works.
  ASSERT_TRUE(a.db().with([&](db::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER refuse BEFORE INSERT ON dehu_seen BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  }));
  auto r = list(a);
  ASSERT_FALSE(r) << "the list came back with " << r->rows.size() << " rows";
  // The trigger's text reaches the caller behind the usual database prefix.
  EXPECT_EQ(r.error().display(), "base de datos: disco lleno");
}

// Pulled rows this PC cannot store: the vault's certificate shows the entry's
// copy, later than the row this PC still holds.
TEST_F(InventoryWithVault, AVaultRowShowsTheEntrysCopyWhenItsPullCannotBeStored) {
  Pc a;
  const std::string other(64, 'E');
  // Time 100 against 50 in the PC's own row makes the entry the newer copy, so the pass tries to
  // store it.
  put_entry(other, snapshot("TITULAR SÓLO EN LA BÓVEDA", 1'900'000'000), meta(other, "de la bóveda", 100));
  // Has to come before the triggers, which would refuse this write as well.
  ASSERT_TRUE(db::cert_meta_put(a.db(), meta(other, "antigua", 50)));
  // Two triggers, so the write is refused whether it inserts a row or updates the one already
  // there.
  ASSERT_TRUE(a.db().with([&](db::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER full_i BEFORE INSERT ON cert_meta BEGIN SELECT RAISE(ABORT, 'disco lleno'); END;"
        "CREATE TRIGGER full_u BEFORE UPDATE ON cert_meta BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");
  }));
  auto r = list(a);
  // Unlike the failure in the test before, a pull of metadata that cannot be stored is put in the
  // report and the list still comes back.
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_TRUE(r->rows[0].meta);
  // The alias comes from the entry itself; reading it back from the database would show "antigua".
  EXPECT_EQ(r->rows[0].meta->alias, "de la bóveda");
  EXPECT_EQ(db::cert_meta_get(a.db(), other).value()->alias, "antigua") << "this PC's row as it was";
  ASSERT_TRUE(r->sync);
  EXPECT_EQ(r->sync->unread,
            std::vector<std::string>{"los cambios recibidos de la bóveda no se han podido guardar en este equipo "
                                     "(se reintentará): base de datos: disco lleno"});
}

// The reply text is written straight from the rows: the same bytes as the
// compact writing of the list's tree, for rows of both stores, with metadata
// and a DEHú status, rows known from the vault only, unreadable rows and
// texts that the writer has to escape.
TEST_F(InventoryWithVault, TheReplyTextIsTheTreeWrittenCompactly) {
  install_user();
  install_machine();
  Pc a;
  // Quotes, a backslash, a line break, a tab, a control byte and characters beyond ASCII: each is
  // a case in which two writers could differ.
  db::CertMeta mine = meta(fp(), "Año \"fiscal\"\\ 2026\n\t\x01 ✓", 1'000);
  mine.tags = {"renta", "señal"};
  mine.client = "Cliente Ñ SL";
  // The slash may be written plain or escaped in JSON, so both writers have to make the same
  // choice.
  mine.owner = "</script>";
  mine.dehu_enabled = true;
  ASSERT_TRUE(db::cert_meta_put(a.db(), mine));
  db::DehuItem item;
  item.identificador = "N-1";
  item.concepto = "Liquidación \"IVA\"";
  item.descripcion = "línea\nsegunda";
  item.emisor = "Agencia";
  item.puesta_disposicion = "2026-12-01T10:00:00";
  item.puesta_disposicion_ts = 1'796'119'200;
  item.plazo_hasta_ts = 1'797'000'000;
  // The status holds an item with quotes and a line break of its own, so nested texts are compared
  // too.
  ASSERT_TRUE(db::dehu_status_upsert(a.db(), db::DehuStatus{fp(), "12345678Z", 5, 1, 0, 7, {item}, {}, 0, "nif"}));
  const std::string other(64, 'E');
  put_entry(other, snapshot("TITULAR SÓLO EN LA BÓVEDA", 1'900'000'000), meta(other, "bóveda", 10));
  // An entry with an empty alias adds the second vault row; with the two store copies of the
  // installed certificate that makes four.
  put_entry(std::string(64, 'D'), snapshot("OTRO", 1'800'000'000), meta(std::string(64, 'D'), "", 10));
  auto r = list(a);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 4u);
  // Writes the same list in two ways, straight to text and through a tree, and wants identical
  // bytes. The calls below share one list and its changes add up.
  const auto same = [](const inventory::CertificateList& l) {
    EXPECT_EQ(commands::certificate_list_json_text(l), json::write_compact(test::certificates_list_json(l)));
  };
  same(*r);

  // An unreadable row, a name that is not UTF-8, a row without metadata,
  // failed writes in the report; and no report at all.
  inventory::CertRow broken;
  broken.fingerprint = "AB";
  // The bytes e9 and ff do not form valid UTF-8 here, so both writers have to treat broken text in
  // the same way.
  broken.display_name = std::string("caf\xe9 \xff");
  broken.der_base64 = "%%";
  broken.parse_error = std::string(inventory::kParseErrorPrefix) + "Parsing requires more data";
  broken.source = store::CertSource::WindowsMachine;
  r->rows.push_back(broken);
  // A row that had metadata now has none, so its meta is written as null.
  r->rows[0].meta.reset();
  // The quotes inside an error message have to be escaped in the report as well.
  r->sync->errors = {"no se ha podido escribir \"a.enc\"", "otro"};
  same(*r);
  // No report at all is a different case from an empty one: the key stays and its value is null.
  r->sync.reset();
  same(*r);
  // Even with no rows and no report the two texts must agree.
  r->rows.clear();
  same(*r);
}

// A null vault is a valid call and means that none is open.
TEST_F(InventoryWithVault, WithoutAVaultNothingIsSynchronised) {
  Pc a;
  // The office's vault does hold an entry, so the empty list shows that it was not consulted.
  put_entry(std::string(64, 'C'), snapshot("X", 1), meta(std::string(64, 'C'), "x", 1));
  auto r = inventory::certificate_inventory(a.at(), stores, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->rows.empty());
  EXPECT_FALSE(r->sync);
  EXPECT_TRUE(test::certificates_list_json(*r)["sync"].is_null());
  // Nothing reached the database either: value() says the query worked, and the optional inside it
  // is empty.
  EXPECT_FALSE(db::cert_meta_get(a.db(), std::string(64, 'C')).value());
}

}  // namespace
