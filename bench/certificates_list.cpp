// The certificate list as the page polls it: the command through the
// dispatcher, reply text included, with 300 and 1,000 certificates in the
// user's folder store (each with metadata and a notification status), without
// a vault and with an open vault of 2,000 entries (this PC's certificates
// among them, the rest known from the vault only), everything in step.
//
//   bench_certificates_list --benchmark_filter='certs:1000/vault:1/real_time$'
//       --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// first_call_ms is the first call for an office (the one that pulls the
// vault's metadata into the fresh database), timed once per process.
//
// Each benchmark reports the peak resident memory of the process so far
// (peak_rss_MiB); run one benchmark per process to read a figure that belongs
// to it alone.
//
// CertificatesListBesideFloor: the list of 300 certificates with a vault of
// 1,000, 5,000 and 20,000 entries, beside its floor measured in the same
// iterations: the entry files of the vault's certs folder listed, each read
// and AES-256-GCM-decrypted, nothing else (floor_ms; x_floor is the list's
// time over it; list_faults the page faults of one list, fresh memory the
// list touched; the same in processor time of the whole process, floor_cpu_ms,
// list_cpu_ms and x_floor_cpu). The growth exponent between two sizes is
// log(t2 / t1) / log(n2 / n1).
//
//   bench_certificates_list --benchmark_filter=BesideFloor --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
//
// SettingsGetBesideLists: how long settings_get waits while 8 callers poll the
// list with the vault open (300 certificates, 2,300 vault entries: 2,300 rows),
// each call posted to one event loop as the window receives them; beside it
// its floor, the same calls with no list running (listers:0); MetaSaveBesideLists
// the same for meta_save of a certificate of the vault, which writes its entry
// before the reply. The office's
// secrets are kept in memory and the calls posted from this process: the road
// through the harness's HTTP server, the Secret Service and the harness's
// threads is bench/quick_call_beside_lists.mjs.
//
//   bench_certificates_list --benchmark_filter='(SettingsGet|MetaSave)BesideLists'
//
// ListBesidePlantedFile: the list of 300 certificates with a vault of 100
// entries beside garbage a member planted as one file of the vault folder
// (sparse: it takes no room on the disk), of the file's bound (planted:1) or
// one byte past it (planted:2), against the same list with the file absent
// (planted:0), or of 1 GiB less a byte (planted:3); planted:4 is of the
// bound again but begins as an envelope does ("VQV1"), so that it is
// decrypted whole before its tag fails (the most a file within its bound
// costs). Each iteration is one
// certificates_list (list_ms) and one vault_probe (probe_ms) through the
// dispatcher, the probe of another folder with the same vault.json (the open
// vault's own folder is answered without reading its header); extra_MiB is
// the most resident memory one list added to what was resident before it.
//
//   bench_certificates_list --benchmark_filter=ListBesidePlantedFile
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "commands/csv.hpp"
#include "commands/dispatch.hpp"
#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "db/migrations.hpp"
#include "inventory/inventory_vault.hpp"
#include "platform/credentials.hpp"
#include "store/folder_store.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/envelope.hpp"
#include "vault/root_files.hpp"
#include "vault/state.hpp"
#include "vault/vault.hpp"
#include "x509/certificate.hpp"

namespace fs = std::filesystem;
using namespace vq;
using vq::bench::peak_rss_mib;

namespace {

constexpr std::size_t kVaultEntries = 2000;

void write(const fs::path& p, const unsigned char* data, int n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), n);
}

