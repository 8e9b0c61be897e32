/*
 * Checks how the certificate list is built, first its date and sorting rules alone, then whole
 * listings, then the JSON of a row. A listing turns store entries into rows: certificates without
 * a key are dropped, the rest are parsed, joined with metadata and status by fingerprint, and
 * sorted by expiry. Tests on the fixture fill the folder stores and the database before they call
 * certificate_inventory, which reads both. Others hand entries and a fixed time straight to
 * inventory_build and need neither. The test clock is shared state, so a test that sets it relies
 * on TearDown to clear it.
 */
#include "inventory/inventory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "cert_maker.hpp"
#include "db/cert_meta.hpp"
#include "db/dehu_status.hpp"
#include "db_fixture.hpp"
#include "reply_trees.hpp"
#include "store/folder_store.hpp"
#include "store_fixture.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "x509/certificate.hpp"

using namespace vq::inventory;
using vq::store::CertSource;
using vq::store::FolderCertStore;
using vq::store::StoreCert;
using namespace vq::test;
namespace fs = std::filesystem;

namespace {

// The time and author are fixed, since these tests look at the alias and at which row it lands on.
vq::db::CertMeta meta(const std::string& fp, const std::string& alias) {
  vq::db::CertMeta m;
  m.fingerprint = fp;
  m.alias = alias;
  m.updated_at = 1'700'000'000;
  m.updated_by = "ana@pc1";
  return m;
}

// The key is either a certificate's fingerprint or a "NIF:" key of a client; both kinds live in
// the same table.
vq::db::DehuStatus status(const std::string& key, const std::string& nif, std::uint64_t pending) {
  vq::db::DehuStatus s;
  s.fingerprint = key;
  s.nif = nif;
  s.checked_at = 1'700'000'100;
  s.notificaciones = pending;
  return s;
}

// A real database file and two folder stores in scratch folders.
class InventoryTest : public DbTest {
 protected:
  // A fixed clock would otherwise leak into the tests that run next in the same process. The base
  // class still has to take down the database.
  void TearDown() override {
    vq::util::clear_test_clock();
    DbTest::TearDown();
  }

  vq::store::StoreBackends backends() const { return stores_.backends(); }
  fs::path user_root() const { return stores_.user_root(); }
  fs::path machine_root() const { return stores_.machine_root(); }

  // Puts a certificate into a store folder as an administrator would, with a
  // key file when asked (the listing only looks at its presence).
  void place(const fs::path& root, const std::string& name, const std::string& der, bool with_key) {
    // With nullopt no key file is written, and the listing then leaves the certificate out.
    TestStores::place(root, name, der, with_key ? std::optional<std::string_view>("k") : std::nullopt);
  }

