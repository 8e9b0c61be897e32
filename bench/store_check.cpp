// The start-up check of the local store (SQLite's quick check) on the store of
// a large office: 20,000 certificates with their metadata and a year of marks
// (50,000 notifications seen, 20,000 documents downloaded, as bench/sync.cpp
// makes them). BM_StoreQuickCheck is the check alone on an open connection;
// BM_OpenLocalStore the whole start-up open (open, check, migrations already
// done, housekeeping, panic log), each iteration from closed to closed. The
// counter store_MiB is the database file's size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/setup.hpp"
#include "db_fixture.hpp"
#include "scratch_home.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

using namespace vq;

namespace {

std::string fp(std::size_t i) {
  std::string hex = util::hex_upper(util::as_bytes(std::to_string(i)));
  return std::string(64 - hex.size(), '0') + hex;
}

// A scratch home whose data folder holds the office's store, closed.
struct OfficeStore {
  test::ScratchHome home;
  std::filesystem::path dir = home.data_home() / "velmoranquist-data";

  OfficeStore() {
    auto db = db::open_local_store(dir);
    if (!db) throw std::runtime_error(db.error().display());
    std::vector<db::CertMeta> metas;
    for (std::size_t i = 0; i < 20'000; ++i) {
      metas.push_back({.fingerprint = fp(i),
                       .alias = "Certificado " + std::to_string(i),
                       .issued_by = "AC FNMT Usuarios",
                       .owner = "TITULAR " + std::to_string(i),
                       .notes = "renovar con el cliente antes de que caduque",
                       .tags = {"cliente", "renovar"},
                       .client = "Cliente " + std::to_string(i % 500),
                       .dehu_enabled = i % 3 == 0,
                       .updated_at = 1'700'000'000 + static_cast<std::int64_t>(i),
                       .updated_by = "ana@PC-OFICINA-1"});
    }
    const auto always = [](const db::CertMeta&, const db::CertMeta&) { return true; };
    if (auto r = db::cert_meta_put_if_later(**db, metas, always); !r) throw std::runtime_error(r.error().display());
    std::vector<db::DehuSeenMark> seen;
    for (std::size_t i = 0; i < 50'000; ++i)
      seen.push_back({"NOTIF-2026-" + std::to_string(1'000'000 + i), fp(i % 300), i % 7 != 0,
                      1'700'000'000 + static_cast<std::int64_t>(i), "ana@PC-OFICINA-1"});
    if (auto r = db::dehu_seen_upsert(**db, seen); !r) throw std::runtime_error(r.error().display());
    std::vector<db::DownloadMark> downloads;
    for (std::size_t i = 0; i < 20'000; ++i)
      downloads.push_back({"NOTIF-2026-" + std::to_string(1'000'000 + i), "B" + std::to_string(10'000'000 + i % 500),
                           "Cliente " + std::to_string(i % 500) + " (B" + std::to_string(10'000'000 + i % 500) +
                               ")/notificacion-" + std::to_string(i) + ".pdf",
                           1'700'000'000 + static_cast<std::int64_t>(i), "ana@PC-OFICINA-1"});
    if (auto r = db::dehu_downloads_upsert(**db, downloads); !r) throw std::runtime_error(r.error().display());
  }
  std::filesystem::path file() const { return dir / std::string(db::kDatabaseFileName); }
  double mib() const { return static_cast<double>(std::filesystem::file_size(file())) / (1024.0 * 1024.0); }
};

void BM_StoreQuickCheck(benchmark::State& state) {
  const OfficeStore store;
  auto conn = db::Connection::open(store.file());
  if (!conn) return state.SkipWithError(conn.error().display().c_str());
  for (auto _ : state) {
    auto r = conn->query_text("PRAGMA quick_check(1)");
    if (!r || *r != "ok") return state.SkipWithError("the store is not sound");
  }
  state.counters["store_MiB"] = store.mib();
}
BENCHMARK(BM_StoreQuickCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLocalStore(benchmark::State& state) {
  const OfficeStore store;
  for (auto _ : state) {
    auto db = db::open_or_renew_local_store(store.dir);
    if (!db || db->set_aside) return state.SkipWithError("the store did not open as it was");
  }
  state.counters["store_MiB"] = store.mib();
}
BENCHMARK(BM_OpenLocalStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
