// Delivered items, searches and download marks in a real database file.
#include "db/dehu_realizadas.hpp"

#include "db/dehu_downloads.hpp"
#include "db_fixture.hpp"

using namespace vq::db;

namespace {

using RealizadasTable = vq::test::TablesTest;

Realizada item(std::string id, std::int64_t ts) {
  return Realizada{std::move(id), "O1",         DehuTipo::Notificacion, "c",         std::nullopt, "AEAT", "p", ts,
                   "Aceptada",    std::nullopt, std::nullopt,           std::nullopt};
}

std::string ids(const DehuDownloadReply& r) {
  std::string out;
  for (const auto& row : r.items) out += row.item.identificador + ";";
  return out;
}

TEST_F(RealizadasTable, LoadSelectsSortsAndSkips) {
  ASSERT_TRUE(dehu_realizadas_record_search(
      db(), "fp1", {item("A", 100), item("B", 300), item("C", 200), item("D", 200)}, 1000, std::nullopt));
  ASSERT_TRUE(dehu_realizadas_record_search(db(), "FP2", {}, 2000, "sin respuesta"));
  // A row without a check row, and one whose item lacks codigo_origen, are left out.
  cli("INSERT INTO dehu_realizadas (fingerprint, identificador, item_json, listed_at) VALUES ('FP3', 'X', '" +
      realizada_write_json(item("X", 1)) + "', 1);");
  cli(R"(INSERT INTO dehu_realizadas (fingerprint, identificador, item_json, listed_at) VALUES ('FP1', 'E', '{"identificador":"E","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":900,"estado":"x"}', 1);)");

  auto all = dehu_local_records_load(db(), {});
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 2u);
  const DehuDownloadReply& first = all->at(0).fingerprint == "FP1" ? all->at(0) : all->at(1);
  const DehuDownloadReply& second = all->at(0).fingerprint == "FP1" ? all->at(1) : all->at(0);
  EXPECT_EQ(first.checked_at, 1000);
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(ids(first), "B;C;D;A;");  // newest first, C before D as stored
  EXPECT_EQ(first.items[0].item, item("B", 300));
  EXPECT_EQ(second.fingerprint, "FP2");
  EXPECT_EQ(second.error, "sin respuesta");
  EXPECT_TRUE(second.items.empty());

