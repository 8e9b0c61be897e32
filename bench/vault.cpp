// Vault costs: the key derivation with the parameters of new vaults (time;
// peak memory as the process's maximum resident size) through the program,
// through libargon2 and through libsodium's crypto_pwhash directly, and
// listing a vault of 2,000 certificate entries (every entry read and
// decrypted).
#include "vault/vault.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <memory>

#include "bench_support.hpp"
#include "util/bytes.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using vq::bench::peak_rss_mib;
using namespace vq::vault;

namespace {

void BM_DeriveKeyCreationParameters(benchmark::State& state) {
  const Kdf kdf = kdf_new();
  // The maximum resident size of a process never falls, so the growth counter shows only what this
  // benchmark adds above the peak reached before it. If earlier work in the same process already
  // went as high, the growth is near zero while max_rss_MiB still shows the old peak.
  const double rss_before = peak_rss_mib();
  for (auto _ : state) {
    auto key = derive_vault_key(kdf, "contraseña de la oficina");
    benchmark::DoNotOptimize(key);
  }
  state.counters["max_rss_MiB"] = peak_rss_mib();
  state.counters["max_rss_growth_MiB"] = peak_rss_mib() - rss_before;
}
// Wall time is measured, so a derivation that hands lanes to other threads is charged for the
// wait, which the main thread's CPU time would leave out.
BENCHMARK(BM_DeriveKeyCreationParameters)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same parameters through libargon2 (what the program used for every
// lane count before), and libsodium's crypto_pwhash called directly: the
// floor that derive_vault_key is compared with in the same run.
void BM_DeriveKeyLibargon2(benchmark::State& state) {
  const Kdf kdf = kdf_new();
  for (auto _ : state) {
    auto key = derive_vault_key_with(Argon2Library::Libargon2, kdf, "contraseña de la oficina");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveKeyLibargon2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeriveKeyCryptoPwhash(benchmark::State& state) {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so only a
  // negative result is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init");
  const auto salt = util::random_bytes(crypto_pwhash_SALTBYTES);
  const std::string password = "contraseña de la oficina";
  unsigned char key[32];
  for (auto _ : state) {
    // crypto_pwhash takes its memory limit in bytes, hence the factor 1024: a cost of 65536 would
    // become 67108864. The cast comes before the product so that it is computed in std::size_t and
    // not in a narrower type.
    const int rc = crypto_pwhash(key, sizeof key, password.data(), password.size(), salt.data(), kCreateTCost,
                                 std::size_t{kCreateMCost} * 1024u, crypto_pwhash_ALG_ARGON2ID13);
    if (rc != 0) state.SkipWithError("crypto_pwhash");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveKeyCryptoPwhash)->Unit(benchmark::kMillisecond)->UseRealTime();

// A vault on disk filled with n entries, each with a metadata record and a bundle. The folder must
// stay declared before the vault: members are built in order, and the vault is created from
// folder.path(). They are destroyed in reverse, so the vault goes before its folder.
struct Vault2000 {
  test::TempDir folder;
  std::unique_ptr<OpenVault> vault;

  explicit Vault2000(int n) : vault(std::make_unique<OpenVault>(test::write_test_vault(folder.path(), "x"))) {
    for (int i = 0; i < n; ++i) {
      VaultEntry e;
      e.fingerprint = util::hex_upper(util::random_bytes(32));
      e.snapshot = test::persona_snapshot("TITULAR " + std::to_string(i), "2030-01-01T00:00:00Z", 1900000000 - i);
      e.meta.fingerprint = e.fingerprint;
      e.meta.alias = "Certificado " + std::to_string(i);
      e.meta.notes = std::string(200, 'n');
      e.meta.tags = {"renta", "iva", "sociedades"};
      // Fifty client names are shared in turn: entry 53 gets "Cliente 3", and 2000 entries give 40
      // per client.
      e.meta.client = "Cliente " + std::to_string(i % 50);
      e.meta.updated_at = 1700000000;
      e.meta.updated_by = "usuario@pc";
      (void)write_meta_entry(test::writable(*vault), e);
      (void)write_bundle_entry(test::writable(*vault), e.fingerprint, {std::string(3000, 'A'), "clave"});
    }
  }
};

void BM_ListVault2000(benchmark::State& state) {
  Vault2000 v(2000);
  for (auto _ : state) {
    auto entries = list_vault_entries(*v.vault);
    // The fixture drops the results of its writes, so this count is also what reveals an entry
    // that was not stored.
    if (!entries || entries->size() != 2000) state.SkipWithError("listing failed");
    vault_entry_sort(*entries);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListVault2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Listing supplies the fingerprints, then each bundle is read on its own. Unlike BM_ListVault2000
// this loop does not sort, so the gap between the two times is not exactly the cost of the
// bundles.
void BM_ListAndReadBundles2000(benchmark::State& state) {
  Vault2000 v(2000);
  for (auto _ : state) {
    auto entries = list_vault_entries(*v.vault);
    if (!entries) state.SkipWithError("listing failed");
    for (const auto& e : *entries) {
      auto b = read_bundle(*v.vault, e.fingerprint);
      if (!b) state.SkipWithError("bundle failed");
      benchmark::DoNotOptimize(b);
    }
  }
}
BENCHMARK(BM_ListAndReadBundles2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