// n natural-person certificates under an FNMT-like issuer, one key file each.
std::vector<std::string> make_store(const fs::path& user, int n) {
  fs::create_directories(user);
  std::vector<std::string> fingerprints;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* key_der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  const int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &key_der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  auto add = [](X509_NAME* name, const char* field, const std::string& v) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1,
                               0);
  };
  for (int i = 0; i < n; ++i) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1000 + i);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * (30 + i % 700));
    const std::string nif = std::to_string(10000000 + i).substr(0, 8) + "Z";
    X509_NAME* s = X509_get_subject_name(x);
    add(s, "C", "ES");
    add(s, "serialNumber", "IDCES-" + nif);
    add(s, "GN", "NOMBRE" + std::to_string(i));
    add(s, "SN", "APELLIDO UNO");
    add(s, "CN", "APELLIDO UNO NOMBRE" + std::to_string(i) + " - " + nif);
    X509_NAME* is = X509_get_issuer_name(x);
    add(is, "C", "ES");
    add(is, "O", "FNMT-RCM");
    add(is, "CN", "AC FNMT Usuarios");
    X509_set_pubkey(x, key);
    X509_EXTENSION* ku =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature,nonRepudiation");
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
  return fingerprints;
}

db::CertMeta meta_of(const std::string& fp, std::size_t i) {
  db::CertMeta m;
  m.fingerprint = fp;
  m.alias = "Certificado " + std::to_string(i);
  m.owner = "Ana";
  m.tags = {"renta", "sociedades"};
  m.client = "Cliente " + std::to_string(i % 150);
  m.updated_at = 1'700'000'000;
  m.updated_by = "ana@pc1";
  return m;
}

// One PC as the program sets it up: its data folder with the stores and the
// database, the shared states registered, and a vault folder opened with a
// random key (no key derivation: it would dominate the peak memory).
struct Office {
  fs::path root;
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();
  std::shared_ptr<db::Db> db;
  std::shared_ptr<vault::VaultState> vault = std::make_shared<vault::VaultState>();

  std::size_t entries = 0;
  std::vector<std::string> fps;  // this PC's certificates, the first of the vault's entries

  Office(int n, std::size_t vault_entries) : entries(vault_entries) {
    root = fs::temp_directory_path() / ("vq-bench-list-" + util::random_hex(6));
    point_env();
    fps = make_store(store::user_store_folder(), n);
    auto conn = db::Connection::open(root / "velmoranquist.sqlite");
    (void)db::db_migrate(*conn);
    db = std::make_shared<db::Db>(std::move(*conn));
    for (std::size_t i = 0; i < fps.size(); ++i) {
      (void)db::cert_meta_put(*db, meta_of(fps[i], i));
      db::DehuStatus s;
      s.fingerprint = fps[i];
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
      (void)db::dehu_status_upsert(*db, s);
    }
    app->manage(db);
    app->manage(vault);
    if (entries == 0) return;

    auto open = std::make_shared<vault::OpenVault>();
    open->dir = root / "share" / "velmoranquist";
    fs::create_directories(open->dir / "certs");
    open->header.org_id = util::random_hex(16);
    const auto key = util::random_bytes(32);
    open->key = vault::VaultKey(std::span<const std::uint8_t, 32>(key.data(), 32));
    std::ofstream(open->dir / "vault.json", std::ios::binary) << vault::vault_header_text(open->header);
    for (std::size_t i = 0; i < entries; ++i) {
      std::string fp = i < fps.size() ? fps[i] : util::hex_upper(util::random_bytes(32));
      vault::CertSnapshot s;
      s.holder = "TITULAR NUMERO " + std::to_string(i);
      s.nif = "12345678Z";
      s.issuer_cn = "AC FNMT Usuarios";
      s.not_after = "2030-01-01T00:00:00Z";
      s.not_after_ts = 1'893'456'000 + static_cast<std::int64_t>(i);
      // The entry file as write_meta_entry leaves it, without a flush per
      // file (20,000 of them would make the set-up slow).
      const std::string text = vault::vault_entry_json(vault::VaultEntry{fp, s, meta_of(fp, i)});
      const util::Bytes sealed = vault::envelope_encrypt(open->key, vault::kMetaKind, fp, util::as_bytes(text));
      write(vault::entry_path(open->dir, fp, vault::kMetaKind), sealed.data(), static_cast<int>(sealed.size()));
    }
    vault->open = std::move(open);
  }
  ~Office() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The stores are found through the data folders of the environment.
  void point_env() const {
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
  }

