// Export and import of transfer files with 100 and 2,000 certificates.
//
//   bench_transfer [--benchmark_filter=...]     BENCH_DIR: scratch folder (default: the temporary folder)
//
// Export: the document of every vault certificate under a file key already
// derived (the fresh Argon2id derivation, 64 MiB and 3 passes, is measured
// apart by Derive). ExportToFile: the whole export operation (derivation,
// export, writing the file). Import: a file made with the standard costs
// merged into an empty vault (one derivation, then every entry and bundle
// decrypted, re-encrypted and written). ImportRecords: the same without the
// derivation; WriteAndFlushFloor: the files it writes, each only written and
// flushed, the floor on this disk. peak_rss_MiB is the process's peak
// so far: run one benchmark per process to read it per case.
//
// ImportBesideFloor: the import as the command runs it beside its floor in
// the same iteration (see there); ImportAllSkippedBesideFloor the same for a
// file whose records the vault holds already, and BackupBesideFloor the
// backup, first and later ones, beside the export's floor.
//
// ImportBesideLists: the import as the command runs it (the file read, its
// key derived, the records merged into the open vault of a VaultState) while
// another thread reads the vault's entries under the vault lock again and
// again, as the lists do: lock_wait_max_ms is the longest such a reader
// waited for the lock, import_ms the import's own time, reads the reads done
// meanwhile. Its floor is WriteAndFlushFloor of the same size.
//
//   bench_transfer --benchmark_filter='ImportBesideLists|WriteAndFlushFloor|ImportRecords'
#include "vault/transfer.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "cert_maker.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/backup.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/header.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"
#include "x509/certificate.hpp"

using namespace vq;
using vq::bench::peak_rss_mib;
using namespace vq::vault;
namespace fs = std::filesystem;

namespace {

const std::string kPassword = "contraseña del fichero";

fs::path scratch_base() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

// An empty vault with cheap costs (the vault's own derivation is not measured).
OpenVault make_vault(const fs::path& folder) { return test::write_test_vault(folder, "organización"); }

// The i-th entry of a bench vault: a new fingerprint, one holder, two tags.
VaultEntry bench_entry(int i) {
  VaultEntry e;
  e.fingerprint = util::hex_upper(util::random_bytes(32));
  e.snapshot =
      test::persona_snapshot("NOMBRE APELLIDO UNO APELLIDO DOS - 12345678Z", "2028-05-01T00:00:00Z", 1840838400);
  e.meta.fingerprint = e.fingerprint;
  e.meta.alias = "Certificado " + std::to_string(i);
  e.meta.tags = {"renta", "sociedades"};
  e.meta.updated_at = 1700000000 + i;
  e.meta.updated_by = "ana@pc1";
  return e;
}

// A vault of n certificates, each with its entry and a bundle of about 4 KB
// of PKCS#12 bytes.
OpenVault filled_vault(const fs::path& folder, int n) {
  OpenVault v = make_vault(folder);
  for (int i = 0; i < n; ++i) {
    VaultEntry e = bench_entry(i);
    e.meta.owner = "Gestoría";
    if (!write_meta_entry(test::writable(v), e)) std::abort();
    if (!write_bundle_entry(test::writable(v), e.fingerprint, {util::base64_encode(util::random_bytes(4096)), "clave"}))
      std::abort();
  }
  return v;
}

struct Fixture {
  test::TempDir root{scratch_base()};
  OpenVault vault;
  Kdf kdf = kdf_new();
  VaultKey key;
  std::string document;

