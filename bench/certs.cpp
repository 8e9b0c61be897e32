// Listing and parsing the certificates of the folder stores, and the whole
// certificate inventory with metadata and notification statuses.
//
//   bench_certs --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "cert_maker.hpp"
#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "db_fixture.hpp"
#include "inventory/inventory.hpp"
#include "store/folder_store.hpp"
#include "store_fixture.hpp"
#include "util/bytes.hpp"
#include "x509/certificate.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

// Upper bound for the n given to fixture(). Only p0 to p999 are made, so an Arg above 1000 would
// ask for files that do not exist; raise this constant along with the Arg.
constexpr int kMostCertificates = 1000;

// kMostCertificates certificates shaped like the office's (natural persons
// under an FNMT-like authority, one key for all), made once by the test
// certificate maker.
const fs::path& made_certificates() {
  // The lambda runs on the first call only. Later calls return the same folder, so the costly
  // making of keys and certificates is paid once per process.
  static const fs::path dir = [] {
    test::CertMaker m;
    m.key("ca", test::KeyKind::EcP256).key("leaf", test::KeyKind::EcP256);
    m.cert({.name = "ca-fnmt",
            .subject = "/C=ES/O=FNMT-RCM/OU=Ceres/CN=AC FNMT Usuarios",
            .key = "ca",
            .extensions = {"basicConstraints = critical,CA:TRUE"},
            .days = 3650});
    for (int i = 0; i < kMostCertificates; ++i) {
      const std::string n = std::to_string(i), nif = std::to_string(10000000 + i).substr(0, 8) + "Z";
      // The serial starts at 2 and differs for each i under the one issuer. The validity runs from
      // 30 to 729 days: i = 0 gives 30, i = 699 gives 729 and i = 700 is back at 30.
      m.cert({.name = "p" + n,
              .subject = "/C=ES/serialNumber=IDCES-" + nif + "/GN=NOMBRE" + n +
                         "/SN=APELLIDO UNO/CN=APELLIDO UNO NOMBRE" + n + " - " + nif,
              .key = "leaf",
              .issuer = "ca-fnmt",
              .extensions = {"keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment"},
              .serial = std::to_string(i + 2),
              .days = 30 + i % 700});
    }
    return m.made("bench-certs");
  }();
  return dir;
}

// The first n of them, each with its key file, in a fresh user store.
struct Fixture {
  test::TestStores stores;
  std::vector<std::string> fingerprints;

  explicit Fixture(int n) {
    const fs::path& made = made_certificates();
    const util::Bytes key = test::der_of_pem_file(made / "leaf.key");
    for (int i = 0; i < n; ++i) {
      const std::string der = test::read_file(made / ("p" + std::to_string(i) + ".der"));
      // The fingerprint is taken from the same DER bytes that are stored, and it names the file.
      // It is kept in order of i so that the inventory benchmark can attach rows to the right
      // certificate.
      const std::string fp = x509::cert_fingerprint(util::as_bytes(der));
      test::TestStores::place(stores.user_root(), fp + ".der", der, util::as_text(key));
      fingerprints.push_back(fp);
    }
  }
  store::StoreBackends backends() const { return stores.backends(); }
};

// Caches one store per size. The library may call a benchmark function several times to settle its
// iteration count and for repetitions, and without the cache each call would write the whole store
// again. The sizes 300 and 1000 get separate stores.
Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void BM_StoreListAll(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  const auto backends = f.backends();
  for (auto _ : state) {
    auto listed = store::store_list_all(backends);
    benchmark::DoNotOptimize(listed);
  }
  // Reports certificates per second: 10 iterations with Arg 300 count as 3000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreListAll)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_StoreListAndParse(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(0)));
  const auto backends = f.backends();
  for (auto _ : state) {
    auto listed = store::store_list_all(backends);
    std::size_t parsed = 0;
    for (const auto& c : *listed) {
      const auto der = util::base64_decode(c.der_base64);
      if (x509::parse_certificate(*der)) ++parsed;
    }
    // A listing that comes back short or a certificate that fails to parse would make the run look
    // faster, so any count other than the Arg marks the run as failed.
    if (parsed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreListAndParse)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CertificateInventory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& f = fixture(n);
  // Declared before the database so that it is destroyed after it, once the database file is no
  // longer in use.
  const test::TempDir scratch;
  auto migrated = test::MigratedDb::open(scratch / test::kDbFileName);
  if (!migrated) {
    state.SkipWithError(migrated.error().c_str());
    return;
  }
  db::Db& database = migrated->db();
  // Metadata and status are stored under the fingerprint of a certificate in the store, which is
  // what lets an inventory row carry all three. The check in the timed loop relies on it.
  for (int i = 0; i < n; ++i) {
    db::CertMeta m;
    m.fingerprint = f.fingerprints[static_cast<std::size_t>(i)];
    m.alias = "Certificado " + std::to_string(i);
    m.owner = "Ana";
    m.tags = {"cliente", "renta"};
    m.updated_at = 1'700'000'000;
    m.updated_by = "ana@pc1";
    (void)db::cert_meta_put(database, m);
    db::DehuStatus s;
    s.fingerprint = m.fingerprint;
    s.nif = "12345678Z";
    s.checked_at = 1'700'000'000;
    s.notificaciones = 1;
    db::DehuItem item;
    item.identificador = "N" + std::to_string(i);
    item.concepto = "Notificación de prueba";
    item.emisor = "Agencia Tributaria";
    item.puesta_disposicion = "2026-12-01T10:00:00";
    item.puesta_disposicion_ts = 1'796'119'200;
    s.items = {item};
    (void)db::dehu_status_upsert(database, s);
  }
  const auto backends = f.backends();
  for (auto _ : state) {
    auto rows = inventory::certificate_inventory(database, backends);
    // The order matters: the result is tested before it is dereferenced, and front() is reached
    // only once the size equals n, which is above zero. The first row stands for the rest in
    // showing that both joins took place.
    if (!rows || rows->size() != static_cast<std::size_t>(n) || !rows->front().meta || !rows->front().dehu) {
      state.SkipWithError("inventory");
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CertificateInventory)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_ParseCertificate(benchmark::State& state) {
  auto& f = fixture(300);
  const auto listed = store::store_list_all(f.backends());
  // Listing and decoding stay outside the loop, so the time is that of parsing one certificate,
  // the first one listed.
  const auto der = *util::base64_decode(listed->front().der_base64);
  for (auto _ : state) {
    auto info = x509::parse_certificate(der);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ParseCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
