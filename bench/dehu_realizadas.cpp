// Delivered items at office scale, through the real dispatcher:
// dehu_realizadas (refresh false) over 10,000 stored items of 100 holders and
// 10,000 download marks (half the documents saved on this PC, the other half
// saved by another PC into a folder this PC does not share, so that every
// reply looks for them on disk again), and dehu_download of one item whose
// document is 64 MiB, fetched from the loopback DEHú mock program over HTTPS
// and saved in the holder's folder. The mock runs as a process of its own (so
// that the peak memory is the program's alone) and does not run xmlsec1.
//
// call_peak_above_mib is the most one call held above the memory resident
// before it (see bench::peak_above_now_mib): the figure to compare with the
// size of the reply or of the document.
#include "db/dehu_realizadas.hpp"

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_support.hpp"
#include "commands/dispatch.hpp"
#include "db/clients.hpp"
#include "db/db.hpp"
#include "db/dehu_downloads.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "dehu/store_signer.hpp"
#include "store/folder_store.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/fault.hpp"
#include "vault/state.hpp"

using namespace vq;

namespace {

// An ordinary function rather than an assert, so the calls with side effects passed to it as
// arguments run in every build type.
void check(bool ok, const char* what) {
  if (!ok) util::fault(std::string("bench setup: ") + what);
}

struct BenchApp {
  // Declared first and so destroyed last: the database held by db and app is let go before its
  // folder.
  test::TempDir home;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();

  BenchApp() {
    // These variables belong to the whole process and outlive the BenchApp; the final 1 makes each
    // new BenchApp overwrite those of the one before.
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    auto conn = db::Connection::open(home.path() / "velmoranquist.sqlite");
    check(conn && db::db_migrate(*conn), "database");
    db = std::make_shared<db::Db>(std::move(*conn));
    // The app shares this same Db with the setup code, so rows written directly through db are
    // what the dispatched commands read.
    app->manage<db::Db>(db);
    app->manage<vault::VaultState>(std::make_shared<vault::VaultState>());
  }

  // Turns the callback style of the dispatcher into a blocking call. The promise is shared with
  // the callback, so it stays alive even if get() returns while another thread is still leaving
  // set_value. The callback must run exactly once: without an answer get() waits forever, and a
  // second set_value throws.
  commands::ReplyValue invoke(std::string name, json::Json args) {
    auto done = std::make_shared<std::promise<commands::ReplyValue>>();
    auto answer = done->get_future();
    commands::CommandCall call{std::move(name), std::move(args), app,
                               commands::Reply([done](commands::ReplyValue v) { done->set_value(std::move(v)); })};
    // Checked before waiting, since a call that was not accepted might never fulfil the promise.
    check(commands::command_dispatch(call), "dispatch");
    return answer.get();
  }

