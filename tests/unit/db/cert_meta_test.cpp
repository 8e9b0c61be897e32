// Certificate metadata in a real database file.
#include "db/cert_meta.hpp"

#include <cstdint>

#include "db/table_changes.hpp"
#include "db_fixture.hpp"
#include "util/text.hpp"

using namespace vq::db;

namespace {

using CertMetaTable = vq::test::TablesTest;

CertMeta edited(std::string fp) {
  CertMeta m;
  m.fingerprint = std::move(fp);
  m.alias = "  Alias de Ana \t";
  m.issued_by = " Luis ";
  m.owner =
      "\xC2\xA0"
      "Marta";
  m.notes = "n\n";
  m.tags = {"  renta ", "RENTA", "", "IVA", "Renta"};
  m.client = " Cliente 1 ";
  m.dehu_enabled = true;
  m.updated_at = 5;
  m.updated_by = "otro@pc";
  return m;
}

TEST_F(CertMetaTable, UpsertNormalisesAndStampsTheEdit) {
  auto saved = cert_meta_upsert(db(), edited("ab12cd"), "ana@pc1");
  ASSERT_TRUE(saved) << saved.error().display();
  const CertMeta want{"AB12CD",         "Alias de Ana", "Luis", "Marta",       "n",
                      {"renta", "IVA"}, "Cliente 1",    true,   1'700'000'000, "ana@pc1"};
  EXPECT_EQ(*saved, want);
  // The file as another program reads it.
  EXPECT_EQ(cli("SELECT fingerprint, alias, owner, tags, updated_at, updated_by, client, dehu_enabled FROM cert_meta;"),
            "AB12CD|Alias de Ana|Marta|renta,IVA|1700000000|ana@pc1|Cliente 1|1\n");
  auto found = cert_meta_get(db(), "ab12CD");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, want);
  EXPECT_EQ(*cert_meta_get(db(), "AB12C"), std::nullopt);
}

// Read by fingerprint, the rows are those of the list; the table's level
// moves with every row written here or by another program on the file, and
// stands while none is (a write of another table included).
TEST_F(CertMetaTable, RowsByFingerprintAndTheTablesLevel) {
  const auto level = [&] {
    auto l = table_changes(db(), ChangedTable::CertMeta);
    EXPECT_TRUE(l) << l.error().display();
    return l.value_or(TableChanges{});
  };
  const TableChanges empty = level();
  EXPECT_EQ(level(), empty);
  ASSERT_TRUE(cert_meta_upsert(db(), edited("ab12cd"), "ana@pc1"));
  ASSERT_TRUE(cert_meta_upsert(db(), edited("ef34"), "ana@pc1"));
  const TableChanges two = level();
  EXPECT_NE(two, empty);

  auto rows = cert_meta_select(db());
  auto keyed = cert_meta_select_by_fingerprint(db());
  ASSERT_TRUE(rows && keyed);
  ASSERT_EQ(keyed->size(), rows->size());
  for (const CertMeta& row : *rows) EXPECT_EQ(keyed->at(row.fingerprint), row);

  exec("INSERT INTO dehu_seen (identificador, fingerprint, seen, at, by) VALUES ('N1', '', 1, 1, 'ana')");
  EXPECT_EQ(level(), two);
  cli("UPDATE cert_meta SET alias = 'otro' WHERE fingerprint = 'EF34';");
  const TableChanges other = level();
  EXPECT_NE(other, two);
  exec("DELETE FROM cert_meta WHERE fingerprint = 'EF34'");
  EXPECT_NE(level(), other);
}

TEST_F(CertMetaTable, PutKeepsTheRecordAsGiven) {
  CertMeta m = edited("ab12cd");
  ASSERT_TRUE(cert_meta_upsert(db(), m, "ana@pc1"));
  m.tags = {"x,y", " x "};
  ASSERT_TRUE(cert_meta_put(db(), m));  // older updated_at: still replaces
  auto all = cert_meta_select(db());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  const CertMeta& got = all->front();
  EXPECT_EQ(got.fingerprint, "AB12CD");
  EXPECT_EQ(got.alias, "  Alias de Ana \t");
  EXPECT_EQ(got.client, " Cliente 1 ");
  EXPECT_EQ(got.updated_at, 5);
  EXPECT_EQ(got.updated_by, "otro@pc");
  // The comma inside a tag splits it when read back.
  EXPECT_EQ(got.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cli("SELECT tags FROM cert_meta;"), "x,y,x\n");
}

TEST_F(CertMetaTable, BatchesSetOneColumnAndCreateMissingRows) {
  ASSERT_TRUE(cert_meta_upsert(db(), edited("AA"), "ana@pc1"));
  vq::util::set_test_clock_seconds(1'700'000'100);
  auto n = meta_set_client_batch(db(), {"aa", "bb", "BB"}, "  Nuevo  ", "luis@pc2");
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3);
  // BB named twice: its second write is a second edit within the second.
  EXPECT_EQ(cli("SELECT fingerprint, alias, tags, client, dehu_enabled, updated_at, updated_by FROM cert_meta "
                "ORDER BY fingerprint;"),
            "AA|Alias de Ana|renta,IVA|Nuevo|1|1700000100|luis@pc2\n"
            "BB|||Nuevo|0|1700000101|luis@pc2\n");

  auto d = meta_set_dehu_batch(db(), {"bb", "cc"}, true, "eva@pc3");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 2);
  EXPECT_EQ(cli("SELECT fingerprint, client, dehu_enabled, updated_by FROM cert_meta ORDER BY fingerprint;"),
            "AA|Nuevo|1|luis@pc2\nBB|Nuevo|1|eva@pc3\nCC||1|eva@pc3\n");