 private:
  TestStores stores_;
};

// Days left is the difference between two UTC day numbers, not elapsed time divided by 86,400.
// With expiry d - 1 and now d + 5 only six seconds have passed, but the days are 19,999 and
// 20,000, so the result is -1.
TEST(InventoryRules, DaysLeftCountsUtcCalendarDays) {
  const std::int64_t d = 20'000 * 86'400;  // a midnight UTC
  struct Case {
    std::int64_t not_after, now, days;
  };
  // Division has to round down for negative times too: -1 lies on day -1, so against now = 0 the
  // result is -1, where plain integer division would give 0.
  const std::vector<Case> cases = {
      {d + 80'000, d + 100, 0},     // later today
      {d - 1, d + 5, -1},           // 23:59:59 yesterday
      {d + 86'400, d + 86'399, 1},  // 00:00:00 tomorrow, one second away
      {d + 10 * 86'400 + 5, d, 10},
      {d + 123, 0, 20'000},  // a clock before 1970 reads as 0
      {-1, 0, -1},           // rounding toward minus infinity
      {-86'401, -1, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(cert_days_left(c.not_after, c.now), c.days) << c.not_after << " " << c.now;
}

// Sorting must be stable, because rows of equal expiry keep the order in which the stores were
// read.
TEST(InventoryRules, SortIsStableByExpiryWithUnreadableRowsLast) {
  // The fingerprint doubles as a short name, so a whole order reads as one string. Without an
  // expiry the row has no info, just like a certificate that could not be parsed.
  auto row = [](std::string name, std::optional<std::int64_t> expiry) {
    CertRow r;
    r.fingerprint = std::move(name);
    if (expiry) {
      r.info = vq::x509::CertInfo{};
      r.info->not_after_ts = *expiry;
    }
    return r;
  };
  const auto names = [](const std::vector<CertRow>& rows) {
    std::string s;
    for (const auto& r : rows) s += r.fingerprint;
    return s;
  };
  // The largest time is also the sort key of a row without info, so the two count as equal and
  // keep their input order, as the case "anb" shows.
  const auto max = std::numeric_limits<std::int64_t>::max();
  // Long lists too (beyond the length where an insertion sort would do).
  std::vector<CertRow> many;
  // Sixty rows with expiries from 94 to 100 and every third one without any: many equal keys, so
  // an unstable sort would very likely show up in the names.
  for (int i = 0; i < 60; ++i)
    many.push_back(row(std::string(1, static_cast<char>('0' + i % 10)),
                       i % 3 ? std::optional<std::int64_t>(100 - i % 7) : std::nullopt));
  // The reference has to be copied before the call below, which sorts in place.
  std::vector<CertRow> expected = many;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const CertRow& a, const CertRow& b) { return cert_row_sort_key(a) < cert_row_sort_key(b); });
  cert_rows_sort(many);
  EXPECT_EQ(names(many), names(expected));

  struct Case {
    std::vector<CertRow> rows;
    std::string order;
  };
  std::vector<Case> cases;
  cases.push_back({{row("a", 30), row("b", 10), row("c", 20)}, "bca"});
  cases.push_back({{row("x", std::nullopt), row("a", 5), row("y", std::nullopt), row("b", 5)}, "abxy"});
  cases.push_back({{row("a", max), row("n", std::nullopt), row("b", max)}, "anb"});  // equal keys keep order
  cases.push_back({{row("a", -5), row("b", -10)}, "ba"});
  cases.push_back({{}, ""});
  for (auto& c : cases) {
    cert_rows_sort(c.rows);
    EXPECT_EQ(names(c.rows), c.order);
  }
  // The order is a strict "comes before": a row without info does not precede one with an expiry,
  // while even the last second below the maximum precedes a row without info.
  EXPECT_FALSE(cert_row_order(row("n", std::nullopt), row("a", 1)));
  EXPECT_TRUE(cert_row_order(row("a", max - 1), row("n", std::nullopt)));
}

// Five certificates go into the stores and four come out, because the one without a key is
// dropped. The RSA certificate sits in both stores and gives two rows.
TEST_F(InventoryTest, ListsKeyedCertificatesOfBothStoresWithMetadataAndStatus) {
  const std::string rsa = fixture_fingerprint("rsa-persona.der");
  const std::string sello = fixture_fingerprint("sello.der");
  FolderCertStore user(user_root(), false);
  // The PFX holds the same certificate as rsa-persona.der, so the user's store gets its copy by
  // import and the machine's by a placed file.
  ASSERT_TRUE(user.store_import_pfx(fixture_bytes("modern.p12"), "contraseña 1").has_value());
  place(user_root(), "sin-clave.der", read_file(fixture_path("persona.der")), false);  // no key: left out
  // Not a certificate, but it has a key file, so it is listed as an unreadable row instead of
  // being skipped.
  place(user_root(), "roto.der", "no es un certificado", true);
  place(machine_root(), "rsa.der", read_file(fixture_path("rsa-persona.der")), true);
  place(machine_root(), "sello.der", read_file(fixture_path("sello.der")), true);

  ASSERT_TRUE(vq::db::cert_meta_put(db(), meta(rsa, "Ana")));
  ASSERT_TRUE(vq::db::cert_meta_put(db(), meta(sello, "Sello")));
  // Metadata without a certificate must neither add a row nor disturb the others.
  ASSERT_TRUE(vq::db::cert_meta_put(db(), meta(std::string(64, 'A'), "huérfano")));
  // A row under the lower-case form of a fingerprint never attaches.
  cli("INSERT INTO cert_meta (fingerprint, alias, updated_at) VALUES ('" + vq::util::ascii_lowercase(sello) +
      "', 'minúsculas', 1);");
  ASSERT_TRUE(vq::db::dehu_status_upsert(db(), status(rsa, "87654321X", 2)));
  // The status of a client matches no fingerprint, so no row may show it.
  ASSERT_TRUE(vq::db::dehu_status_upsert(db(), status("NIF:12345678Z", "12345678Z", 7)));

  vq::util::set_test_clock_seconds(0);  // before 1970 reads as 0: days_left is the expiry's day number
  const auto rows = certificate_inventory(db(), backends());
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 4u);

  // Parsed rows by expiry (the user's copy before the machine's), the unreadable one last.
  std::vector<std::string> order;
  for (const auto& r : *rows) order.push_back(r.fingerprint + "/" + std::string(vq::store::cert_source_name(r.source)));
  // A missing key gives the size of the list, 4 here, so the comparisons below also fail when the
  // row is not there at all.
  const auto pos = [&](const std::string& key) { return std::find(order.begin(), order.end(), key) - order.begin(); };
  // Both copies expire at the same moment, so their order comes from the stores being read user
  // first and the sort being stable.
  EXPECT_LT(pos(rsa + "/windows-user"), pos(rsa + "/windows-machine"));
  // The unreadable row takes index 3, the last, so a parsed row has to be below it.
  EXPECT_LT(pos(sello + "/windows-machine"), 3);

  const CertRow& broken = rows->back();
  const std::string junk = "no es un certificado";
  // The fingerprint is taken over the raw bytes, so even an unreadable certificate has a stable
  // identity.
  EXPECT_EQ(broken.fingerprint, vq::x509::cert_fingerprint(vq::util::as_bytes(junk)));
  EXPECT_FALSE(broken.info.has_value());
  EXPECT_FALSE(broken.days_left.has_value());
  EXPECT_EQ(broken.parse_error,
            "no se ha podido leer el certificado: " + vq::x509::parse_certificate(vq::util::as_bytes(junk)).error());

  for (const auto& r : *rows) {
    // The difference of addresses gives the row's index, which works because the loop takes its
    // rows by reference.
    SCOPED_TRACE(order[&r - rows->data()]);
    EXPECT_TRUE(r.has_private_key);
    EXPECT_TRUE(r.on_this_machine);
    // This overload is given no vault, so no row can claim to be in one.
    EXPECT_FALSE(r.in_vault);
    // The machine's store is listed but cannot be changed by the user.
    EXPECT_EQ(r.writable, r.source == CertSource::WindowsUser);
    if (r.info) {
      // With the clock at 0, today is day 0 and the days left equal the day number of the expiry.
      EXPECT_EQ(r.days_left, r.info->not_after_ts / 86'400);
    }
    const bool first_rsa = r.fingerprint == rsa && r.source == CertSource::WindowsUser;
    if (first_rsa) {
      ASSERT_TRUE(r.meta && r.dehu);
      EXPECT_EQ(r.meta->alias, "Ana");
      EXPECT_EQ(r.dehu->notificaciones, 2u);
      EXPECT_EQ(r.info->holder, "RUIZ LOPEZ ANA");
      // The name shown is built from the parsed holder and NIF.
      EXPECT_EQ(r.display_name, "RUIZ LOPEZ ANA - 87654321X");
      EXPECT_EQ(r.der_base64, vq::util::base64_encode(fixture_bytes("rsa-persona.der")));
    } else if (r.fingerprint == sello) {
      ASSERT_TRUE(r.meta.has_value());
      // The alias is the one stored under the exact fingerprint, not the one under its lower-case
      // form.
      EXPECT_EQ(r.meta->alias, "Sello");
      EXPECT_FALSE(r.dehu.has_value());
    } else {
      EXPECT_FALSE(r.meta.has_value());  // only the first row of a fingerprint gets them
      EXPECT_FALSE(r.dehu.has_value());
    }
  }
}

// Stores with nothing in them are a normal result and not an error.
TEST_F(InventoryTest, EmptyStoresGiveAnEmptyList) {
  const auto rows = certificate_inventory(db(), backends());
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// A failure gives an error and never a shorter list, which could be taken for the full one. The
// steps build on each other: the store is broken first, then one table after the other.
TEST_F(InventoryTest, FailuresEndTheBuildWithTheirText) {
  place(machine_root(), "rsa.der", read_file(fixture_path("rsa-persona.der")), true);
  {
    // The current user's store cannot be opened: nothing is listed, not even the machine's.
    write_file(user_root(), "un fichero, no una carpeta");
    // A plain file now stands where the user's store folder belongs, so opening that store fails
    // although the machine's holds a good certificate.
    const auto r = certificate_inventory(db(), backends());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("abrir el almacén de certificados: error del sistema "))
        << r.error().display();
    // Without this the store error would come back in the next blocks and hide the database errors
    // they look for.
    fs::remove(user_root());
  }
  cli("DROP TABLE dehu_status;");
  {
    const auto r = certificate_inventory(db(), backends());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << r.error().display();
    EXPECT_NE(r.error().display().find("dehu_status"), std::string::npos) << r.error().display();
  }
  // Both tables are gone from here on, and the error names cert_meta: that failure is reported
  // ahead of the one for dehu_status.
  cli("DROP TABLE cert_meta;");
  {
    const auto r = certificate_inventory(db(), backends());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().display().find("cert_meta"), std::string::npos) << r.error().display();
  }
}

// The parsed facts are kept between listings by the certificate's bytes: a
// certificate whose bytes change under the same fingerprint text is parsed
// again, and rows built from memory equal rows parsed afresh.
TEST(InventoryRules, ParsedFactsFollowTheCertificateBytes) {
  // The fingerprint stays "A" whatever the bytes, so facts remembered by fingerprint would come
  // back for the wrong certificate.
  const auto build = [](const std::string& der_file) {
    std::vector<StoreCert> entries(1);
    entries[0] = {"A",
                  "x",
                  der_file.empty() ? "" : vq::util::base64_encode(fixture_bytes(der_file)),
                  true,
                  true,
                  true,
                  CertSource::WindowsUser};
    return inventory_build(entries, {}, {}, 1'800'000'000);
  };
  const auto persona = build("persona.der");
  ASSERT_TRUE(persona[0].info);
  EXPECT_EQ(*persona[0].info, *vq::x509::parse_certificate(fixture_bytes("persona.der")));
  EXPECT_EQ(build("persona.der")[0].info, persona[0].info);
  const auto sello = build("sello-sin-cn.der");
  ASSERT_TRUE(sello[0].info);
  EXPECT_EQ(*sello[0].info, *vq::x509::parse_certificate(fixture_bytes("sello-sin-cn.der")));
  // No bytes at all must give a parse error, and not the facts remembered for "A" from the calls
  // before.
  const auto none = build("");
  EXPECT_FALSE(none[0].info);
  EXPECT_EQ(none[0].parse_error, "no se ha podido leer el certificado: Parsing requires more data");
  // Going back to the first certificate after others have been through shows that its facts were
  // not overwritten.
  EXPECT_EQ(*build("persona.der")[0].info, *vq::x509::parse_certificate(fixture_bytes("persona.der")));
}

// Readers of the reply may count on these keys being present: a missing value is written as null
// and the key stays.
TEST(InventoryJson, RowsCarryFourteenKeysInOrder) {
  std::vector<StoreCert> entries(3);
  entries[0] = {fixture_fingerprint("persona.der"),
                "PEREZ",
                vq::util::base64_encode(fixture_bytes("persona.der")),
                true,
                false,
                false,
                CertSource::WindowsMachine};
  entries[1] = {"B", "roto", "%%no-base64%%", true, true, true, CertSource::WindowsUser};
  // The first of the three flags is the private key; false drops the entry, so three entries give
  // two rows.
  entries[2] = {"C", "sin clave", "", false, true, true, CertSource::WindowsUser};
  const auto rows = inventory_build(entries, {meta(fixture_fingerprint("persona.der"), "Luis")},
                                    {status(fixture_fingerprint("persona.der"), "12345678Z", 1)}, 1'800'000'000);
  ASSERT_EQ(rows.size(), 2u);

  const auto j0 = vq::test::cert_row_json(rows[0]);
  std::vector<std::string> keys;
  // Walks the object in the order it was written, so the comparison covers the sequence of the
  // keys as well as their names.
  for (auto it = j0.begin(); it != j0.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "display_name", "der_base64", "has_private_key", "active",
                                            "source", "writable", "info", "days_left", "parse_error", "meta",
                                            "on_this_machine", "in_vault", "dehu"}));
  EXPECT_EQ(j0["source"], "windows-machine");
  EXPECT_EQ(j0["active"], false);
  EXPECT_EQ(j0["info"]["kind"], "persona-fisica");
  EXPECT_EQ(j0["meta"]["alias"], "Luis");
  EXPECT_EQ(j0["dehu"]["nif"], "12345678Z");
  EXPECT_TRUE(j0["parse_error"].is_null());
  EXPECT_EQ(j0["days_left"], cert_days_left(rows[0].info->not_after_ts, 1'800'000'000));

  // Text that is not Base64 is read as no bytes at all.
  const auto j1 = vq::test::cert_row_json(rows[1]);
  // Comparing the whole text pins spacing, order and nulls at once. With no parsed facts the name
  // falls back to the store's own, "roto", and the Base64 text is passed on unchanged although it
  // cannot be decoded.
  EXPECT_EQ(vq::json::write_compact(j1),
            R"({"fingerprint":"B","display_name":"roto","der_base64":"%%no-base64%%","has_private_key":true,)"
            R"("active":true,"source":"windows-user","writable":true,"info":null,"days_left":null,)"
            R"("parse_error":"no se ha podido leer el certificado: Parsing requires more data","meta":null,)"
            R"("on_this_machine":true,"in_vault":false,"dehu":null})");
}

}  // namespace
