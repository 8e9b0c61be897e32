// Listing and parsing the certificates of the folder stores, and the whole
// certificate inventory with metadata and notification statuses.
//
//   bench_certs --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "db/migrations.hpp"
#include "inventory/inventory.hpp"
#include "store/folder_store.hpp"
#include "util/bytes.hpp"
#include "x509/certificate.hpp"

namespace fs = std::filesystem;
using namespace vq;

namespace {

void write(const fs::path& p, const unsigned char* data, int n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), n);
}

// n certificates shaped like the office's (a natural person under an FNMT-like
// issuer), each with a key file, in a fresh user store.
struct Fixture {
  fs::path dir;
  std::vector<std::string> fingerprints;

  explicit Fixture(int n) {
    char tmpl[] = "/tmp/vq-bench-certs-XXXXXX";
    dir = mkdtemp(tmpl);
    const fs::path user = dir / "user";
    fs::create_directories(user);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    unsigned char* key_der = nullptr;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    const int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &key_der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    for (int i = 0; i < n; ++i) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      const auto serial = util::random_bytes(16);
      BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
      BN_free(bn);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400L * (30 + i % 700));
      const std::string num = std::to_string(10000000 + i);
      const std::string nif = num.substr(0, 8) + "Z";
      X509_NAME* s = X509_get_subject_name(x);
      auto add = [](X509_NAME* name, const char* field, const std::string& v) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                   -1, 0);
      };
      add(s, "C", "ES");
      add(s, "serialNumber", "IDCES-" + nif);
      add(s, "GN", "NOMBRE" + std::to_string(i));
      add(s, "SN", "APELLIDO UNO");
      add(s, "CN", "APELLIDO UNO NOMBRE" + std::to_string(i) + " - " + nif);
      X509_NAME* is = X509_get_issuer_name(x);
      add(is, "C", "ES");
      add(is, "O", "FNMT-RCM");
      add(is, "OU", "Ceres");
      add(is, "CN", "AC FNMT Usuarios");
      X509_set_pubkey(x, key);
      X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage,
                                               "critical,digitalSignature,nonRepudiation,keyEncipherment");
      X509_add_ext(x, ku, -1);
      X509_EXTENSION_free(ku);
      X509_sign(x, key, EVP_sha256());
      unsigned char* der = nullptr;
      const int len = i2d_X509(x, &der);
      const std::string fp = x509::cert_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
      write(user / (fp + ".der"), der, len);
      write(user / (fp + ".key"), key_der, key_len);
      fingerprints.push_back(fp);
      OPENSSL_free(der);
      X509_free(x);
    }
    OPENSSL_clear_free(key_der, static_cast<std::size_t>(key_len));
    EVP_PKEY_free(key);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  store::StoreBackends backends() const { return store::store_backends_at(dir / "user", dir / "machine"); }
};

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
    if (parsed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StoreListAndParse)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_CertificateInventory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& f = fixture(n);
  const fs::path file = f.dir / ("inventory-" + std::to_string(n) + ".sqlite");
  auto conn = db::Connection::open(file);
  if (!conn || !db::db_migrate(*conn)) {
    state.SkipWithError("database");
    return;
  }
  db::Db database(std::move(*conn));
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
  const auto der = *util::base64_decode(listed->front().der_base64);
  for (auto _ : state) {
    auto info = x509::parse_certificate(der);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ParseCertificate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