  // Blanks only: the certificates leave their client.
  ASSERT_EQ(*meta_set_client_batch(db(), {"AA"}, " \t ", "x@y"), 1);
  EXPECT_EQ(cli("SELECT client FROM cert_meta WHERE fingerprint = 'AA';"), "\n");
  EXPECT_EQ(*meta_set_dehu_batch(db(), {}, false, "x@y"), 0);
}

TEST_F(CertMetaTable, FailedBatchChangesNothing) {
  ASSERT_TRUE(meta_set_client_batch(db(), {"AA"}, "Viejo", "x@y"));
  refuse_key("cert_meta", "fingerprint", "ZZ");
  auto n = meta_set_client_batch(db(), {"AA", "BB", "zz"}, "Nuevo", "x@y");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "base de datos: refused");
  EXPECT_EQ(cli("SELECT fingerprint, client FROM cert_meta;"), "AA|Viejo\n");
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(meta_set_dehu_batch(db(), {"AA"}, true, "x@y"));
}

TEST_F(CertMetaTable, PutIfLaterComparesWithTheRowAsItStandsAndKeepsThoseBeforeAFailure) {
  // The rule is the caller's; here: the greater stamp.
  const MetaLater later = [](const CertMeta& in, const CertMeta& stored) { return in.updated_at > stored.updated_at; };
  CertMeta a = edited("aa");
  a.tags = {"x,y", " x "};
  CertMeta b = edited("BB");
  b.updated_at = 7;
  auto put = cert_meta_put_if_later(db(), {a, b}, later);
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(*put, 2);
  EXPECT_EQ(cli("SELECT fingerprint, alias, tags, updated_at, updated_by FROM cert_meta ORDER BY fingerprint;"),
            "AA|  Alias de Ana \t|x,y,x|5|otro@pc\nBB|  Alias de Ana \t|renta,IVA|7|otro@pc\n");
  EXPECT_EQ(*cert_meta_put_if_later(db(), {}, later), 0);

  // A copy that is not later than the stored row is not written: equal and
  // earlier stamps (the stored one edited meanwhile), a later one is.
  CertMeta old_a = edited("AA");
  old_a.alias = "viejo";
  old_a.updated_at = 5;
  CertMeta old_b = edited("bb");
  old_b.alias = "viejo";
  old_b.updated_at = 3;
  CertMeta new_c = edited("CC");
  new_c.updated_at = 1;
  ASSERT_EQ(*cert_meta_put_if_later(db(), {old_a, old_b, new_c}, later), 1);
  EXPECT_EQ(cli("SELECT fingerprint, alias, updated_at FROM cert_meta ORDER BY fingerprint;"),
            "AA|  Alias de Ana \t|5\nBB|  Alias de Ana \t|7\nCC|  Alias de Ana \t|1\n");

  refuse_key("cert_meta", "fingerprint", "EE");
  auto r = cert_meta_put_if_later(db(), {edited("dd"), edited("ee"), edited("ff")}, later);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: refused");
  EXPECT_EQ(cli("SELECT fingerprint FROM cert_meta ORDER BY fingerprint;"), "AA\nBB\nCC\nDD\n");
  // No transaction was left open.
  EXPECT_TRUE(cert_meta_put(db(), edited("gg")));
}

