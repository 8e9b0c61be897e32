// The vault commands as the window calls them, through the dispatcher, the
// blocking pool and the reply:
//
//   bench_commands [--benchmark_filter=...]     BENCH_DIR: scratch folder (default /tmp)
//
// Unlock: vault_unlock of a vault made with the creation costs (Argon2id,
// 64 MiB, three passes), the derivation included, with the folder recorded in
// the settings. Import2000: certvault_import of a transfer file of 2,000
// certificates (about 4 KB of PKCS#12 each) into an empty vault: one
// derivation, then every record decrypted, re-encrypted and written. Each case
// is timed once per repetition; peak_rss_MiB is the process's peak so far, so
// run one benchmark per process to read it per case.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "db/db.hpp"
#include "db/migrations.hpp"
#include "platform/credentials.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using vq::bench::peak_rss_mib;
namespace fs = std::filesystem;

namespace {

const std::string kOfficePassword = "contraseña de la oficina";
const std::string kFilePassword = "contraseña del fichero";

fs::path scratch_root() {
  const char* dir = std::getenv("BENCH_DIR");
  return fs::path(dir && *dir ? dir : "/tmp") / ("vq-bench-commands-" + util::random_hex(4));
}

// One PC: a migrated database and an empty vault state registered as the
// start-up hook does, and the credential storage in memory.
struct Pc {
  fs::path root = scratch_root();
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();
  std::shared_ptr<vault::VaultState> state = std::make_shared<vault::VaultState>();

  Pc() {
    platform::set_credential_store(platform::make_memory_credential_store());
    fs::create_directories(root);
    auto conn = db::Connection::open(root / "velmoranquist.sqlite");
    if (!conn || !db::db_migrate(*conn)) std::abort();
    app->manage(std::make_shared<db::Db>(std::move(*conn)));
    app->manage(state);
  }
  ~Pc() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Dispatches the call and waits for its reply.
  commands::ReplyValue call(const std::string& name, json::Json args) {
    std::promise<commands::ReplyValue> done;
    auto reply = done.get_future();
    commands::CommandCall c{name, std::move(args), app,
                            commands::Reply([&done](commands::ReplyValue v) { done.set_value(std::move(v)); })};
    if (!commands::command_dispatch(c)) std::abort();
    return reply.get();
  }
};

// An empty vault with cheap costs (its own derivation is not measured).
vault::OpenVault cheap_vault(const fs::path& folder) {
  vault::Kdf kdf{"argon2id", 8, 1, 1, util::base64_encode(util::random_bytes(16))};
  auto key = vault::derive_vault_key(kdf, "organización").value();
  vault::Header h;
  h.kdf = kdf;
  h.org_id = util::random_hex(16);
  h.check = util::base64_encode(vault::envelope_encrypt(key, "check", h.org_id, vault::kKeyCheck));
  fs::create_directories(folder / "velmoranquist" / "certs");
  std::ofstream(folder / "velmoranquist" / "vault.json", std::ios::binary) << vault::vault_header_text(h);
  return vault::OpenVault{folder / "velmoranquist", h, std::move(key)};
}

void fill(const vault::OpenVault& v, int n) {
  for (int i = 0; i < n; ++i) {
    vault::VaultEntry e;
    e.fingerprint = util::hex_upper(util::random_bytes(32));
    e.snapshot = vault::CertSnapshot{"NOMBRE APELLIDO UNO APELLIDO DOS - 12345678Z",
                                     "12345678Z",
                                     std::nullopt,
                                     std::nullopt,
                                     x509::CertKind::PersonaFisica,
                                     x509::CertProvider::Fnmt,
                                     "AC FNMT Usuarios",
                                     "2028-05-01T00:00:00Z",
                                     1840838400};
    e.meta.fingerprint = e.fingerprint;
    e.meta.alias = "Certificado " + std::to_string(i);
    e.meta.owner = "Gestoría";
    e.meta.tags = {"renta", "sociedades"};
    e.meta.updated_at = 1700000000 + i;
    e.meta.updated_by = "ana@pc1";
    if (!vault::write_meta_entry(test::writable(v), e)) std::abort();
    if (!vault::write_bundle_entry(test::writable(v), e.fingerprint,
                                   {util::base64_encode(util::random_bytes(4096)), "clave"}))
      std::abort();
  }
}

void BM_VaultUnlock(benchmark::State& state) {
  Pc pc;
  const fs::path folder = pc.root / "compartida";
  if (!vault::vault_create_files(folder.string(), kOfficePassword)) std::abort();
  const json::Json args{{"folder", folder.string()}, {"password", kOfficePassword}, {"remember", false}};
  for (auto _ : state) {
    auto reply = pc.call("vault_unlock", args);
    if (!reply || reply->find("\"unlocked\":true") == std::string::npos) state.SkipWithError("unlock failed");
    state.PauseTiming();
    vault::vault_state_clear(*pc.state);
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_CertvaultImport2000(benchmark::State& state) {
  Pc pc;
  const fs::path file = pc.root / "traspaso.certvault";
  {
    vault::VaultState source;
    source.open = std::make_shared<vault::OpenVault>(cheap_vault(pc.root / "origen"));
    fill(*source.open, 2000);
    if (!vault::certvault_export_to_file(source, file, std::nullopt, kFilePassword)) std::abort();
  }
  int round = 0;
  const json::Json args{{"path", file.string()}, {"password", kFilePassword}};
  for (auto _ : state) {
    state.PauseTiming();
    vault::vault_state_replace(
        *pc.state, std::make_shared<vault::OpenVault>(cheap_vault(pc.root / ("destino" + std::to_string(round++)))));
    state.ResumeTiming();
    auto reply = pc.call("certvault_import", args);
    if (!reply || *reply != R"({"added":2000,"updated":0,"skipped":0})") state.SkipWithError("import failed");
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

BENCHMARK(BM_VaultUnlock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_CertvaultImport2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

BENCHMARK_MAIN();
