// Two connections editing one store file at once, as two processes on one
// data folder: each edit reads the row's stamp, then writes the row (as
// cert_meta_upsert does), in one transaction. Begun as a reader (begin:0,
// "BEGIN DEFERRED", what every transaction did before), an edit that meets the
// other connection's commit when it turns writer is refused at once; begun as
// a writer (begin:1, "BEGIN IMMEDIATE", what db_transaction does now), it waits
// for the write lock within the busy timeout. Counted: the edits refused, and
// the edits that landed per second.
//
//   bench_two_writers --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "db_fixture.hpp"
#include "scratch_home.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

constexpr int kEditsEach = 500;

// One edit: the stored stamp, then the row with a later one.
bool edit(db::Connection& c, const char* begin, const std::string& fp, int i) {
  if (!c.execute_batch(begin)) return false;
  auto stamp = c.query_int64("SELECT coalesce(max(updated_at), 0) FROM cert_meta WHERE fingerprint = ?1", {fp});
  bool ok = stamp.has_value();
  if (ok) {
    ok = c.execute(
              "INSERT INTO cert_meta (fingerprint, notes, updated_at) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(fingerprint) DO UPDATE SET notes = excluded.notes, updated_at = excluded.updated_at",
              {fp, "nota " + std::to_string(i), *stamp + 1})
             .has_value();
  }
  if (ok) ok = c.execute_batch("COMMIT").has_value();
  if (!ok && c.in_transaction()) (void)c.execute_batch("ROLLBACK");
  return ok;
}

void BM_TwoConnectionsEditing(benchmark::State& st) {
  const char* begin = st.range(0) == 0 ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE";
  test::TempDir dir;
  const fs::path file = dir.path() / test::kDbFileName;
  auto migrated = test::MigratedDb::open(file);
  if (!migrated) std::abort();
  const std::string fp(64, 'A');
  std::int64_t refused = 0;
  std::int64_t landed = 0;
  for (auto _ : st) {
    std::atomic<int> no{0};
    std::atomic<int> yes{0};
    auto writer = [&] {
      auto conn = db::Connection::open(file);
      if (!conn) std::abort();
      for (int i = 0; i < kEditsEach; ++i) (edit(*conn, begin, fp, i) ? yes : no)++;
    };
    std::thread a(writer);
    std::thread b(writer);
    a.join();
    b.join();
    refused += no.load();
    landed += yes.load();
  }
  st.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
  st.counters["edits/s"] = benchmark::Counter(static_cast<double>(landed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TwoConnectionsEditing)->ArgName("begin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
