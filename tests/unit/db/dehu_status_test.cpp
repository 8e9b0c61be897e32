// Notification statuses and seen marks in a real database file.
#include "db/dehu_status.hpp"

#include "db/clients.hpp"
#include "db/dehu_seen.hpp"
#include "db_fixture.hpp"

using namespace vq::db;

namespace {

using StatusTable = vq::test::TablesTest;

// The timestamp is always 10 and seen is the only flag a test can choose, so items differ by
// identificador and seen alone.
DehuItem item(std::string id, bool seen = false) {
  return DehuItem{std::move(id), "E1", DehuTipo::Notificacion, "c", std::nullopt, "AEAT", std::nullopt,
                  "p",           10,   std::nullopt,           seen};
}

// notificaciones is 3 however many items are passed, which lets a test tell a stored count from
// one recomputed from the list. oldest_ts, error and via are left for the caller to set.
DehuStatus status(std::string key, std::vector<DehuItem> items) {
  DehuStatus s;
  s.fingerprint = std::move(key);
  s.nif = "12345678Z";
  s.checked_at = 50;
  s.notificaciones = 3;
  s.items = std::move(items);
  return s;
}

// Indexing by fingerprint frees the tests from the order of the load. Two rows with the same key
// would collapse into the later one, and reading a key that is not there with [] yields a default
// DehuStatus, so check the size or a field before indexing items.
std::map<std::string, DehuStatus> by_key(const std::vector<DehuStatus>& list) {
  std::map<std::string, DehuStatus> out;
  for (const auto& s : list) out[s.fingerprint] = s;
  return out;
}

TEST_F(StatusTable, StoresUnderUpperCaseKeyAndLastStoreWins) {
  ASSERT_TRUE(dehu_status_upsert(db(), status("abcdef", {item("I1"), item("I2")})));
  DehuStatus client = status("nif:12345678z", {});
  client.oldest_ts = 7;
  client.error = "fallo de red";
  client.via = "gestoria";
  ASSERT_TRUE(dehu_status_upsert(db(), client));
  // IS NULL prints 1 for an absent optional: the first row must reach the file with NULLs, not
  // with 0 or empty text, while the second has all three values set.
  EXPECT_EQ(cli("SELECT fingerprint, notificaciones, oldest_ts IS NULL, error IS NULL, via IS NULL FROM dehu_status "
                "ORDER BY fingerprint;"),
            "ABCDEF|3|1|1|1\nNIF:12345678Z|3|0|0|0\n");

  auto loaded = dehu_status_load_all(db());
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto m = by_key(*loaded);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["ABCDEF"].notificaciones, 3u);  // counts never recomputed from two items
  EXPECT_EQ(m["ABCDEF"].items.size(), 2u);
  EXPECT_EQ(m["ABCDEF"].oldest_ts, std::nullopt);
  EXPECT_EQ(m["ABCDEF"].error, std::nullopt);
  EXPECT_EQ(m["ABCDEF"].via, std::nullopt);
  // The store folded the key to upper case in the file but left this local copy as it was, so it
  // is adjusted before the structs are compared whole.
  client.fingerprint = "NIF:12345678Z";
  EXPECT_EQ(m["NIF:12345678Z"], client);

  // A later store replaces everything, even with an older checked_at.
  DehuStatus older = status("ABCdef", {});
  older.checked_at = 1;
  ASSERT_TRUE(dehu_status_upsert(db(), older));
  auto again = by_key(*dehu_status_load_all(db()));
  EXPECT_EQ(again["ABCDEF"].checked_at, 1);
  EXPECT_TRUE(again["ABCDEF"].items.empty());
}