TEST_F(CertMetaTable, AnEditIsStampedPastTheStoredRowInTheSameSecondAndAfterAClockAhead) {
  // The test clock stands still: every edit below is made in the same second.
  const std::int64_t now = 1'700'000'000;
  constexpr std::int64_t kLast9999 = 253'402'300'799;  // 9999-12-31T23:59:59Z
  struct Case {
    const char* what;
    std::int64_t stored;  // the stamp the row carries before the edit
    std::int64_t want;
    std::int64_t want_twice;  // a row named twice in one batch
  };
  const Case cases[] = {
      {"a row stamped earlier", now - 50, now, now + 1},
      {"a row stamped this second", now, now + 1, now + 2},
      {"a row pulled from a PC ten minutes ahead", now + 600, now + 601, now + 602},
      // Stamps no reader of the shared folder lets in, in a store written
      // before they were refused: the edit never runs past the last second
      // of 9999, in C++ or in SQL.
      {"a row stamped one second before the end of 9999", kLast9999 - 1, kLast9999, kLast9999},
      {"a row stamped at the largest 64-bit time", INT64_MAX, kLast9999, kLast9999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* fp : {"AA", "BB", "CC"}) {
      CertMeta m = edited(fp);
      m.updated_at = c.stored;
      ASSERT_TRUE(cert_meta_put(db(), m));
    }
    auto saved = cert_meta_upsert(db(), edited("aa"), "ana@pc1");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->updated_at, c.want);
    ASSERT_TRUE(meta_set_client_batch(db(), {"bb", "BB"}, "X", "ana@pc1"));
    ASSERT_TRUE(meta_set_dehu_batch(db(), {"cc"}, false, "ana@pc1"));
    EXPECT_EQ(cli("SELECT typeof(updated_at), updated_at FROM cert_meta WHERE fingerprint IN ('BB', 'CC') "
                  "ORDER BY fingerprint;"),
              "integer|" + std::to_string(c.want_twice) + "\ninteger|" + std::to_string(c.want) + "\n");
    auto all = cert_meta_select(db());
    ASSERT_TRUE(all) << all.error().display();
  }
}

TEST(CertMetaRecord, AStampPastTheEndOf9999IsRefused) {
  const auto record = [](std::string at) {
    return R"({"fingerprint":"AA","alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_at":)" + at +
           R"(,"updated_by":"x"})";
  };
  EXPECT_EQ(cert_meta_parse(record("253402300799")).value().updated_at, 253'402'300'799);
  for (const char* at : {"253402300800", "9223372036854775807"}) {
    auto r = cert_meta_parse(record(at));
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().display(), std::string("la fecha `updated_at` es posterior al año 9999"));
  }
}

TEST_F(CertMetaTable, RowsReadByStorageClass) {
  // A row as the first schema version wrote it (no client, no watch), and a
  // watch flag stored as 2.
  cli("INSERT INTO cert_meta (fingerprint, updated_at) VALUES ('OLD', 1);"
      "INSERT INTO cert_meta (fingerprint, tags, updated_at, dehu_enabled) VALUES ('TWO', ',a,,A, b', 2, 2);");
  auto all = cert_meta_select(db());
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], (CertMeta{"OLD", "", "", "", "", {}, "", false, 1, ""}));
  EXPECT_TRUE((*all)[1].dehu_enabled);
  EXPECT_EQ((*all)[1].tags, (std::vector<std::string>{"a", "b"}));

  cli("UPDATE cert_meta SET updated_at = 2.5 WHERE fingerprint = 'TWO';");
  auto bad = cert_meta_select(db());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("base de datos: ")) << bad.error().display();
}

TEST_F(CertMetaTable, ClientNamesDistinctOrderedIgnoringCase) {
  ASSERT_TRUE(meta_set_client_batch(db(), {"A"}, "beta", "x"));
  ASSERT_TRUE(meta_set_client_batch(db(), {"B"}, "Beta", "x"));
  ASSERT_TRUE(meta_set_client_batch(db(), {"C"}, "alfa", "x"));
  ASSERT_TRUE(meta_set_client_batch(db(), {"D"}, "alfa", "x"));
  ASSERT_TRUE(meta_set_dehu_batch(db(), {"E"}, true, "x"));  // client ""
  auto names = cert_meta_client_names(db());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0], "alfa");
  EXPECT_TRUE(vq::util::ascii_eq_ignore_case((*names)[1], "beta"));
  EXPECT_TRUE(vq::util::ascii_eq_ignore_case((*names)[2], "beta"));
  EXPECT_NE((*names)[1], (*names)[2]);
}

}  // namespace