  // One call as the page makes it; the reply text, or "" on failure.
  std::string list(std::string* error = nullptr) {
    std::string out;
    commands::CommandCall call{"certificates_list", json::Json::object(), app,
                               commands::Reply([&](commands::ReplyValue v) {
                                 if (v)
                                   out = std::move(*v);
                                 else if (error)
                                   *error = v.error();
                               })};
    commands::command_dispatch(call);
    return out;
  }
};

// The office of n certificates and a vault of vault_entries entries, made once
// and kept; the office password is remembered in memory, not in the desktop's
// store.
Office& office(int n, std::size_t vault_entries) {
  static const bool memory_credentials = [] {
    platform::set_credential_store(platform::make_memory_credential_store());
    return true;
  }();
  (void)memory_credentials;
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<Office>> all;
  auto& o = all[{n, vault_entries}];
  if (!o) o = std::make_unique<Office>(n, vault_entries);
  o->point_env();
  return *o;
}

void BM_CertificatesList(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool with_vault = state.range(1) != 0;
  Office& o = office(n, with_vault ? kVaultEntries : 0);
  // The first poll of an office pulls the vault metadata once; timed on its own.
  static std::map<std::pair<int, bool>, double> first_ms;
  std::string error;
  const auto started = std::chrono::steady_clock::now();
  if (o.list(&error).empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  first_ms.try_emplace({n, with_vault}, took.count());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = o.list();
    if (reply.empty()) {
      state.SkipWithError("certificates_list failed");
      break;
    }
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["rows"] = static_cast<double>(with_vault ? kVaultEntries : static_cast<std::size_t>(n));
  state.counters["first_call_ms"] = first_ms[{n, with_vault}];
  state.counters["reply_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CertificatesList)
    ->ArgNames({"certs", "vault"})
    ->Args({300, 0})
    ->Args({1000, 0})
    ->Args({300, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of a list: every entry file that the certs folder lists read
// whole and decrypted (AES-256-GCM with its label and name as associated
// data, the tag checked), with nothing parsed; the number of bytes opened.
std::size_t read_decrypt_floor(const fs::path& certs, const vault::VaultKey& key) {
  constexpr std::string_view kSuffix = ".meta.enc";
  DIR* dir = ::opendir(certs.c_str());
  if (!dir) std::abort();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<std::uint8_t> raw, plain;
  std::string ad;
  std::size_t opened = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const int fd = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    struct stat st {};
    if (::fstat(fd, &st) != 0) std::abort();
    raw.resize(static_cast<std::size_t>(st.st_size));
    if (::read(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size())) std::abort();
    ::close(fd);
    const std::size_t ct_len = raw.size() - vault::kEnvelopeOverhead;
    const std::uint8_t* nonce = raw.data() + 4;
    const std::uint8_t* ct = nonce + vault::kNonceSize;
    ad.assign("meta:").append(name.substr(0, name.size() - kSuffix.size()));
    plain.resize(ct_len);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(vault::kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes().data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) != 1 ||
        EVP_DecryptUpdate(ctx, plain.data(), &len, ct, static_cast<int>(ct_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(vault::kTagSize),
                            const_cast<std::uint8_t*>(ct + ct_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain.data() + ct_len, &len) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(plain.data());
    opened += raw.size();
  }
  EVP_CIPHER_CTX_free(ctx);
  ::closedir(dir);
  return opened;
}

// The list of 300 certificates with a vault of range(0) entries, each
// iteration beside one run of its floor on the same folder (timed apart).
void BM_CertificatesListBesideFloor(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  Office& o = office(300, entries);
  std::string error;
  if (o.list(&error).empty()) {  // the first list pulls the vault's rows
    state.SkipWithError(error.c_str());
    return;
  }
  const fs::path certs = o.vault->open->dir / "certs";
  using Clock = std::chrono::steady_clock;
  const auto minor_faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
  };
  const auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  double floor_ms = 0;
  double list_ms = 0;
  double floor_cpu_ms = 0;
  double list_cpu_ms = 0;
  double list_faults = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor_cpu_start = cpu_ms();
    const auto floor_start = Clock::now();
    benchmark::DoNotOptimize(read_decrypt_floor(certs, o.vault->open->key));
    floor_ms += std::chrono::duration<double, std::milli>(Clock::now() - floor_start).count();
    floor_cpu_ms += cpu_ms() - floor_cpu_start;
    state.ResumeTiming();
    const double faults_before = minor_faults();
    const double list_cpu_start = cpu_ms();
    const auto list_start = Clock::now();
    const std::string reply = o.list();
    list_ms += std::chrono::duration<double, std::milli>(Clock::now() - list_start).count();
    list_cpu_ms += cpu_ms() - list_cpu_start;
    list_faults += minor_faults() - faults_before;
    if (reply.empty()) {
      state.SkipWithError("certificates_list failed");
      break;
    }
    bytes = reply.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(entries);
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["x_floor"] = list_ms / floor_ms;
  state.counters["floor_cpu_ms"] = floor_cpu_ms / n;
  state.counters["list_cpu_ms"] = list_cpu_ms / n;
  state.counters["x_floor_cpu"] = list_cpu_ms / floor_cpu_ms;
  state.counters["list_faults"] = list_faults / n;
  state.counters["reply_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_CertificatesListBesideFloor)
    ->ArgName("entries")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The entry reader beside the general parser: `range(0)` entry texts as the
// writer leaves them, 60 % of them with a quotation mark, a line break or a
// tab in their notes, read by the list's reader (the scan; ns_per_entry), by
// the general parser with no record built (json::Json::accept, the least any
// reader over its events costs; accept_ns) and by the tree reader (tree_ns).
//
//   bench_certificates_list --benchmark_filter=EntryReaders
void BM_EntryReaders(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> texts;
  texts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    vault::VaultEntry e;
    e.fingerprint = std::string(56, 'A') + std::to_string(10000000 + i);
    e.snapshot.holder = "TITULAR " + std::to_string(i);
    e.snapshot.nif = "12345678Z";
    e.snapshot.issuer_cn = "AC FNMT Usuarios";
    e.snapshot.not_after = "2031-01-01T00:00:00Z";
    e.snapshot.not_after_ts = 1924992000 + static_cast<std::int64_t>(i);
    e.meta.fingerprint = e.fingerprint;
    e.meta.alias = "Alias " + std::to_string(i);
    e.meta.notes = i % 5 < 3 ? "Renovar en \"marzo\"\n\tllamar antes" : "Renovar en marzo";
    e.meta.tags = {"renta", "iva"};
    e.meta.client = "Cliente S.L.";
    e.meta.updated_at = 1700000000;
    e.meta.updated_by = "ana@pc1";
    texts.push_back(vault::vault_entry_json(e));
  }
  using Clock = std::chrono::steady_clock;
  const auto ns_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  double accept_ns = 0;
  double tree_ns = 0;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      auto entry = vault::vault_entry_from_json(text);
      if (!entry) std::abort();
      benchmark::DoNotOptimize(entry);
    }
    state.PauseTiming();
    auto start = Clock::now();
    for (const std::string& text : texts) benchmark::DoNotOptimize(json::Json::accept(text));
    accept_ns += ns_since(start);
    start = Clock::now();
    for (const std::string& text : texts) {
      auto entry = json::read_text_as<vault::VaultEntry>(text);
      benchmark::DoNotOptimize(entry);
    }
    tree_ns += ns_since(start);
    state.ResumeTiming();
  }
  const double reads = static_cast<double>(state.iterations()) * static_cast<double>(n);
  state.counters["ns_per_entry"] = benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["accept_ns"] = accept_ns / reads;
  state.counters["tree_ns"] = tree_ns / reads;
}
BENCHMARK(BM_EntryReaders)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows of a CSV export with every fingerprint named, in the reverse of the
// list's order (the export's choice of rows alone, nothing written).
//
//   bench_certificates_list --benchmark_filter=CsvRowsChoose
void BM_CsvRowsChoose(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<inventory::CertRow> rows(n);
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows[i].fingerprint = util::hex_upper(util::random_bytes(32));
    names.push_back(util::ascii_lowercase(rows[i].fingerprint));
  }
  std::reverse(names.begin(), names.end());
  for (auto _ : state) {
    const auto chosen = commands::csv_rows_choose(rows, names);
    if (chosen.size() != n) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(chosen.data());
  }
}
BENCHMARK(BM_CsvRowsChoose)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The CSV export of every row of the list (300 certificates on this PC, a
// vault of range(0) entries: that many rows), every fingerprint named as the
// page names them, through the dispatcher (csv_ms), beside its floor in the
// same iteration: the same rows built by the list the export runs
// (certificate_inventory with the vault, rows_ms) and their CSV text written
// to a file with nothing else (write_ms); floor_ms is the two together.
// x_floor is csv_ms / floor_ms, x_write (csv_ms - rows_ms) / write_ms.
//
//   bench_certificates_list --benchmark_filter=CsvExportBesideFloor
void BM_CsvExportBesideFloor(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  Office& o = office(300, entries);
  const std::string first = o.list();
  if (first.empty()) {
    state.SkipWithError("certificates_list failed");
    return;
  }
  const json::Json listed = json::parse_strict(first).value();
  json::Json names = json::Json::array();
  for (const auto& row : listed["certificates"]) names.push_back(row["fingerprint"]);
  const fs::path out = o.root / "listado.csv";
  const fs::path floor_out = o.root / "suelo.csv";
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  double csv_ms = 0, rows_ms = 0, write_ms = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = Clock::now();
    std::vector<inventory::CertRow> listed;
    {
      std::lock_guard lock(o.vault->mutex);
      auto list = inventory::certificate_inventory(*o.db, o.vault->open.get());
      if (!list) state.SkipWithError("the list failed");
      if (list) listed = std::move(list->rows);
    }
    rows_ms += since(t);
    t = Clock::now();
    {
      std::vector<const inventory::CertRow*> all;
      all.reserve(listed.size());
      for (const auto& row : listed) all.push_back(&row);
      const std::string text = commands::csv_text(all);
      std::ofstream file(floor_out, std::ios::binary | std::ios::trunc);
      file.write(text.data(), static_cast<std::streamsize>(text.size()));
      file.flush();
      const int fd = ::open(floor_out.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) (void)::fsync(fd);
      if (fd >= 0) ::close(fd);
    }
    write_ms += since(t);
    state.ResumeTiming();
    t = Clock::now();
    std::string reply, error;
    commands::CommandCall call{"csv_export", json::Json{{"path", out.string()}, {"fingerprints", names}}, o.app,
                               commands::Reply([&](commands::ReplyValue v) {
                                 if (v)
                                   reply = std::move(*v);
                                 else
                                   error = v.error();
                               })};
    commands::command_dispatch(call);
    csv_ms += since(t);
    if (reply.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    rows = std::stoul(reply);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["csv_ms"] = csv_ms / n;
  state.counters["rows_ms"] = rows_ms / n;
  state.counters["write_ms"] = write_ms / n;
  state.counters["floor_ms"] = (rows_ms + write_ms) / n;
  state.counters["x_floor"] = csv_ms / (rows_ms + write_ms);
  state.counters["x_write"] = (csv_ms - rows_ms) / write_ms;
}
BENCHMARK(BM_CsvExportBesideFloor)
    ->ArgName("rows")
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An event loop as the window's (or the harness's): one thread that runs the
// posted jobs in turn.
class Loop {
 public:
  Loop() : thread_([this] { run(); }) {}
  ~Loop() {
    post(nullptr);
    thread_.join();
  }
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (!job) return;
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One quick call, by name and arguments; `i` counts the calls.
using QuickCall = std::function<std::pair<std::string, json::Json>(int i)>;

// A quick call while `listers` callers (8, or none for the floor) poll
// certificates_list without pause (300 certificates, the vault of 2,000
// entries), every call posted to one event loop as the window's channel
// receives them. serve:0 runs each command on the loop (command_dispatch, as
// the channel did before), serve:1 as the channel does now (command_serve). Each iteration is one quick call, from
// posting to reply; loop_* is how long an empty job posted to the loop beside
// it waits (what a window event waits).
void quick_call_beside_lists(benchmark::State& state, const QuickCall& quick) {
  const bool serve = state.range(0) != 0;
  const auto listers = static_cast<int>(state.range(1));
  Office& o = office(300, 2300);
  if (o.list().empty()) {
    state.SkipWithError("certificates_list failed");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Loop loop;
  const auto send = [&](std::string name, json::Json args, std::function<void(commands::ReplyValue)> done) {
    loop.post([&o, serve, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
      commands::CommandCall call{std::move(name), std::move(args), o.app, commands::Reply(std::move(done))};
      if (serve)
        commands::command_serve(call);
      else
        commands::command_dispatch(call);
    });
  };
  std::atomic<bool> stop = false;
  std::atomic<int> lists = 0;
  const auto listing_from = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < listers; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        std::promise<bool> done;
        send("certificates_list", json::Json::object(),
             [&done](commands::ReplyValue v) { done.set_value(v.has_value()); });
        if (done.get_future().get()) ++lists;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every caller in its stride

  std::vector<double> latency, loop_wait;
  int calls = 0;
  for (auto _ : state) {
    std::promise<Clock::time_point> looped;
    std::promise<Clock::time_point> answered;
    auto [name, args] = quick(calls++);
    const auto start = Clock::now();
    loop.post([&looped] { looped.set_value(Clock::now()); });
    send(std::move(name), std::move(args), [&answered](commands::ReplyValue v) {
      if (!v) std::abort();
      answered.set_value(Clock::now());
    });
    const auto end = answered.get_future().get();
    const auto tick = looped.get_future().get();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    latency.push_back(ms);
    loop_wait.push_back(std::chrono::duration<double, std::milli>(tick - start).count());
    state.SetIterationTime(ms / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& t : callers) t.join();
  const std::chrono::duration<double> listing = Clock::now() - listing_from;
  state.counters["p50_ms"] = percentile(latency, 0.50);
  state.counters["p99_ms"] = percentile(latency, 0.99);
  state.counters["max_ms"] = percentile(latency, 1.0);
  state.counters["loop_p99_ms"] = percentile(loop_wait, 0.99);
  state.counters["loop_max_ms"] = percentile(loop_wait, 1.0);
  // Over the wall time the listers ran (a rate of the benchmark's own would
  // count the manual time, the settings calls' alone).
  state.counters["lists_per_s"] = static_cast<double>(lists.load()) / listing.count();
}

void BM_SettingsGetBesideLists(benchmark::State& state) {
  quick_call_beside_lists(state, [](int) { return std::pair{std::string("settings_get"), json::Json::object()}; });
}
BENCHMARK(BM_SettingsGetBesideLists)
    ->ArgNames({"serve", "listers"})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Args({1, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// One file of the vault folder (range(0): its place in the table of the
// vault's files) planted as garbage of its bound (range(1) = 1), one byte
// past it (2), or absent (0).
void BM_ListBesidePlantedFile(benchmark::State& state) {
  const vault::RootFile& file = vault::kRootFiles[state.range(0)];
  const auto planted = state.range(1);
  Office& o = office(300, 100);
  const fs::path path = o.vault->open->dir / std::string(file.name);
  const fs::path saved = path.string() + ".bench-saved";
  const fs::path probed_folder = o.root / "probed";
  const fs::path probed_header = probed_folder / "velmoranquist" / std::string(vault::kHeaderFile.name);
  std::error_code ec;
  fs::remove_all(probed_folder, ec);
  fs::create_directories(probed_header.parent_path());
  fs::copy_file(o.vault->open->dir / std::string(vault::kHeaderFile.name), probed_header);
  fs::rename(path, saved, ec);  // the header, which the passes read
  const bool header = file.name == vault::kHeaderFile.name;
  if (planted != 0) {
    const std::size_t size = planted == 3   ? (std::size_t{1} << 30) - 1
                             : planted == 4 ? file.max_bytes
                                            : file.max_bytes + (planted - 1);
    for (const fs::path& p : header ? std::vector{path, probed_header} : std::vector{path}) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      if (planted == 4) out << vault::kEnvelopeMagic;
      out.close();
      fs::resize_file(p, size);
    }
  } else if (header) {
    fs::copy_file(saved, path);
  }
  const std::string folder = probed_folder.string();
  const auto probe = [&] {
    std::string out;
    commands::CommandCall call{"vault_probe", json::Json{{"folder", folder}}, o.app,
                               commands::Reply([&](commands::ReplyValue v) {
                                 if (v) out = std::move(*v);
                               })};
    commands::command_dispatch(call);
    return out;
  };
  using Clock = std::chrono::steady_clock;
  std::vector<double> list_ms, probe_ms;
  double extra = 0;
  std::size_t reply_size = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string reply;
    extra = std::max(extra, bench::peak_above_now_mib([&] { reply = o.list(); }));
    const auto listed = Clock::now();
    if (reply.empty()) {
      state.SkipWithError("certificates_list failed");
      break;
    }
    reply_size = reply.size();
    if (probe().empty()) {
      state.SkipWithError("vault_probe failed");
      break;
    }
    const auto probed = Clock::now();
    list_ms.push_back(std::chrono::duration<double, std::milli>(listed - start).count());
    probe_ms.push_back(std::chrono::duration<double, std::milli>(probed - listed).count());
    state.SetIterationTime(std::chrono::duration<double>(listed - start).count());
  }
  fs::remove(path, ec);
  fs::rename(saved, path, ec);
  fs::remove_all(probed_folder, ec);
  state.counters["list_ms"] = percentile(list_ms, 0.5);
  state.counters["probe_ms"] = percentile(probe_ms, 0.5);
  state.counters["extra_MiB"] = extra;
  state.counters["bound_MiB"] = static_cast<double>(file.max_bytes) / (1024.0 * 1024.0);
  state.counters["reply_KiB"] = static_cast<double>(reply_size) / 1024.0;
}
BENCHMARK(BM_ListBesidePlantedFile)
    ->ArgNames({"file", "planted"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// meta_save of a certificate that is in the vault, with the vault open: the
// local row and, before the reply, its entry in the shared folder (another
// alias each call, so that every save writes both).
void BM_MetaSaveBesideLists(benchmark::State& state) {
  Office& o = office(300, 2300);
  const std::string fp = o.fps.front();
  quick_call_beside_lists(state, [fp](int i) {
    db::CertMeta meta;
    meta.fingerprint = fp;
    meta.alias = "alias " + std::to_string(i);
    json::Json args = json::Json::object();
    args["meta"] = db::cert_meta_to_json(meta);
    return std::pair{std::string("meta_save"), std::move(args)};
  });
}
BENCHMARK(BM_MetaSaveBesideLists)
    ->ArgNames({"serve", "listers"})
    ->Args({1, 8})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