  void docs_folder(const std::filesystem::path& folder) {
    check(db::settings_update(*db,
                              [&](db::Settings& s) {
                                s.dehu_docs_dir = folder.string();
                                return true;
                              })
              .has_value(),
          "settings");
  }
};

// Pads the decimal number on the left to 64 characters: 7 gives 63 letters A and "7", 42 gives 62
// and "42". Different numbers from 0 up therefore give different keys.
std::string fingerprint(int i) {
  std::string fp = std::to_string(i);
  return std::string(64 - fp.size(), 'A') + fp;
}

void BM_dehu_realizadas_reply_10000(benchmark::State& state) {
  constexpr int kHolders = 100, kPerHolder = 100;
  BenchApp b;
  b.docs_folder(b.home.path() / "DEHU");
  std::vector<db::DownloadMark> marks;
  for (int c = 0; c < kHolders; ++c) {
    std::vector<db::Realizada> items;
    for (int i = 0; i < kPerHolder; ++i) {
      const std::string id = "R-" + std::to_string(c) + "-" + std::to_string(i);
      // The offset scatters the dates so that items are not inserted in time order: i = 0, 1, 2, 3
      // give 0, 919, 838, 757 seconds. As 7919 and 1000 share no factor, no two items of a holder
      // get the same date.
      items.push_back(db::Realizada{id, "E04921401", db::DehuTipo::Notificacion, "Notificación de la resolución " + id,
                                    "Descripción", "Agencia Estatal de Administración Tributaria",
                                    "2024-05-01T10:00:00+02:00", 1'714'550'400 + (i * 7919) % 1000, "Aceptada",
                                    "12345678Z", "REF-" + id, "CSV" + id});
      // Every item gets a mark, including the even ones recorded below as saved here. Only the
      // path is stored; the setup creates no such file.
      marks.push_back(
          db::DownloadMark{id, "12345678Z", "Ana (12345678Z)/" + id + ".pdf", 1'700'000'000 + i, "luis@pc2"});
    }
    check(db::dehu_realizadas_record_search(*b.db, fingerprint(c), items, 1'700'000'000, std::nullopt).has_value(),
          "items");
    // Even positions only: 50 items per holder, 5,000 in all. The odd ones keep nothing but the
    // other PC's mark.
    for (int i = 0; i < kPerHolder; i += 2) {
      check(db::dehu_realizada_download_result(*b.db, fingerprint(c), items[i].identificador,
                                               "/home/ana/DEHU/" + items[i].identificador + ".pdf", std::nullopt,
                                               1'700'000'100)
                .has_value(),
            "saved");
    }
  }
  check(db::dehu_downloads_upsert(*b.db, marks).has_value(), "marks");

  // Read before the loop so that no measured call is part of the figure.
  const double setup_rss = bench::peak_rss_mib();
  std::size_t bytes = 0;
  double above = 0;
  for (auto _ : state) {
    // Lives for one iteration, so the previous reply is released before the memory baseline of the
    // next call is taken.
    commands::ReplyValue reply;
    const json::Json args = {{"fingerprints", json::Json::array()}, {"refresh", false}};
    above = std::max(above, bench::peak_above_now_mib([&] { reply = b.invoke("dehu_realizadas", args); }));
    // The prefix shows that at least one holder came back, as an empty list would fail here, and
    // it costs far less inside the timed loop than parsing the whole reply.
    check(reply.has_value() && reply->starts_with("[{\"fingerprint\":"), "reply");
    bytes = reply->size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["reply_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["setup_rss_mib"] = setup_rss;
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
  // The most any one call held above the memory resident before it (VmHWM
  // reset before the call, minus VmRSS then).
  state.counters["call_peak_above_mib"] = above;
}
// Real time is used because invoke waits on a future: work done on another thread would not show
// in this thread's CPU time. Each repetition runs the function again with a fresh store.
BENCHMARK(BM_dehu_realizadas_reply_10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

// The DEHú mock program in a process of its own, ended with its input.
struct MockProgram {
  pid_t pid = -1;
  // Write end of the child's standard input. Nothing is ever written to it; holding it open keeps
  // the mock running.
  int to_child = -1;
  dehu::DehuConfig config;
  std::string control_base;

  // Starts the mock and blocks until it prints one line of JSON with its addresses. The parent
  // closes its copy of the output's write end before reading, so a child that dies early gives end
  // of file instead of an endless wait, and parsing the empty line then throws.
  MockProgram() {
    int in[2], out[2];
    check(::pipe(in) == 0 && ::pipe(out) == 0, "pipes");
    pid = ::fork();
    check(pid >= 0, "fork");
    // The child must close its copy of in[1], or it would hold its own input open and never see it
    // end. If execl fails, _exit leaves without running the parent's exit handlers or flushing its
    // copied buffers.
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(VQ_DEHU_MOCK_PROGRAM, VQ_DEHU_MOCK_PROGRAM, "--no-verify", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    const auto hello = nlohmann::ordered_json::parse(line);
    config.ws_base = hello["base"];
    config.soap_action_base = hello["action_base"];
    config.ns_base = hello["ns_base"];
    config.ca_file = hello["ca_file"].get<std::string>();
    control_base = hello["control"];
  }
  // The order matters: closing the pipe is what tells the mock to end, so waiting first would
  // block forever. The wait also reaps the child.
  ~MockProgram() {
    ::close(to_child);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // A failed connection gives an empty result, which the check treats like any status other than
  // 200.
  void control(const std::string& path, const std::string& body) {
    httplib::Client client(control_base);
    auto r = client.Post(path, body, "application/json");
    check(r && r->status == 200, "mock control");
  }
};

void BM_dehu_download_64MiB(benchmark::State& state) {
  constexpr std::size_t kSize = 64u << 20;
  BenchApp b;
  const std::filesystem::path docs = b.home.path() / "DEHU";
  b.docs_folder(docs);
  const auto& pki = mocks::test_pki();
  const auto& agency = pki.holder("a");
  const auto p12 = b.home / "a.p12";
  // Packs the agency's key and certificate into one PKCS#12 file, under the same password that the
  // import below passes.
  const auto made = test::run_command({"openssl", "pkcs12", "-export", "-inkey", agency.key_file.string(), "-in",
                                       agency.cert_file.string(), "-out", p12.string(), "-passout", "pass:x"});
  check(made.exit_code == 0, "pkcs12");
  const std::string p12_bytes = test::read_file(p12);
  // The folder is asked for only after BenchApp has set the XDG variables, so a path derived from
  // them falls in the scratch home.
  store::FolderCertStore user(store::user_store_folder(), false);
  check(user.store_import_pfx(util::as_bytes(p12_bytes), "x").has_value(), "import");
  check(db::settings_update(*b.db,
                            [&](db::Settings& s) {
                              // The same certificate that was just imported, named by its
                              // fingerprint.
                              s.dehu_gestoria_certs = {agency.fingerprint};
                              return true;
                            })
            .has_value(),
        "agency");
  const std::string nif = "B12345678";
  check(db::dehu_clients_upsert(*b.db, {db::AgencyClient{nif, "Cliente Grande", true, true, false, 1, "bench"}})
            .has_value(),
        "client");
  db::Realizada item;
  item.identificador = "GRANDE";
  item.codigo_origen = "E04921401";
  item.concepto = "Expediente completo";
  item.emisor = "Agencia Estatal de Administración Tributaria";
  item.puesta_disposicion = "2024-05-01T10:00:00+02:00";
  // The holder is keyed by "NIF:" and the number, here NIF:B12345678, and the download call below
  // must use the same key.
  check(db::dehu_realizadas_record_search(*b.db, "NIF:" + nif, {item}, 1'700'000'000, std::nullopt).has_value(),
        "item");

  // Declared after b, so the mock is stopped before the app and its database go away.
  MockProgram mock;
  // The extra pair of braces makes "items" an array with one object. The document is described by
  // its size alone, so this process never holds 64 MiB of it before the measurement.
  const nlohmann::ordered_json served = {{"items",
                                          {{{"nif", nif},
                                            {"identificador", item.identificador},
                                            {"codigoOrigen", item.codigo_origen},
                                            {"concepto", item.concepto},
                                            {"organismoEmisor", item.emisor},
                                            {"document", {{"name", "expediente.pdf"}, {"size", kSize}}}}}}};
  mock.control("/realizadas", served.dump());
  // Possible only now, as the addresses and the CA file come from the mock's first line.
  b.app->manage<dehu::DehuClient>(
      std::make_shared<dehu::DehuClient>(dehu::DehuClient{mock.config, dehu::store_request_signer()}));

  const double setup_rss = bench::peak_rss_mib();
  const json::Json args = {{"fingerprint", "NIF:" + nif}, {"identificadores", json::Json::array({"GRANDE"})}};
  double above = 0;
  for (auto _ : state) {
    commands::ReplyValue reply;
    above = std::max(above, bench::peak_above_now_mib([&] { reply = b.invoke("dehu_download", args); }));
    // A plain text search, which relies on the reply being written without spaces after colons.
    // One match is enough because one item was requested.
    check(reply.has_value() && reply->find("\"download_error\":null") != std::string::npos, "download");
    benchmark::DoNotOptimize(reply);
  }
  // The saved file is the whole document.
  std::size_t saved = 0;
  // Sums every regular file at any depth, so a truncated document, a second copy or a leftover
  // partial file would all make the total differ from kSize.
  for (const auto& e : std::filesystem::recursive_directory_iterator(docs))
    if (e.is_regular_file()) saved += e.file_size();
  check(saved == kSize, "saved size");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["setup_rss_mib"] = setup_rss;
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
  // The download's peak above the memory resident before it, and that per
  // byte of the document.
  state.counters["call_peak_above_mib"] = above;
  // The 64 is kSize in MiB and must change with it. A peak of 32 MiB gives 0.5, and a value of 1
  // or more means the call held at least the document's size in memory.
  state.counters["above_per_document"] = above / 64.0;
}
// One iteration per repetition, so each download starts from a new store and an empty documents
// folder.
BENCHMARK(BM_dehu_download_64MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace

// Both benchmarks share this process; --benchmark_filter runs one without memory the other left
// resident.
BENCHMARK_MAIN();
