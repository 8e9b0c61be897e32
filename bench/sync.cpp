// The periodic synchronisation: the certificate list with a vault open, and
// the passes over the shared marks files, at office sizes.
//
// Each benchmark reports the peak resident memory of the process so far
// (peak_rss_MiB); run one benchmark per process with --benchmark_filter to
// read a figure that belongs to it alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/certificates.hpp"
#include "commands/dehu.hpp"
#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "inventory/inventory_vault.hpp"
#include "platform/credentials.hpp"
#include "scratch_home.hpp"
#include "sync/marks_sync.hpp"
#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using vq::bench::peak_rss_mib;

namespace {

// A scratch home with one PC's database and a vault folder opened with a
// random key (no key derivation: it would dominate the peak memory).
struct Bench {
  test::ScratchHome home;
  test::MigratedDb migrated{home.data_home()};
  vault::OpenVault vault = test::keyed_test_vault(home.path());
  db::Db& db() { return migrated.db(); }
};

std::string fp(std::size_t i) {
  std::string hex = util::hex_upper(util::as_bytes(std::to_string(i)));
  return std::string(64 - hex.size(), '0') + hex;
}

// The certificate list with a vault of n certificates, none of them installed
// here, everything already in step (the state of every later poll); the
// counter first_ms is the first list of the benchmark's fresh database, which
// pulls all n rows.
void BM_CertificateListWithVault(benchmark::State& state) {
  Bench b;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) {
    db::CertMeta m;
    m.fingerprint = fp(i);
    m.alias = "Certificado " + std::to_string(i);
    m.tags = {"renta", "sociedades"};
    m.updated_at = 1'700'000'000;
    m.updated_by = "ana@pc1";
    vault::CertSnapshot s;
    s.holder = "TITULAR NUMERO " + std::to_string(i);
    s.nif = "12345678Z";
    s.issuer_cn = "AC FNMT Usuarios";
    s.not_after = "2030-01-01T00:00:00Z";
    s.not_after_ts = 1'893'456'000 + static_cast<std::int64_t>(i);
    (void)vault::write_meta_entry(test::writable(b.vault), vault::VaultEntry{m.fingerprint, s, m});
  }
  // The first list pulls every row (a PC joining the vault); timed on its own.
  const auto started = std::chrono::steady_clock::now();
  auto first = inventory::certificate_inventory(b.db(), &b.vault);
  const std::chrono::duration<double, std::milli> first_ms = std::chrono::steady_clock::now() - started;
  if (!first) state.SkipWithError(first.error().display().c_str());
  for (auto _ : state) {
    auto list = inventory::certificate_inventory(b.db(), &b.vault);
    benchmark::DoNotOptimize(list);
  }
  state.counters["first_ms"] = first_ms.count();
  state.counters["first_pulled"] = first && first->sync ? static_cast<double>(first->sync->pulled) : 0.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CertificateListWithVault)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Files that a member with write access can drop into "certs": n tiny ones