  explicit Fixture(int n) : vault(filled_vault(root / "a", n)) {
    key = derive_vault_key(kdf, kPassword).value();
    document = export_certvault(vault, std::nullopt, key, kdf).value();
  }
};

void BM_Derive(benchmark::State& state) {
  const Kdf kdf = kdf_new();
  for (auto _ : state) benchmark::DoNotOptimize(derive_vault_key(kdf, kPassword));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_Export(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = export_certvault(f.vault, std::nullopt, f.key, f.kdf);
    if (!text) state.SkipWithError(text.error().display().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["file_MiB"] = static_cast<double>(f.document.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_ExportToFile(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  VaultState vs;
  vs.open = std::make_shared<OpenVault>(f.vault);
  for (auto _ : state) {
    auto n = certvault_export_to_file(vs, f.root / "salida.certvault", std::nullopt, kPassword);
    if (!n) state.SkipWithError(n.error().c_str());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_Import(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "b";
    name += std::to_string(round++);
    OpenVault target = make_vault(f.root / name);
    state.ResumeTiming();
    auto report = certvault_import_bytes(target, f.document, kPassword);
    if (!report || report->added != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("import failed");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The records of the same file merged into an empty vault, with the file
// read and its key derived beforehand: every entry and bundle decrypted,
// re-encrypted and written, each file flushed before its rename and the certs
// folder flushed once at the end.
void BM_ImportRecords(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const File file = certvault_file_from_json(f.document).value();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "r";
    name += std::to_string(round++);
    OpenVault target = make_vault(f.root / name);
    state.ResumeTiming();
    auto report = certvault_import_records(target, file, f.key);
    if (!report || report->added != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("import failed");
  }
}

// The floor of an import on this disk: the files it writes (same number, same
// sizes) created in a fresh folder and each flushed to disk, nothing else.
void BM_WriteAndFlushFloor(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  OpenVault sample = make_vault(f.root / "sample");
  if (!certvault_import_bytes(sample, f.document, kPassword)) state.SkipWithError("import failed");
  std::vector<std::size_t> sizes;
  for (const auto& e : fs::directory_iterator(sample.dir / std::string(kCertsDirName))) {
    if (e.is_regular_file()) sizes.push_back(static_cast<std::size_t>(e.file_size()));
  }
  const util::Bytes bytes = util::random_bytes(*std::max_element(sizes.begin(), sizes.end()));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = f.root / ("floor" + std::to_string(round++));
    fs::create_directories(folder);
    state.ResumeTiming();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const int fd = ::open((folder / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, bytes.data(), sizes[i]) != static_cast<ssize_t>(sizes[i]) || ::fsync(fd) != 0) {
        state.SkipWithError("write failed");
      }
      if (fd >= 0) ::close(fd);
    }
  }
  state.counters["files"] = static_cast<double>(sizes.size());
}

void BM_ImportBesideLists(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const fs::path file = f.root / "entrada.certvault";
  std::ofstream(file, std::ios::binary) << f.document;
  using Clock = std::chrono::steady_clock;
  int round = 0;
  double wait_max = 0;
  double import_ms = 0;
  std::size_t reads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    VaultState vs;
    vs.open = std::make_shared<OpenVault>(make_vault(f.root / ("l" + std::to_string(round++))));
    std::atomic<bool> done = false;
    std::thread reader([&] {
      while (!done) {
        const auto asked = Clock::now();
        {
          std::lock_guard lock(vs.mutex);
          wait_max = std::max(wait_max, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
          benchmark::DoNotOptimize(list_readable_vault_entries(*vs.open));
        }
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    state.ResumeTiming();
    const auto start = Clock::now();
    auto report = certvault_import_from_file(vs, file, kPassword);
    import_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    done = true;
    reader.join();
    state.ResumeTiming();
    if (!report || report->added != static_cast<std::uint64_t>(state.range(0))) state.SkipWithError("import failed");
  }
  state.counters["import_ms"] = import_ms / static_cast<double>(state.iterations());
  state.counters["lock_wait_max_ms"] = wait_max;
  state.counters["reads"] = static_cast<double>(reads);
}

// The files an import of the fixture's document writes, by size, from one
// import into a scratch vault.
std::vector<std::size_t> written_sizes(Fixture& f, const std::string& name) {
  OpenVault sample = make_vault(f.root / name);
  if (!certvault_import_bytes(sample, f.document, kPassword)) std::abort();
  std::vector<std::size_t> sizes;
  for (const auto& e : fs::directory_iterator(sample.dir / std::string(kCertsDirName))) {
    if (e.is_regular_file()) sizes.push_back(static_cast<std::size_t>(e.file_size()));
  }
  return sizes;
}

// The floor's writes into a fresh folder: each file created, written and
// flushed, then the folder flushed once, as the import flushes it.
// The files are named by their place in `sizes` from `first` on.
double write_and_flush_ms(const fs::path& folder, std::span<const std::size_t> sizes, const util::Bytes& bytes,
                          std::size_t first = 0) {
  fs::create_directories(folder);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int fd = ::open((folder / std::to_string(first + i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), sizes[i]) != static_cast<ssize_t>(sizes[i]) || ::fsync(fd) != 0)
      std::abort();
    ::close(fd);
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The import as the command runs it (certvault_import_from_file: the file
// read, its one Argon2id derivation, every record merged under the vault
// lock) beside its floor in the same iteration: the same files written and
// flushed (floor_ms), then the import (import_ms); one derivation of the
// file's key (derive_ms) beside them. x_floor is import_ms / floor_ms, and
// x_floor_both_derive import_ms / (floor_ms + derive_ms): the floor doing the
// one derivation the import does.
//
// The disk of a shared machine flushes at very different speeds from one
// second to the next, so the records are also merged in turns with their
// floor: 20 records merged (certvault_import_records, the key derived
// before) into one vault, then their 40 files written and flushed into one
// folder, and so on (records_ms and chunk_floor_ms, the sums;
// x_floor_records their ratio).
//
//   BENCH_DIR=/tmp bench_transfer --benchmark_filter=ImportBesideFloor
void BM_ImportBesideFloor(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const fs::path file = f.root / "entrada.certvault";
  std::ofstream(file, std::ios::binary) << f.document;
  const std::vector<std::size_t> sizes = written_sizes(f, "sample");
  const util::Bytes bytes = util::random_bytes(*std::max_element(sizes.begin(), sizes.end()));
  const File parsed = certvault_file_from_json(f.document).value();
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  constexpr std::size_t kChunk = 20;
  File no_records = parsed;
  no_records.records.clear();
  double floor_ms = 0, derive_ms = 0, import_ms = 0, records_ms = 0, chunk_floor_ms = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string n = std::to_string(round++);
    floor_ms += write_and_flush_ms(f.root / ("floor" + n), sizes, bytes);
    VaultState vs;
    vs.open = std::make_shared<OpenVault>(make_vault(f.root / ("import" + n)));
    auto t = Clock::now();
    auto report = certvault_import_from_file(vs, file, kPassword);
    import_ms += since(t);

    t = Clock::now();
    benchmark::DoNotOptimize(derive_vault_key(parsed.kdf, kPassword));
    derive_ms += since(t);

    OpenVault target = make_vault(f.root / ("records" + n));
    std::uint64_t added = 0;
    for (std::size_t at = 0; at < parsed.records.size(); at += kChunk) {
      File part = no_records;
      part.records.assign(
          parsed.records.begin() + static_cast<std::ptrdiff_t>(at),
          parsed.records.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunk, parsed.records.size())));
      t = Clock::now();
      auto merged = certvault_import_records(target, part, f.key);
      records_ms += since(t);
      if (merged) added += merged->added;
      const std::size_t first = std::min(2 * at, sizes.size()), last = std::min(2 * (at + kChunk), sizes.size());
      chunk_floor_ms += write_and_flush_ms(
          f.root / ("chunks" + n), std::span<const std::size_t>(sizes).subspan(first, last - first), bytes, first);
    }
    const auto want = static_cast<std::uint64_t>(state.range(0));
    if (added != want || !report || report->added != want) state.SkipWithError("import failed");
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(sizes.size());
  state.counters["floor_ms"] = floor_ms / iterations;
  state.counters["import_ms"] = import_ms / iterations;
  state.counters["derive_ms"] = derive_ms / iterations;
  state.counters["x_floor"] = import_ms / floor_ms;
  state.counters["x_floor_both_derive"] = import_ms / (floor_ms + derive_ms);
  state.counters["records_ms"] = records_ms / iterations;
  state.counters["chunk_floor_ms"] = chunk_floor_ms / iterations;
  state.counters["x_floor_records"] = records_ms / chunk_floor_ms;
}

// A vault of n certificates whose key bundles are real PKCS#12 files (one
// made by the openssl tool through the test certificate maker, RSA 2048 with
// the tool's default encryption, under every entry), the entry files written
// sealed as write_meta_entry and write_bundle_entry leave them, without a
// flush per file (40,000 of them would make the set-up slow).
OpenVault pkcs12_vault(const fs::path& folder, int n) {
  static const fs::path made = [] {
    test::CertMaker m;
    m.key("k", test::KeyKind::Rsa2048);
    m.cert({.name = "c", .subject = "/C=ES/serialNumber=IDCES-12345678Z/CN=APELLIDO NOMBRE - 12345678Z", .key = "k"});
    m.pkcs12({.name = "b", .cert = "c", .key = "k", .password = "clave del paquete"});
    return m.made("bench-export");
  }();
  const std::string p12 = util::base64_encode(util::as_bytes(test::read_file(made / "b.p12")));
  const std::string bundle = pkcs12_bundle_json(Pkcs12Bundle(p12, "clave del paquete"));
  OpenVault v = make_vault(folder);
  const auto put = [](const fs::path& path, const util::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  for (int i = 0; i < n; ++i) {
    const VaultEntry e = bench_entry(i);
    put(entry_path(v.dir, e.fingerprint, kMetaKind),
        envelope_encrypt(v.key, kMetaKind, e.fingerprint, util::as_bytes(vault_entry_json(e))));
    put(entry_path(v.dir, e.fingerprint, kBundleKind),
        envelope_encrypt(v.key, kBundleKind, e.fingerprint, util::as_bytes(bundle)));
  }
  return v;
}

// The floor of an export of that vault: every entry file of the certs folder
// listed, read and decrypted, sealed again under the file's key and
// Base64-encoded into one text, which is written to a file and flushed.
double export_floor_ms(const OpenVault& v, const VaultKey& file_key, const fs::path& out) {
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  for (const auto& e : fs::directory_iterator(v.dir / std::string(kCertsDirName))) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string fp = name.substr(0, 64);
    const std::string_view kind = name.find(".p12.") != std::string::npos ? kBundleKind : kMetaKind;
    const std::string sealed = test::read_file(e.path());
    auto plain = envelope_decrypt(v.key, kind, fp, util::as_bytes(sealed));
    if (!plain) std::abort();
    text += util::base64_encode(envelope_encrypt(file_key, kind, fp, *plain));
    text += '\n';
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The export of a vault of range(0) certificates with real PKCS#12 bundles
// beside its floor in the same iteration: the floor (floor_ms, above), then
// the export as the export and backup commands make it, the file's key
// derived beforehand (export_certvault_counted, then the text written through
// a temporary sibling and flushed: export_ms). x_floor is export_ms /
// floor_ms. The export command adds one Argon2id derivation (Derive); a
// backup uses the vault's key, already derived. check_ms_per_record is what
// opening one PKCS#12 to compare its certificate with its entry costs.
//
//   BENCH_DIR=/tmp bench_transfer --benchmark_filter=ExportBesideFloor
void BM_ExportBesideFloor(benchmark::State& state) {
  test::TempDir root{scratch_base()};
  const OpenVault v = pkcs12_vault(root / "a", static_cast<int>(state.range(0)));
  const Kdf kdf = kdf_new();
  const VaultKey key = derive_vault_key(kdf, kPassword).value();
  using Clock = std::chrono::steady_clock;
  double floor_ms = 0, export_ms = 0;
  std::uint64_t records = 0;
  for (auto _ : state) {
    floor_ms += export_floor_ms(v, key, root / "suelo.certvault");
    const auto t = Clock::now();
    auto exported = export_certvault_counted(v, std::nullopt, key, kdf);
    if (!exported || !platform::write_file_atomic(root / "salida.certvault", util::as_bytes(exported->text),
                                                  {.mode = kPrivateFileMode, .exact_mode = true})) {
      state.SkipWithError("export failed");
      break;
    }
    export_ms += std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    records = exported->records;
  }
  // What the check that each PKCS#12 opens as its entry's certificate costs
  // a record (the export made it for every bundle before; installing and
  // importing make it), on the first 200 bundles.
  const auto fps = vault_entry_fingerprints(v).value();
  const std::size_t sample = std::min<std::size_t>(200, fps.size());
  const auto t = Clock::now();
  for (std::size_t i = 0; i < sample; ++i)
    benchmark::DoNotOptimize(bundle_matches_entry(read_bundle(v, fps[i]).value(), fps[i]));
  const double check_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - t).count() / static_cast<double>(sample);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(records);
  state.counters["check_ms_per_record"] = check_ms;
  state.counters["floor_ms"] = floor_ms / iterations;
  state.counters["export_ms"] = export_ms / iterations;
  state.counters["x_floor"] = export_ms / floor_ms;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// n key bundles, each the PKCS#12 of a certificate of its own (one EC key,
// serial numbers of their own), made as this program's store makes them
// (PKCS12_create with OpenSSL's defaults), with their fingerprints; made on
// eight threads.
std::vector<std::pair<std::string, Pkcs12Bundle>> own_bundles(int n) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) std::abort();
  std::vector<std::pair<std::string, Pkcs12Bundle>> out(static_cast<std::size_t>(n));
  std::atomic<int> next{0};
  const auto make = [&] {
    for (int i = next++; i < n; i = next++) {
      X509* x = X509_new();
      X509_set_version(x, 2);
      ASN1_INTEGER_set_int64(X509_get_serialNumber(x), i + 1);
      X509_gmtime_adj(X509_getm_notBefore(x), 0);
      X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
      X509_NAME* name = X509_get_subject_name(x);
      const std::string cn = "TITULAR " + std::to_string(i) + " - 12345678Z";
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0);
      X509_set_issuer_name(x, name);
      X509_set_pubkey(x, key);
      if (X509_sign(x, key, EVP_sha256()) <= 0) std::abort();
      unsigned char* der = nullptr;
      const int len = i2d_X509(x, &der);
      const std::string fp = x509::cert_fingerprint(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
      OPENSSL_free(der);
      PKCS12* p12 = PKCS12_create("clave del paquete", nullptr, key, x, nullptr, 0, 0, 0, 0, 0);
      unsigned char* bytes = nullptr;
      const int size = i2d_PKCS12(p12, &bytes);
      out[static_cast<std::size_t>(i)] = {
          util::ascii_uppercase(fp),
          Pkcs12Bundle(util::base64_encode(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(size))),
                       "clave del paquete")};
      OPENSSL_free(bytes);
      PKCS12_free(p12);
      X509_free(x);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(make);
  for (auto& t : threads) t.join();
  EVP_PKEY_free(key);
  return out;
}

// The backup of a vault of range(0) certificates, each with the PKCS#12 of
// its own certificate, as backup_now runs it (run_backup, forced, into a
// backup folder of the settings of a real database), beside the floor of
// the export in the same iteration (export_floor_ms, the vault's key for the
// file's). Each iteration is one backup: the first (first_ms) finds no
// remembered answer and checks every bundle (a key derivation each); the
// next ones take the answers the database keeps (backup_ms, their mean;
// x_floor = backup_ms / floor_ms, the floor measured beside them). A lister
// takes the vault lock every 20 ms meanwhile: first_lock_wait_max_ms and
// lock_wait_max_ms are the longest it waited during the first and the later
// backups.
//
//   BENCH_DIR=/tmp bench_transfer --benchmark_filter=BackupBesideFloor
void BM_BackupBesideFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  test::TempDir root{scratch_base()};
  OpenVault v = make_vault(root / "a");
  const auto put = [](const fs::path& path, const util::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  for (const auto& [fp, bundle] : own_bundles(n)) {
    VaultEntry e = bench_entry(0);
    e.fingerprint = e.meta.fingerprint = fp;
    put(entry_path(v.dir, fp, kMetaKind), envelope_encrypt(v.key, kMetaKind, fp, util::as_bytes(vault_entry_json(e))));
    put(entry_path(v.dir, fp, kBundleKind),
        envelope_encrypt(v.key, kBundleKind, fp, util::as_bytes(pkcs12_bundle_json(bundle))));
  }
  auto migrated = test::MigratedDb::open(root / test::kDbFileName);
  if (!migrated) {
    state.SkipWithError(migrated.error().c_str());
    return;
  }
  db::Db& database = migrated->db();
  (void)db::settings_update(database, [&](db::Settings& s) {
    s.backup_dir = (root / "copias").string();
    return true;
  });
  VaultState vs;
  vs.open = std::make_shared<OpenVault>(v);
  using Clock = std::chrono::steady_clock;
  double first_ms = 0, backup_ms = 0, floor_ms = 0, first_wait_ms = 0, wait_ms = 0;
  int round = 0;
  for (auto _ : state) {
    const double floor = export_floor_ms(v, v.key, root / "suelo.certvault");
    // A lister beside the backup: the longest it waits for the vault lock.
    std::atomic<bool> done{false};
    double wait_max = 0;
    std::thread lister([&] {
      while (!done) {
        const auto asked = Clock::now();
        {
          std::lock_guard lock(vs.mutex);
          wait_max = std::max(wait_max, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t = Clock::now();
    auto made = run_backup(database, vs, true);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    done = true;
    lister.join();
    (round == 0 ? first_wait_ms : wait_ms) = std::max(round == 0 ? first_wait_ms : wait_ms, wait_max);
    if (!made || !*made) {
      state.SkipWithError(made ? "no backup" : made.error().c_str());
      break;
    }
    if (round++ == 0) {
      first_ms = ms;
    } else {
      backup_ms += ms;
      floor_ms += floor;
    }
  }
  const double later = std::max(1, round - 1);
  state.counters["records"] = n;
  state.counters["first_ms"] = first_ms;
  state.counters["backup_ms"] = backup_ms / later;
  state.counters["floor_ms"] = floor_ms / later;
  state.counters["x_floor"] = backup_ms / floor_ms;
  state.counters["first_x_floor"] = first_ms / (floor_ms / later);
  state.counters["first_lock_wait_max_ms"] = first_wait_ms;
  state.counters["lock_wait_max_ms"] = wait_ms;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The import of a file of range(0) records that the vault holds already
// (every one skipped), as the command runs it, beside the floor of reading
// them in the same iteration: the file read, its key derived and proved
// (certvault_open_bytes), then each record's envelopes opened and the vault's
// entry of its certificate read (floor_ms). Every bundle is a real PKCS#12
// file, whose check a skipped record does not pay (check_ms_per_record is
// what it would cost).
//
//   BENCH_DIR=/tmp bench_transfer --benchmark_filter=ImportAllSkippedBesideFloor
void BM_ImportAllSkippedBesideFloor(benchmark::State& state) {
  test::TempDir root{scratch_base()};
  const OpenVault v = pkcs12_vault(root / "a", static_cast<int>(state.range(0)));
  const Kdf kdf = kdf_new();
  const VaultKey key = derive_vault_key(kdf, kPassword).value();
  const fs::path file = root / "entrada.certvault";
  std::ofstream(file, std::ios::binary) << export_certvault(v, std::nullopt, key, kdf).value();
  VaultState vs;
  vs.open = std::make_shared<OpenVault>(v);
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  double floor_ms = 0, import_ms = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    {
      const std::string bytes = test::read_file(file);
      auto opened = certvault_open_bytes(bytes, kPassword).value();
      for (const auto& r : opened.file.records) {
        const auto meta = envelope_decrypt(opened.key, kMetaKind, r.fingerprint, util::base64_decode(r.meta).value());
        const auto p12 =
            envelope_decrypt(opened.key, kBundleKind, r.fingerprint, util::base64_decode(r.p12.value()).value());
        auto entry = vault_entry_from_json(util::as_text(meta.value()));
        auto bundle = pkcs12_bundle_from_json(util::as_text(p12.value()));
        auto current = read_meta_entry(v, r.fingerprint);
        if (!entry || !bundle || !current || !vault_bundle_exists(v.dir, r.fingerprint)) std::abort();
      }
    }
    floor_ms += since(t);
    t = Clock::now();
    auto report = certvault_import_from_file(vs, file, kPassword);
    import_ms += since(t);
    if (!report || report->skipped != static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError("import failed");
      break;
    }
  }
  const auto fps = vault_entry_fingerprints(v).value();
  const std::size_t sample = std::min<std::size_t>(100, fps.size());
  const auto t = Clock::now();
  for (std::size_t i = 0; i < sample; ++i)
    benchmark::DoNotOptimize(bundle_matches_entry(read_bundle(v, fps[i]).value(), fps[i]));
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["check_ms_per_record"] = since(t) / static_cast<double>(sample);
  state.counters["floor_ms"] = floor_ms / iterations;
  state.counters["import_ms"] = import_ms / iterations;
  state.counters["x_floor"] = import_ms / floor_ms;
}

// 100 and 2,000 certificates, each case timed once per repetition.
void office_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_Derive)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Export)->Apply(office_sizes);
BENCHMARK(BM_ExportToFile)->Apply(office_sizes);
BENCHMARK(BM_Import)->Apply(office_sizes);
BENCHMARK(BM_ImportRecords)->Apply(office_sizes);
BENCHMARK(BM_WriteAndFlushFloor)->Apply(office_sizes);
BENCHMARK(BM_ImportBesideLists)->Apply(office_sizes);
BENCHMARK(BM_BackupBesideFloor)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ImportAllSkippedBesideFloor)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ExportBesideFloor)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_ImportBesideFloor)
    ->Arg(100)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

BENCHMARK_MAIN();
