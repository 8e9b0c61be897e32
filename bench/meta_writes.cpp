// 1,000 metadata writes in one call (the notification watch, as
// meta_set_dehu makes them) over 10 or 1,000 certificates, in a store without and with a
// row under a key of 7 MiB that is no fingerprint, as earlier versions let
// in, and in that store once start-up has set the row aside.
//
//   bench_meta_writes --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/cert_meta.hpp"
#include "db/setup.hpp"
#include "db_fixture.hpp"
#include "scratch_home.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

enum Store { kClean = 0, kHugeKey = 1, kHugeKeySetAside = 2 };

// Fingerprints spread over the key space as real digests are.
std::string fp_of() { return util::ascii_uppercase(util::random_hex(32)); }

void BM_MetaWrite(benchmark::State& st) {
  const auto store = static_cast<Store>(st.range(0));
  test::TempDir dir;
  const fs::path data = dir.path() / "data";
  std::vector<std::string> fps;
  {
    auto db = db::open_local_store(data);
    if (!db) std::abort();
    const auto certificates = static_cast<int>(st.range(1));
    std::vector<std::string> distinct;
    for (int i = 0; i < certificates; ++i) distinct.push_back(fp_of());
    for (int i = 0; i < 1000; ++i) fps.push_back(distinct[static_cast<std::size_t>(i % certificates)]);
  }
  if (store != kClean) {
    test::sqlite3_cli(
        data / test::kDbFileName,
        "INSERT INTO cert_meta (fingerprint, updated_at) VALUES (replace(hex(zeroblob(3670016)), '0', 'A'), 1);");
  }
  std::shared_ptr<db::Db> db;
  if (store == kHugeKeySetAside) {
    auto opened = db::open_local_store(data);  // the start-up moves the row
    if (!opened) std::abort();
    db = std::move(*opened);
  } else {
    auto conn = db::Connection::open(data / test::kDbFileName);  // as before: the row stays in the table
    if (!conn) std::abort();
    db = std::make_shared<db::Db>(std::move(*conn));
  }
  bool enabled = false;
  for (auto _ : st) {
    enabled = !enabled;
    if (!db::meta_set_dehu_batch(*db, fps, enabled, "bench")) std::abort();
  }
}
BENCHMARK(BM_MetaWrite)
    ->ArgNames({"store", "certificates"})
    ->ArgsProduct({{kClean, kHugeKey, kHugeKeySetAside}, {10, 1000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
