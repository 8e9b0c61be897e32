// The notification watch at office scale, through the real dispatcher:
// dehu_check of 300 agency clients against the loopback DEHú mock over HTTPS
// (two signed exchanges per holder, one after the other, through the folder
// certificate store), and dehu_summary over 500 stored statuses of 50 items
// each. The mock does not run xmlsec1 here: what is measured is the program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "commands/dehu.hpp"
#include "commands/dispatch.hpp"
#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/db.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "dehu/store_signer.hpp"
#include "dehu_mock.hpp"
#include "dehu_mock_script.hpp"
#include "store/folder_store.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/fault.hpp"
#include "vault/state.hpp"

using namespace vq;

namespace {

void check(bool ok, const char* what) {
  if (!ok) util::fault(std::string("bench setup: ") + what);
}

// A scratch application: data home, database and the shared states.
struct BenchApp {
  // The first member, so it is destroyed last, after this object's references to the database and
  // the application are gone.
  test::TempDir home;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();

  BenchApp() {
    // The variables are set before anything else so that later lookups of the data folders find
    // the scratch ones. They belong to the process: a second BenchApp would redirect the first one
    // too. The no_proxy entry keeps requests to the loopback mock away from any proxy set in the
    // environment.
    setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    auto conn = db::Connection::open(home.path() / "velmoranquist.sqlite");
    // The migration runs on the plain connection, before it is moved into the shared Db, so no
    // command can meet a database without its tables.
    check(conn && db::db_migrate(*conn), "database");
    db = std::make_shared<db::Db>(std::move(*conn));
    app->manage<db::Db>(db);
    app->manage<vault::VaultState>(std::make_shared<vault::VaultState>());
  }