  auto one = dehu_local_records_load(db(), {"fp2", "fp9"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);  // never searched: no reply at all
  EXPECT_EQ(one->front().fingerprint, "FP2");
  EXPECT_TRUE(dehu_local_records_load(db(), {"FP9"})->empty());
}

TEST_F(RealizadasTable, DownloadsAndLaterSearches) {
  ASSERT_TRUE(dehu_realizadas_record_search(db(), "FP1", {item("A", 1), item("B", 2)}, 1000, std::nullopt));
  ASSERT_TRUE(dehu_realizada_download_result(db(), "fp1", "A", "/docs/Ana/a.pdf", std::nullopt, 1100));
  ASSERT_TRUE(dehu_realizada_download_result(db(), "FP1", "B", std::nullopt, "sin espacio", 1100));
  ASSERT_TRUE(dehu_realizada_download_result(db(), "FP1", "NADA", "/x", std::nullopt, 1));  // no row: no error
  // A failed later download keeps the saved file and records the error beside it.
  ASSERT_TRUE(dehu_realizada_download_result(db(), "FP1", "A", std::nullopt, "red", 1200));
  EXPECT_EQ(cli("SELECT identificador, file_path, downloaded_at, download_error, listed_at FROM dehu_realizadas "
                "ORDER BY identificador;"),
            "A|/docs/Ana/a.pdf|1100|red|1000\nB|||sin espacio|1000\n");
  // Without a path and without an error: only the error is cleared.
  ASSERT_TRUE(dehu_realizada_download_result(db(), "FP1", "A", std::nullopt, std::nullopt, 1300));

  // A new search refreshes item_json and listed_at and keeps the download.
  Realizada changed = item("A", 1);
  changed.estado = "Expirada";
  ASSERT_TRUE(dehu_realizadas_record_search(db(), "FP1", {changed}, 2000, std::nullopt));
  // A failed search changes only the check row.
  ASSERT_TRUE(dehu_realizadas_record_search(db(), "FP1", {}, 3000, "caido"));
  EXPECT_EQ(cli("SELECT identificador, file_path, downloaded_at, download_error IS NULL, listed_at FROM "
                "dehu_realizadas ORDER BY identificador;"),
            "A|/docs/Ana/a.pdf|1100|1|2000\nB|||0|1000\n");
  EXPECT_EQ(cli("SELECT fingerprint, checked_at, error FROM dehu_realizadas_check;"), "FP1|3000|caido\n");

  // Download marks from other PCs show only where this PC saved nothing.
  ASSERT_EQ(
      *dehu_downloads_upsert(db(), {{"A", "N", "Ana/a.pdf", 50, "luis@pc2"}, {"B", "N", "Ana/b.pdf", 60, "eva@pc3"}}),
      2);
  auto r = dehu_local_records_load(db(), {"FP1"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const auto& rows = r->front().items;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].item.identificador, "A");
  EXPECT_EQ(rows[1].item.estado, "Expirada");
  EXPECT_EQ(rows[1].downloaded_at, 1100);
  EXPECT_EQ(rows[1].shared_by, std::nullopt);
  EXPECT_EQ(rows[1].shared_at, std::nullopt);
  EXPECT_EQ(rows[0].file_path, "");
  EXPECT_EQ(rows[0].download_error, "sin espacio");
  EXPECT_EQ(rows[0].shared_by, "eva@pc3");
  EXPECT_EQ(rows[0].shared_at, 60);
}

TEST_F(RealizadasTable, FailedSearchRecordLeavesBothTables) {
  ASSERT_TRUE(dehu_realizadas_record_search(db(), "FP1", {item("A", 1)}, 1000, std::nullopt));
  refuse_key("dehu_realizadas", "identificador", "BAD");
  auto r = dehu_realizadas_record_search(db(), "FP1", {item("A", 5), item("BAD", 1)}, 2000, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: refused");
  EXPECT_EQ(cli("SELECT listed_at FROM dehu_realizadas; SELECT checked_at FROM dehu_realizadas_check;"),
            "1000\n1000\n");
}

TEST_F(RealizadasTable, DownloadMarksLastWriterWinsAndTiesGoTheSameWay) {
  EXPECT_TRUE(dehu_downloads_list(db())->empty());
  // The same second: the later author wins.
  ASSERT_EQ(*dehu_downloads_upsert(db(), {{"A", "N1", "a.pdf", 10, "u"}, {"A", "N2", "b.pdf", 10, "v"}}), 2);
  struct Case {
    DownloadMark mark;
    std::int64_t count;
    std::string row;
  };
  const std::vector<Case> cases = {
      {{"A", "N3", "c.pdf", 10, "a"}, 0, "A|N2|b.pdf|10|v\n"},  // same second, an earlier author
      {{"A", "N2", "b.pdf", 10, "v"}, 0, "A|N2|b.pdf|10|v\n"},  // the same mark
      {{"A", "N2", "a.pdf", 10, "v"}, 0, "A|N2|b.pdf|10|v\n"},  // same second and author, a smaller path
      {{"A", "N3", "c.pdf", 9, "w"}, 0, "A|N2|b.pdf|10|v\n"},   // earlier
      {{"A", "N3", "c.pdf", 11, "w"}, 1, "A|N3|c.pdf|11|w\n"},  // later
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*dehu_downloads_upsert(db(), {c.mark}), c.count);
    EXPECT_EQ(cli("SELECT identificador, nif, rel_path, at, by FROM dehu_downloads;"), c.row);
  }
  EXPECT_EQ(*dehu_downloads_list(db()), (std::vector<DownloadMark>{{"A", "N3", "c.pdf", 11, "w"}}));
  refuse_key("dehu_downloads", "identificador", "BAD");
  EXPECT_FALSE(dehu_downloads_upsert(db(), {{"A", "N4", "d.pdf", 20, "x"}, {"BAD", "", "", 1, ""}}));
  EXPECT_EQ(cli("SELECT rel_path FROM dehu_downloads;"), "c.pdf\n");
}

}  // namespace