TEST_F(StatusTable, UnreadableItemListsLoadAsNoItems) {
  const std::string good =
      R"([{"identificador":"A","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])";
  // Cutting three characters from good removes its final "5}]" and leaves broken JSON. The case
  // after it is well-formed JSON whose only fault is the tipo "aviso". Both must load like an
  // empty list, and only the last case yields an item.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"[]", 0},
      {"", 0},
      {"null", 0},
      {"{}", 0},
      {good.substr(0, good.size() - 3), 0},
      {R"([{"identificador":"A","tipo":"aviso","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])",
       0},
      {good, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The sqlite3 tool writes these rows because dehu_status_upsert takes a list of items, not raw
    // text. The keys K0 to K6 are already in upper case, as a stored key would be.
    cli("INSERT INTO dehu_status (fingerprint, nif, checked_at, notificaciones, items_json) VALUES ('K" +
        std::to_string(i) + "', 'N', 9, 4, '" + cases[i].first + "');");
  }
  auto loaded = dehu_status_load_all(db());
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto m = by_key(*loaded);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A bad item list must not cost the rest of the row: the count of 4, the time and the nif
    // still come back, and the load itself succeeds.
    const DehuStatus& s = m["K" + std::to_string(i)];
    EXPECT_EQ(s.items.size(), cases[i].second) << cases[i].first;
    EXPECT_EQ(s.notificaciones, 4u);
    EXPECT_EQ(s.checked_at, 9);
    EXPECT_EQ(s.nif, "N");
  }
}

TEST_F(StatusTable, ArchiveMarksDecideSeen) {
  // Only I1 is stored with seen set, and it has no mark, so it must load as not seen: the flag in
  // the stored list is overruled by the marks table. archived is derived the same way, giving 1
  // for FP1 because of its three items only I2 has a mark that is set.
  ASSERT_TRUE(dehu_status_upsert(db(), status("FP1", {item("I1", true), item("I2"), item("I3")})));
  ASSERT_TRUE(dehu_status_upsert(db(), status("NIF:X", {item("I2")})));
  // I2 archived (under another key: the mark's key plays no part); I3 marked
  // but taken back; I1 stored as seen with no mark.
  ASSERT_EQ(*dehu_seen_upsert(db(), {{"I2", "OTRO", true, 1, "a"}, {"I3", "FP1", false, 1, "a"}}), 2);
  auto m = by_key(*dehu_status_load_all(db()));
  EXPECT_EQ(m["FP1"].archived, 1u);
  EXPECT_FALSE(m["FP1"].items[0].seen);
  EXPECT_TRUE(m["FP1"].items[1].seen);
  EXPECT_FALSE(m["FP1"].items[2].seen);
  EXPECT_EQ(m["NIF:X"].archived, 1u);

  // The single lookup folds its key to upper case too, and must give the same derived archived and
  // seen values as the full load. The outer result is the database call, the inner optional says
  // whether a row exists.
  auto one = dehu_status_by_key(db(), "fp1");
  ASSERT_TRUE(one);
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, m["FP1"]);
  EXPECT_EQ(*dehu_status_by_key(db(), "FP2"), std::nullopt);
}

TEST_F(StatusTable, UnreadableRowFailsTheWholeLoad) {
  ASSERT_TRUE(dehu_status_upsert(db(), status("FP1", {})));
  // SQLite keeps 1.5 as a REAL even in an integer column, so checked_at cannot be read as an
  // integer. Unlike a bad item list this is an error, and the good FP1 row is not returned either.
  cli("INSERT INTO dehu_status (fingerprint, nif, checked_at) VALUES ('FP2', 'N', 1.5);");
  auto loaded = dehu_status_load_all(db());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("base de datos: ")) << loaded.error().display();
}

// One step of the merge: stored goes in first, incoming second, and count is what the second call
// returns, that is, the marks that changed the table.
struct SeenCase {
  const char* what;
  std::vector<DehuSeenMark> stored;
  std::vector<DehuSeenMark> incoming;
  std::int64_t count;
  std::string table;  // identificador|fingerprint|seen|at|by rows after the call
};