  commands::ReplyValue invoke(std::string name, json::Json args) {
    // The promise is shared with the reply callback because the callback may run on another
    // thread: get() can return while set_value is still finishing, and a promise local to this
    // call could be destroyed under it.
    auto done = std::make_shared<std::promise<commands::ReplyValue>>();
    auto answer = done->get_future();
    commands::CommandCall call{std::move(name), std::move(args), app,
                               commands::Reply([done](commands::ReplyValue v) { done->set_value(std::move(v)); })};
    check(commands::command_dispatch(call), "dispatch");
    // Blocks until the command has replied, so a timed call covers the work from dispatch to
    // reply.
    return answer.get();
  }
};

// For the indices used here the sum has exactly eight digits, so 7 gives "B10000007" and no two
// clients share a number.
std::string client_nif(int i) {
  std::string digits = std::to_string(10'000'000 + i);
  return "B" + digits.substr(digits.size() - 8);
}

void BM_dehu_check_300_holders(benchmark::State& state) {
  constexpr int kHolders = 300;
  BenchApp b;
  const auto& pki = mocks::test_pki();
  const auto& agency = pki.holder("a");
  // The agency's certificate in this PC's store, as a PKCS#12 import puts it there.
  const auto p12 = b.home / "a.p12";
  const auto made = test::run_command({"openssl", "pkcs12", "-export", "-inkey", agency.key_file.string(), "-in",
                                       agency.cert_file.string(), "-out", p12.string(), "-passout", "pass:x"});
  check(made.exit_code == 0, "pkcs12");
  const std::string bytes = test::read_file(p12);
  // BenchApp has to exist by now, since its constructor moves the data home to the scratch folder.
  // The import password must be the one given to openssl above.
  store::FolderCertStore user(store::user_store_folder(), false);
  check(user.store_import_pfx(util::as_bytes(bytes), "x").has_value(), "import");

  // Names the imported certificate as the agency's, as the clients added below have no certificate
  // of their own in this store.
  check(db::settings_update(*b.db,
                            [&](db::Settings& s) {
                              s.dehu_gestoria_certs = {agency.fingerprint};
                              return true;
                            })
            .has_value(),
        "settings");
  std::vector<db::AgencyClient> clients;
  json::Json holder_keys = json::Json::array();
  for (int i = 0; i < kHolders; ++i) {
    clients.push_back(db::AgencyClient{client_nif(i), "Cliente " + std::to_string(i), true, true, false, 1, "bench"});
    // The keys passed to dehu_check are "NIF:" plus the number of a client registered in the same
    // step, for example "NIF:B10000299" for the last one.
    holder_keys.push_back("NIF:" + client_nif(i));
  }
  check(db::dehu_clients_upsert(*b.db, clients).has_value(), "clients");

  mocks::DehuMock mock(pki, false, /*verify=*/false);
  // Three notifications and one communication per holder.
  nlohmann::ordered_json notifications = nlohmann::ordered_json::array();
  for (int i = 0; i < 3; ++i) {
    notifications.push_back({{"identificador", "N" + std::to_string(i)},
                             {"codigoOrigen", "E04921401"},
                             {"tipoEnvio", "2"},
                             {"concepto", "Requerimiento de documentación"},
                             {"organismoEmisor", "Agencia Estatal de Administración Tributaria"},
                             {"fechaPuestaDisposicion", "2024-05-01T10:00:00+02:00"}});
  }
  const auto communications = nlohmann::ordered_json::parse(
      R"([{"identificador":"C0","tipoEnvio":"1","concepto":"Aviso","fechaPuestaDisposicion":"2024-05-02T10:00:00Z"}])");
  // One rule per value of tipoEnvio, matching the two exchanges per holder. The first argument of
  // reply_localiza agrees with the number of items in the list, 3 and 1. The rules do not tell
  // holders apart, so all 300 receive the same identifiers.
  mock.set_rules({mocks::MockRule{"Localiza", "", "", "2", mocks::reply_localiza(3, notifications)},
                  mocks::MockRule{"Localiza", "", "", "1", mocks::reply_localiza(1, communications)}});
  // The client takes its configuration from the mock, so it is registered once the mock exists and
  // before the first dehu_check.
  b.app->manage<dehu::DehuClient>(
      std::make_shared<dehu::DehuClient>(dehu::DehuClient{mock.config(), dehu::store_request_signer()}));

  for (auto _ : state) {
    auto reply = b.invoke("dehu_check", {{"fingerprints", holder_keys}, {"force", false}});
    // The command can succeed as a whole and still report a failure for one holder. The search
    // therefore looks for an error field with a text value; a null one does not match.
    check(reply.has_value() && reply->find("\"error\":\"") == std::string::npos, "check");
    benchmark::DoNotOptimize(reply);
  }
  // With two exchanges for each of 300 holders this should read 600; another figure means that
  // holders were skipped or requests repeated.
  state.counters["requests"] = static_cast<double>(mock.request_count()) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
// One iteration per repetition: the function then starts again with a new application, so the
// timed check finds no statuses left by an earlier one. Real time is used because the calling
// thread mostly waits for the reply, and its CPU time would miss the work.
BENCHMARK(BM_dehu_check_300_holders)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

std::string fingerprint(int i) {
  std::string fp = std::to_string(i);
  return std::string(64 - fp.size(), 'A') + fp;
}

void BM_dehu_summary_500x50(benchmark::State& state) {
  constexpr int kStatuses = 500, kItems = 50;
  BenchApp b;
  std::vector<std::string> watched;
  std::vector<db::ArchiveItem> archived;
  for (int s = 0; s < kStatuses; ++s) {
    db::DehuStatus st;
    st.fingerprint = fingerprint(s);
    st.nif = client_nif(s);  // 500 holders: each counts its own items
    // The times rise by one second per status, so the latest is that of status 499: 1,700,000,499,
    // the last_checked_at expected below.
    st.checked_at = 1'700'000'000 + s;
    st.notificaciones = kItems / 2;
    st.comunicaciones = kItems / 2;
    st.oldest_ts = 1'690'000'000;
    for (int i = 0; i < kItems; ++i) {
      const std::string id = "ID-" + std::to_string(s) + "-" + std::to_string(i);
      st.items.push_back(db::DehuItem{id, "E04921401", i % 2 ? db::DehuTipo::Comunicacion : db::DehuTipo::Notificacion,
                                      "Requerimiento de documentación número " + std::to_string(i),
                                      "Descripción del procedimiento", "Agencia Estatal de Administración Tributaria",
                                      "Ministerio de Hacienda", "2024-05-01T10:00:00+02:00", 1'714'550'400 + i,
                                      1'715'000'000 + i, false});
      // Archives i = 0, 5, ... 45, which is 10 of the 50 items, and leaves 40 pending in each
      // status.
      if (i % 5 == 0) archived.push_back({id, st.fingerprint});
    }
    check(db::dehu_status_upsert(*b.db, st).has_value(), "status");
    watched.push_back(st.fingerprint);
  }
  // All 500 fingerprints are switched on for watching, in line with the 500 checked ones that the
  // expected summary counts.
  check(db::meta_set_dehu_batch(*b.db, watched, true, "bench").has_value(), "meta");
  check(db::dehu_seen_set_archived(*b.db, archived, true, "bench").has_value(), "marks");

  // Follows from the data above: 500 statuses with 40 unarchived items each give 20,000 pending.
  // The reply is compared as text, so a change in the order of its fields fails the check as well.
  const std::string want =
      R"({"checked":500,"with_pending":500,"pending":20000,"errors":0,"last_checked_at":1700000499})";
  for (auto _ : state) {
    auto reply = b.invoke("dehu_summary", json::Json::object());
    check(reply.has_value() && *reply == want, "summary");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_dehu_summary_500x50)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// One agency client answered with a hostile reply: a Localiza reply of
// 200,000 pending notifications (about 50 MB), and replies of 1.5 GiB,
// announced by their length or sent chunked. Counters: what the status
// keeps, the store's size, the summary and the clients list afterwards, and
// the peak memory of the process.
struct HostileHolder {
  // The order of the members counts: the application is built first and sets the environment
  // before the mock starts, and the constructor body then uses both.
  BenchApp b;
  const mocks::TestPki& pki = mocks::test_pki();
  mocks::DehuMock mock{pki, false, /*verify=*/false};
  // Must name the client that the constructor registers.
  json::Json keys = json::Json::array({"NIF:B00000001"});

  HostileHolder() {
    const auto& agency = pki.holder("a");
    const auto p12 = b.home / "a.p12";
    const auto made = test::run_command({"openssl", "pkcs12", "-export", "-inkey", agency.key_file.string(), "-in",
                                         agency.cert_file.string(), "-out", p12.string(), "-passout", "pass:x"});
    check(made.exit_code == 0, "pkcs12");
    store::FolderCertStore user(store::user_store_folder(), false);
    // The temporary string from read_file lives until the end of this whole expression, so the
    // byte view stays valid throughout the import.
    check(user.store_import_pfx(util::as_bytes(test::read_file(p12)), "x").has_value(), "import");
    check(db::settings_update(*b.db,
                              [&](db::Settings& s) {
                                s.dehu_gestoria_certs = {agency.fingerprint};
                                return true;
                              })
              .has_value(),
          "settings");
    check(db::dehu_clients_upsert(*b.db, {db::AgencyClient{"B00000001", "Cliente", true, true, false, 1, "bench"}})
              .has_value(),
          "clients");
    b.app->manage<dehu::DehuClient>(
        std::make_shared<dehu::DehuClient>(dehu::DehuClient{mock.config(), dehu::store_request_signer()}));
  }

  // Adds the write-ahead log to the database file, because committed pages may still be in the
  // log. A file that is missing is left out of the sum, and the result is in units of 1,000,000
  // bytes.
  double store_mb() const {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(b.home / (std::string("velmoranquist.sqlite") + suffix), ec);
      if (!ec) bytes += n;
    }
    return static_cast<double>(bytes) / 1e6;
  }
};

// Times a single run on the steady clock, which is not affected by changes to the system time.
double ms_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_dehu_check_200000_items(benchmark::State& state) {
  HostileHolder h;
  // The mock generates the 200,000 notifications itself from the generate field; communications
  // get an empty list.
  h.mock.set_rules(mocks::mock_rules_from_json(nlohmann::ordered_json::parse(
      R"({"rules":[{"operation":"Localiza","tipoEnvio":"2","reply":{"localiza":{"items":[],"generate":200000}}},)"
      R"({"operation":"Localiza","tipoEnvio":"1","reply":{"localiza":{"items":[]}}}]})")));
  for (auto _ : state) {
    auto reply = h.b.invoke("dehu_check", {{"fingerprints", h.keys}, {"force", false}});
    // The reported count has to be the full 200,000. How many items the stored status keeps is a
    // separate figure, read back below as items_kept.
    check(reply.has_value() && reply->find("\"notificaciones\":200000") != std::string::npos, "check");
    benchmark::DoNotOptimize(reply);
  }
  const auto kept = db::dehu_status_by_key(*h.b.db, "NIF:B00000001");
  // Two tests: the query succeeded, and it found a status for the key. Both must hold before the
  // items are read.
  check(kept && *kept, "stored");
  state.counters["items_kept"] = static_cast<double>((*kept)->items.size());
  state.counters["store_mb"] = h.store_mb();
  // The two commands run after the timed loop, so their times show what the large status costs
  // later on and do not add to that of the check.
  state.counters["summary_ms"] =
      ms_of([&] { check(h.b.invoke("dehu_summary", json::Json::object()).has_value(), "summary"); });
  state.counters["clients_list_ms"] =
      ms_of([&] { check(h.b.invoke("dehu_clients_list", json::Json::object()).has_value(), "clients_list"); });
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_dehu_check_200000_items)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_dehu_check_1_5_GiB_reply(benchmark::State& state) {
  HostileHolder h;
  const bool chunked = state.range(0) != 0;
  // 3 << 29 is 1,610,612,736 bytes, or 1.5 GiB. Argument 0 announces that length and argument 1
  // sends the body in chunks, where no total is known in advance.
  h.mock.set_rules({mocks::MockRule{"Localiza", "", "", "", mocks::reply_huge("Localiza", 3ull << 29, chunked)}});
  for (auto _ : state) {
    auto reply = h.b.invoke("dehu_check", {{"fingerprints", h.keys}, {"force", false}});
    // The command itself succeeds and the refusal is part of its reply, recognised by the limit it
    // mentions. A change to the limit or its wording has to be repeated here.
    check(reply.has_value() && reply->find("128 MiB") != std::string::npos, "refused");
    benchmark::DoNotOptimize(reply);
  }
  // This is the peak of the process so far, so benchmarks run earlier in the same process can
  // raise it. Run this one alone to see what the refused reply costs.
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_dehu_check_1_5_GiB_reply)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