// beside 100 entries, half under names of the entry form (each read, fails
// to decrypt, named once in the report), half under other names ending in
// ".meta.enc" (an office program's lock files: never read). Each iteration
// is one certificate list as the command runs it, under the vault lock
// (unread: the texts it names); beside it, every 20 ms, the quick calls'
// look at the vault (vault_load_state, as vault_status does) and at the
// settings (settings_load, as settings_get does), timed (quick_p99_ms,
// quick_max_ms).
void BM_ListBesideDroppedFiles(benchmark::State& state) {
  static const bool memory_credentials = [] {
    platform::set_credential_store(platform::make_memory_credential_store());
    return true;
  }();
  (void)memory_credentials;
  Bench b;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < 100; ++i) {
    db::CertMeta m;
    m.fingerprint = fp(i);
    m.alias = "Certificado " + std::to_string(i);
    m.updated_at = 1'700'000'000;
    vault::CertSnapshot s;
    s.holder = "TITULAR NUMERO " + std::to_string(i);
    s.not_after_ts = 1'893'456'000 + static_cast<std::int64_t>(i);
    (void)vault::write_meta_entry(test::writable(b.vault), vault::VaultEntry{m.fingerprint, s, m});
  }
  std::mt19937_64 random(7);
  const auto certs = b.vault.dir / "certs";
  for (std::size_t i = 0; i < n; ++i) {
    std::string bytes(16, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string digest = util::hex_upper(util::as_bytes(bytes)) + util::hex_upper(util::as_bytes(bytes));
    const std::string name = i % 2 == 0 ? digest + ".meta.enc" : "~$" + digest + ".meta.enc";
    std::ofstream(certs / name, std::ios::binary) << bytes;
  }
  vault::VaultState vault_state;
  vault_state.open = std::make_shared<vault::OpenVault>(std::move(b.vault));
  const std::string folder = vault_state.open->dir.parent_path().string();
  const store::StoreBackends none;

  std::atomic<bool> stop = false;
  std::vector<double> quick;
  std::thread beside([&] {
    while (!stop) {
      const auto started = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(vault::vault_load_state(folder, vault_state));
      benchmark::DoNotOptimize(db::settings_load(b.db()));
      quick.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::size_t unread = 0;
  for (auto _ : state) {
    auto list = commands::certificates_list(b.db(), vault_state, none);
    if (!list) {
      state.SkipWithError(list.error().c_str());
      break;
    }
    unread = list->sync ? list->sync->unread.size() : 0;
  }
  stop = true;
  beside.join();
  std::sort(quick.begin(), quick.end());
  const auto at = [&](double p) {
    return quick.empty() ? 0.0 : quick[std::min(quick.size() - 1, static_cast<std::size_t>(p * quick.size()))];
  };
  state.counters["unread"] = static_cast<double>(unread);
  state.counters["quick_p50_ms"] = at(0.5);
  state.counters["quick_p99_ms"] = at(0.99);
  state.counters["quick_max_ms"] = quick.empty() ? 0.0 : quick.back();
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ListBesideDroppedFiles)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

template <class Mark>
std::vector<Mark> make_marks(std::size_t n);

template <>
std::vector<db::DehuSeenMark> make_marks(std::size_t n) {
  std::vector<db::DehuSeenMark> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"NOTIF-2026-" + std::to_string(1'000'000 + i), fp(i % 300), i % 7 != 0,
                   1'700'000'000 + static_cast<std::int64_t>(i), "ana@PC-OFICINA-1"});
  return out;
}

template <>
std::vector<db::DownloadMark> make_marks(std::size_t n) {
  std::vector<db::DownloadMark> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({"NOTIF-2026-" + std::to_string(1'000'000 + i), "B" + std::to_string(10'000'000 + i % 500),
                   "Cliente " + std::to_string(i % 500) + " (B" + std::to_string(10'000'000 + i % 500) +
                       ")/notificacion-" + std::to_string(i) + ".pdf",
                   1'700'000'000 + static_cast<std::int64_t>(i), "ana@PC-OFICINA-1"});
  return out;
}

auto upsert(db::Db& db, const std::vector<db::DehuSeenMark>& m) { return db::dehu_seen_upsert(db, m); }
auto upsert(db::Db& db, const std::vector<db::DownloadMark>& m) { return db::dehu_downloads_upsert(db, m); }
auto pass(db::Db& db, const vault::OpenVault& v, const db::DehuSeenMark*) { return sync::dehu_seen_sync(db, v); }
auto pass(db::Db& db, const vault::OpenVault& v, const db::DownloadMark*) { return sync::dehu_downloads_sync(db, v); }

// A pass over a file of n marks that the table already holds: read, decrypt,
// parse, merge (nothing newer), list and compare; no write.
template <class Mark>
void BM_MarksPassInStep(benchmark::State& state) {
  Bench b;
  const auto marks = make_marks<Mark>(static_cast<std::size_t>(state.range(0)));
  (void)upsert(b.db(), marks);
  if (auto r = pass(b.db(), b.vault, static_cast<const Mark*>(nullptr)); !r) state.SkipWithError("first pass");
  for (auto _ : state) {
    auto r = pass(b.db(), b.vault, static_cast<const Mark*>(nullptr));
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The same with one local mark newer than the file each time: the whole file
// is written back.
template <class Mark>
void BM_MarksPassPush(benchmark::State& state) {
  Bench b;
  auto marks = make_marks<Mark>(static_cast<std::size_t>(state.range(0)));
  (void)upsert(b.db(), marks);
  (void)pass(b.db(), b.vault, static_cast<const Mark*>(nullptr));
  std::int64_t at = 1'800'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    Mark newer = marks[0];
    newer.at = ++at;
    (void)upsert(b.db(), std::vector<Mark>{newer});
    state.ResumeTiming();
    auto r = pass(b.db(), b.vault, static_cast<const Mark*>(nullptr));
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// One archive click as the command runs it (dehu_archive: the mark stored,
// then the pass over the file, which lacks it and is written whole), with n
// marks in step before; the clicks take one item in and out of the archive.
void BM_ArchiveClick(benchmark::State& state) {
  Bench b;
  const auto marks = make_marks<db::DehuSeenMark>(static_cast<std::size_t>(state.range(0)));
  (void)upsert(b.db(), marks);
  vault::VaultState vault_state;
  vault_state.open = std::make_shared<vault::OpenVault>(b.vault);
  if (auto r = sync::dehu_seen_sync(b.db(), *vault_state.open); !r) state.SkipWithError("first pass");
  bool archived = false;
  for (auto _ : state) {
    auto r = commands::dehu_archive(b.db(), vault_state,
                                    {db::ArchiveItem{marks[1].identificador, marks[1].fingerprint}}, archived);
    if (!r) state.SkipWithError(r.error().c_str());
    archived = !archived;
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ArchiveClick)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One saved document as the download runs it (its mark stored, then the
// pass under the vault lock writes the file, which lacks it), with n marks in
// step before.
void BM_DownloadMarked(benchmark::State& state) {
  Bench b;
  const auto marks = make_marks<db::DownloadMark>(static_cast<std::size_t>(state.range(0)));
  (void)upsert(b.db(), marks);
  vault::VaultState vault_state;
  vault_state.open = std::make_shared<vault::OpenVault>(b.vault);
  if (auto r = sync::dehu_downloads_sync(b.db(), *vault_state.open); !r) state.SkipWithError("first pass");
  std::int64_t at = 1'800'000'000;
  for (auto _ : state) {
    db::DownloadMark mark = marks[0];
    mark.identificador = "NOTIF-NUEVA-" + std::to_string(at);
    mark.at = ++at;
    if (!upsert(b.db(), {mark})) state.SkipWithError("mark");
    if (auto r = sync::dehu_downloads_sync_locked(b.db(), vault_state); !r) state.SkipWithError(r.error().c_str());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DownloadMarked)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass after another PC rewrote the file with one mark newer than the
// table's: the whole file is read and merged; nothing is written back.
void BM_SeenPassPeerChanged(benchmark::State& state) {
  Bench b;
  auto marks = make_marks<db::DehuSeenMark>(static_cast<std::size_t>(state.range(0)));
  (void)upsert(b.db(), marks);
  (void)sync::dehu_seen_sync(b.db(), b.vault);
  std::int64_t at = 1'800'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    marks[0].at = ++at;
    marks[0].by = "luis@PC-OFICINA-2";
    std::string text = "[";
    for (std::size_t i = 0; i < marks.size(); ++i) text += (i ? "," : "") + db::dehu_seen_mark_json(marks[i]);
    text += "]";
    (void)vault::shared_file_write(test::writable(b.vault), sync::kSeenFileName, sync::kSeenLabel,
                                   util::as_bytes(text));
    state.ResumeTiming();
    auto r = sync::dehu_seen_sync(b.db(), b.vault);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SeenPassPeerChanged)->Arg(50'000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_MarksPassInStep<db::DehuSeenMark>)
    ->Name("BM_SeenPassInStep")
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarksPassPush<db::DehuSeenMark>)
    ->Name("BM_SeenPassPush")
    ->Arg(10'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarksPassInStep<db::DownloadMark>)
    ->Name("BM_DownloadsPassInStep")
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MarksPassPush<db::DownloadMark>)
    ->Name("BM_DownloadsPassPush")
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