// Together the cases fix the order of comparison: at, then by, then seen, where true beats false.
// The fingerprint never decides a winner. This makes the result independent of the order in which
// two PCs' marks arrive.
TEST_F(StatusTable, SeenMarksLastWriterWins) {
  const std::vector<SeenCase> cases = {
      {"same second, the later author wins",
       {{"A", "F", true, 10, "u"}},
       {{"A", "G", false, 10, "v"}},
       1,
       "A|G|0|10|v\n"},
      {"same second, an earlier author changes nothing",
       {{"A", "F", true, 10, "v"}},
       {{"A", "G", false, 10, "u"}},
       0,
       "A|F|1|10|v\n"},
      {"same second and author, seen wins",
       {{"A", "G", false, 10, "u"}},
       {{"A", "F", true, 10, "u"}},
       1,
       "A|F|1|10|u\n"},
      {"the same mark, or one naming another holder, changes nothing",
       {{"A", "F", true, 10, "u"}},
       {{"A", "F", true, 10, "u"}, {"A", "G", true, 10, "u"}},
       0,
       "A|F|1|10|u\n"},
      {"later mark with empty fingerprint keeps it",
       {{"A", "F", true, 10, "u"}},
       {{"A", "", false, 11, "v"}},
       1,
       "A|F|0|11|v\n"},
      {"later mark with a fingerprint replaces it",
       {{"A", "F", true, 10, "u"}},
       {{"A", "G", true, 11, "v"}},
       1,
       "A|G|1|11|v\n"},
      {"earlier mark changes nothing", {{"A", "", true, 10, "u"}}, {{"A", "G", false, 9, "v"}}, 0, "A||1|10|u\n"},
      {"same identificador twice in one call",
       {},
       {{"A", "F", true, 10, "u"}, {"A", "G", false, 10, "v"}},
       2,
       "A|G|0|10|v\n"},
      {"new marks inserted with any fingerprint",
       {},
       {{"a", "", true, 1, ""}, {"B", "F", false, 2, "v"}},
       2,
       "B|F|0|2|v\na||1|1|\n"},
      {"three marks, one older",
       {{"B", "F", true, 10, "u"}},
       {{"A", "F", true, 5, "v"}, {"B", "F", false, 9, "v"}, {"C", "F", true, 5, "v"}},
       2,
       "A|F|1|5|v\nB|F|1|10|u\nC|F|1|5|v\n"},
      {"empty list", {{"A", "F", true, 10, "u"}}, {}, 0, "A|F|1|10|u\n"},
  };
  for (const auto& c : cases) {
    // All cases share one database, so each must start from an empty table.
    cli("DELETE FROM dehu_seen;");
    ASSERT_TRUE(dehu_seen_upsert(db(), c.stored)) << c.what;
    auto n = dehu_seen_upsert(db(), c.incoming);
    ASSERT_TRUE(n) << c.what << ": " << n.error().display();
    EXPECT_EQ(*n, c.count) << c.what;
    // Identificadores differing in case are separate keys, and ORDER BY compares bytes, which is
    // why "B" comes before "a" in the expected rows.
    EXPECT_EQ(cli("SELECT identificador, fingerprint, seen, at, by FROM dehu_seen ORDER BY identificador;"), c.table)
        << c.what;
  }
  // The list reads every mark back.
  auto list = dehu_seen_list(db());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // This is the row left by the last case, the empty list. A case added after that one changes
  // what is expected here.
  EXPECT_EQ(list->front(), (DehuSeenMark{"A", "F", true, 10, "u"}));
}

