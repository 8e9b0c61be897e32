// Loading the notification tables at office scale: every status with its
// archive marks, and every delivered item with the download marks of the
// office.
#include <benchmark/benchmark.h>

#include <string>

#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_realizadas.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "db_fixture.hpp"
#include "util/bytes.hpp"
#include "util/fault.hpp"

using namespace vq::db;

namespace {

// A database file in a fresh temporary folder, removed at the end.
struct BenchDb {
  // Must stay above the database: members are built in this order and destroyed in reverse, so the
  // folder exists before the file is opened in it and outlives it.
  vq::test::TempDir dir;
  vq::test::MigratedDb migrated{dir.path()};
  Db& db() { return migrated.db(); }
};

// Left-pads the number with 'A' to 64 characters, so different numbers give different
// fingerprints: 42 becomes 62 times 'A' followed by "42".
std::string fingerprint(int i) {
  std::string fp = std::to_string(i);
  return std::string(64 - fp.size(), 'A') + fp;
}

void check(bool ok) {
  if (!ok) vq::util::fault("bench setup");
}

// Writes 500 statuses of 50 items, 25,000 items in all, and 50,000 marks before the loop, which
// then times the load alone.
void BM_dehu_status_load_all(benchmark::State& state) {
  BenchDb b;
  constexpr int kStatuses = 500, kItems = 50, kMarks = 50'000;
  for (int s = 0; s < kStatuses; ++s) {
    DehuStatus st;
    st.fingerprint = fingerprint(s);
    st.nif = "12345678Z";
    st.checked_at = 1'700'000'000;
    st.notificaciones = kItems / 2;
    st.comunicaciones = kItems / 2;
    st.oldest_ts = 1'690'000'000;
    for (int i = 0; i < kItems; ++i) {
      // The identifier holds both indices, so the marks below can name an item again. Even i is a
      // notification and odd i a communication, 25 of each, in agreement with the two counts set
      // above.
      st.items.push_back(DehuItem{"ID-" + std::to_string(s) + "-" + std::to_string(i), "E04921401",
                                  i % 2 ? DehuTipo::Comunicacion : DehuTipo::Notificacion,
                                  "Requerimiento de documentación número " + std::to_string(i),
                                  "Descripción del procedimiento", "Agencia Estatal de Administración Tributaria",
                                  "Ministerio de Hacienda", "2024-05-01T10:00:00+02:00", 1'714'550'400 + i,
                                  1'715'000'000 + i, false});
    }
    check(dehu_status_upsert(b.db(), st).has_value());
  }
  std::vector<DehuSeenMark> marks;
  for (int m = 0; m < kMarks; ++m) {
    // Half the marks archive listed items, the rest belong to items long gone.
    const std::string id =
        m % 2 ? "ID-" + std::to_string(m % kStatuses) + "-" + std::to_string(m % kItems) : "OLD-" + std::to_string(m);
    // The fingerprint uses the same m % kStatuses as the identifier, so a mark and its item belong
    // to the same status. For example, m = 1001 gives "ID-1-1" under fingerprint(1), while m =
    // 1000 gives "OLD-1000" under fingerprint(0). The flag is false for every seventh mark, so
    // both values occur.
    marks.push_back(DehuSeenMark{id, fingerprint(m % kStatuses), m % 7 != 0, 1'700'000'000 + m, "ana@pc1"});
  }
  check(dehu_seen_upsert(b.db(), marks).has_value());

  for (auto _ : state) {
    auto all = dehu_status_load_all(b.db());
    // A load that fails or drops a status would give a meaningless time, so the number of statuses
    // is checked in each iteration.
    if (!all || all->size() != kStatuses) vq::util::fault("load");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_dehu_status_load_all)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_dehu_local_records_load(benchmark::State& state) {
  BenchDb b;
  constexpr int kCerts = 100, kPerCert = 100;
  std::vector<DownloadMark> marks;
  for (int c = 0; c < kCerts; ++c) {
    std::vector<Realizada> items;
    for (int i = 0; i < kPerCert; ++i) {
      const std::string id = "R-" + std::to_string(c) + "-" + std::to_string(i);
      // The multiplication scatters the timestamps: i = 1, 2, 3 add 919, 838 and 757 seconds. The
      // items are therefore not handed over in time order.
      items.push_back(Realizada{id, "E04921401", DehuTipo::Notificacion, "Notificación de la resolución " + id,
                                "Descripción", "Agencia Estatal de Administración Tributaria",
                                "2024-05-01T10:00:00+02:00", 1'714'550'400 + (i * 7919) % 1000, "Aceptada", "12345678Z",
                                "REF-" + id, "CSV" + id});
      // Marks are gathered across all certificates, 10,000 in the end, and written in one call
      // after the loop. They share the identifier and holder of the record they belong to.
      marks.push_back(DownloadMark{id, "12345678Z", "Ana (12345678Z)/" + id + ".pdf", 1'700'000'000 + i, "luis@pc2"});
    }
    // The records are stored first because the download results below refer to them by fingerprint
    // and identifier.
    check(dehu_realizadas_record_search(b.db(), fingerprint(c), items, 1'700'000'000, std::nullopt).has_value());
    // Half of the documents were saved on this PC.
    for (int i = 0; i < kPerCert; i += 2) {
      check(dehu_realizada_download_result(b.db(), fingerprint(c), items[i].identificador,
                                           "/home/ana/DEHU/" + items[i].identificador + ".pdf", std::nullopt,
                                           1'700'000'100)
                .has_value());
    }
  }
  check(dehu_downloads_upsert(b.db(), marks).has_value());

  for (auto _ : state) {
    // With this empty second argument the load has to return one reply for each of the 100
    // certificates, as the next check demands.
    auto replies = dehu_local_records_load(b.db(), {});
    if (!replies || replies->size() != kCerts) vq::util::fault("load");
    benchmark::DoNotOptimize(replies);
  }
}
BENCHMARK(BM_dehu_local_records_load)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One status's list of 50 items, read from its stored text.
void BM_dehu_items_parse_50(benchmark::State& state) {
  std::vector<DehuItem> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back(DehuItem{"ID-0-" + std::to_string(i), "E04921401", DehuTipo::Notificacion,
                             "Requerimiento de documentación número " + std::to_string(i),
                             "Descripción del procedimiento", "Agencia Estatal de Administración Tributaria",
                             "Ministerio de Hacienda", "2024-05-01T10:00:00+02:00", 1'714'550'400 + i,
                             1'715'000'000 + i, false});
  }
  // The text comes from the program's own writer and is made once, so the loop times reading only.
  const std::string text = dehu_item_write_json(items);
  for (auto _ : state) {
    auto parsed = dehu_items_parse(text);
    if (!parsed || parsed->size() != 50) vq::util::fault("parse");
    benchmark::DoNotOptimize(parsed);
  }
  // Gives the speed in bytes of JSON text per second, which stays comparable if the items change
  // in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_dehu_items_parse_50)->Unit(benchmark::kMicrosecond);

// One item whose text carries 40,000 keys the reader does not know, each
// checked against those before it for a repeat: beside the item's own keys
// (argument 0), or inside an object under one unknown key (argument 1).
void BM_dehu_items_parse_40000_unknown_keys(benchmark::State& state) {
  std::string keys;
  // Each key ends in a comma, the last one too, so that the run can be put straight in front of
  // another key.
  for (int i = 0; i < 40'000; ++i) keys += "\"extra_" + std::to_string(i) + "\":0,";
  std::string item =
      dehu_item_write_json({DehuItem{"ID-1", "E04921401", DehuTipo::Notificacion, "Requerimiento", std::nullopt, "AEAT",
                                     std::nullopt, "2024-05-01T10:00:00+02:00", 1'714'550'400, std::nullopt, false}});
  if (state.range(0) == 0) {
    // The text begins with "[{", so position 2 is just inside the item, before its first own key.
    // The trailing comma of the inserted keys separates them from that key.
    item.insert(2, keys);
  } else {
    // Here the keys fill an object of their own, where a comma before the closing brace would not
    // be valid JSON. It is dropped, and a comma after the brace leads on to the item's first key.
    keys.pop_back();
    item.insert(2, "\"extra\":{" + keys + "},");
  }
  for (auto _ : state) {
    auto parsed = dehu_items_parse(item);
    // The unknown keys have to be tolerated: the item must still come out, in both layouts.
    if (!parsed || parsed->size() != 1) vq::util::fault("parse");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_dehu_items_parse_40000_unknown_keys)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