TEST_F(StatusTable, ArchiveAndUnarchive) {
  ASSERT_TRUE(dehu_status_upsert(db(), status("FP1", {item("Id-1"), item("Id-2")})));
  // The keys are stored in upper case, and the stamp comes from the test clock, which must already
  // stand at 1700000000 when the test body starts.
  auto n = dehu_seen_set_archived(db(), {{"Id-1", "fp1"}, {"Id-2", "nif:x"}}, true, "ana@pc1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(cli("SELECT identificador, fingerprint, seen, at, by FROM dehu_seen ORDER BY identificador;"),
            "Id-1|FP1|1|1700000000|ana@pc1\nId-2|NIF:X|1|1700000000|ana@pc1\n");
  EXPECT_EQ(by_key(*dehu_status_load_all(db()))["FP1"].archived, 2u);

  // Taken back within the same second: nothing changes, still archived.
  EXPECT_EQ(*dehu_seen_set_archived(db(), {{"Id-1", "FP1"}}, false, "ana@pc1"), 0);
  // The new mark has the same at and by as the stored one, so seen decides, and the stored true
  // beats the incoming false.
  EXPECT_EQ(by_key(*dehu_status_load_all(db()))["FP1"].archived, 2u);

  // A second later it is taken back.
  vq::util::set_test_clock_seconds(1'700'000'001);
  // With at one second higher the mark wins on time alone, so neither the author nor the value of
  // seen is compared.
  EXPECT_EQ(*dehu_seen_set_archived(db(), {{"Id-1", "FP1"}}, false, "luis@pc2"), 1);
  EXPECT_EQ(cli("SELECT seen, by FROM dehu_seen WHERE identificador = 'Id-1';"), "0|luis@pc2\n");
  auto m = by_key(*dehu_status_load_all(db()));
  EXPECT_EQ(m["FP1"].archived, 1u);
  EXPECT_FALSE(m["FP1"].items[0].seen);
  EXPECT_TRUE(m["FP1"].items[1].seen);
  EXPECT_EQ(*dehu_seen_set_archived(db(), {}, true, "x"), 0);
}

// A choice made on this PC takes the later of now and the stored at plus one, so it beats the
// stored mark under the same merge rule other PCs apply. dehu_seen_set_archived lacks this step
// and loses such a tie.
TEST_F(StatusTable, OwnChoicesWithinOneSecondEachReplaceTheOneBefore) {
  vq::util::set_test_clock_seconds(1'700'000'000);
  ASSERT_TRUE(dehu_status_upsert(db(), status("FP1", {item("Id-1"), item("Id-2")})));
  const auto marks = [&] { return cli("SELECT identificador, seen, at, by FROM dehu_seen ORDER BY identificador;"); };
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "fp1"}}, true, "ana@pc1"), 1);
  EXPECT_EQ(marks(), "Id-1|1|1700000000|ana@pc1\n");

  // Restored, archived and restored again, all in the same second: each wins.
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "FP1"}}, false, "ana@pc1"), 1);
  EXPECT_EQ(marks(), "Id-1|0|1700000001|ana@pc1\n");
  EXPECT_FALSE(by_key(*dehu_status_load_all(db()))["FP1"].items[0].seen);
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "FP1"}}, true, "ana@pc1"), 1);
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "FP1"}}, false, "luis@pc1"), 1);
  // The clock has not moved from 1700000000, yet each of the three changes added one second:
  // 1700000001, then 1700000002 for the archive in between, then 1700000003.
  EXPECT_EQ(marks(), "Id-1|0|1700000003|luis@pc1\n");
  // Repeating the stored state changes nothing, not even the stamp.
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "FP1"}}, false, "ana@pc1"), 0);
  // The author stays luis@pc1 as well, although ana@pc1 made the repeated call.
  EXPECT_EQ(marks(), "Id-1|0|1700000003|luis@pc1\n");

  // A later clock stamps with now.
  vq::util::set_test_clock_seconds(1'700'000'100);
  // Now is 1700000100, beyond Id-1's stored 1700000003 plus one, so now is used. Id-2 has no mark
  // yet and is inserted with the same stamp.
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-1", "FP1"}, {"Id-2", "FP1"}}, true, "ana@pc1"), 2);
  EXPECT_EQ(marks(), "Id-1|1|1700000100|ana@pc1\nId-2|1|1700000100|ana@pc1\n");
  EXPECT_EQ(by_key(*dehu_status_load_all(db()))["FP1"].archived, 2u);

  // A mark from another PC whose clock runs ahead is still replaced; an
  // identificador named twice keeps its first mark.
  ASSERT_TRUE(dehu_seen_upsert(db(), {{"Id-2", "FP1", true, 1'700'000'500, "eva@pc2"}}));
  // The stored 1700000500 is ahead of the clock's 1700000100, so the new stamp is 1700000501. The
  // count is 1 for two entries, and the empty fingerprint of the second does not replace FP1.
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {{"Id-2", "FP1"}, {"Id-2", ""}}, false, "ana@pc1"), 1);
  EXPECT_EQ(cli("SELECT fingerprint, seen, at, by FROM dehu_seen WHERE identificador = 'Id-2';"),
            "FP1|0|1700000501|ana@pc1\n");
  EXPECT_EQ(*dehu_seen_set_archived_own(db(), {}, true, "x"), 0);
}

TEST_F(StatusTable, FailedMarkListLeavesTheTable) {
  ASSERT_TRUE(dehu_seen_upsert(db(), {{"A", "F", true, 10, "u"}}));
  refuse_key("dehu_seen", "identificador", "BAD");
  // A's new mark at 20 beats the stored 10 and comes before the refused one. Finding A still at 10
  // afterwards shows that the list is written as one transaction and not mark by mark.
  auto n = dehu_seen_upsert(db(), {{"A", "F", false, 20, "v"}, {"BAD", "F", true, 1, "v"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "base de datos: refused");
  EXPECT_EQ(cli("SELECT identificador, seen, at FROM dehu_seen;"), "A|1|10\n");
}

}  // namespace
