// The telemetry commands through the real dispatcher and task runtime, against
// the telemetry API mock on loopback HTTPS, with a real database file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "command_call.hpp"
#include "db/db.hpp"
#include "db/error_queue.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "platform/credentials.hpp"
#include "platform/identity.hpp"
#include "telemetry/config.hpp"
#include "telemetry_mock.hpp"
#include "test_pki.hpp"
#include "test_support.hpp"
#include "util/app.hpp"
#include "util/clock.hpp"
#include "vault/state.hpp"

namespace vq {
namespace {

using commands::Json;
using mocks::TelemetryMock;
using mocks::TelemetryReply;
using mocks::TelemetryRequest;

// Runs the telemetry commands by name through an application handle and checks what each one
// answers and leaves behind. The fixture holds a migrated scratch database, a credential store, an
// HTTPS mock and a clock that stands still until a test moves it. A call's reply is reduced to an
// Outcome, and the tests then compare it with the mock's recorded requests, the stored settings
// and report queue, and the credential store. Scripts and delays have to be set on the mock before
// the command starts, and a script stays in force until it is cleared.
constexpr std::int64_t kNow = 1'800'000'000;

// What a call answered: the text of a JSON string reply, or the error text.
struct Outcome {
  bool ok = false;
  std::string text;
  // Compares the flag as well as the text, so an error never equals a success with the same
  // wording.
  bool operator==(const Outcome&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints both sides readably when a
// comparison fails.
std::ostream& operator<<(std::ostream& out, const Outcome& o) { return out << (o.ok ? "ok: " : "error: ") << o.text; }
Outcome ok(std::string text) { return {true, std::move(text)}; }
Outcome failed(std::string text) { return {false, std::move(text)}; }

// A desktop without a Secret Service: nothing is found, nothing can be kept.
class NoServiceStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, platform::CredentialError> read(std::string_view,
                                                                            std::string_view) override {
    // An empty optional inside a successful result means that nothing is stored, which differs
    // from a failed read.
    return std::optional<std::string>{};
  }
  std::expected<void, platform::CredentialError> write(std::string_view, std::string_view, std::string_view) override {
    // Counted before failing, so a test can tell whether a write was even attempted.
    ++writes;
    return std::unexpected(platform::CredentialError{kWhy});
  }
  std::expected<void, platform::CredentialError> remove(std::string_view, std::string_view) override { return {}; }
  // Gives the reason without a write. As read() reports no error and the test counts zero writes,
  // the reason quoted in the expected message has to come from here.
  std::optional<platform::CredentialError> unavailable() override { return platform::CredentialError{kWhy}; }
  static constexpr const char* kWhy = "Couldn't access platform secure storage: no session bus";
  int writes = 0;
};

class TelemetryCommands : public ::testing::Test {
 protected:
  // The database and vault state are registered here, while config_ was already registered when
  // app was built. The configuration is filled in before any command can run, and the clock is
  // fixed so that exact times can be compared.
  void SetUp() override {
    app->manage(database);
    app->manage(vault_state);
    use_config(mock.config());
    util::set_test_clock_seconds(kNow);
  }
  // The test clock is set outside the fixture object, so it is cleared here and does not carry
  // over into the next test.
  void TearDown() override { util::clear_test_clock(); }

  // Assigns into the object config_ points to. Pointing config_ at a new object would leave the
  // handle with the one it was given at construction.
  void use_config(telemetry::TelemetryConfig config) { *config_ = std::move(config); }

  // A reply that is a JSON string is unwrapped, so "al día" in quotes becomes al día. Any other
  // JSON, such as the status object, stays as its raw text, which status() parses again.
  static Outcome outcome(const test::CommandReply& r) {
    if (!r.value) return failed(r.value.error());
    auto parsed = json::parse_strict(*r.value);
    return parsed && parsed->is_string() ? ok(parsed->get<std::string>()) : ok(*r.value);
  }
  // Returns without waiting, which lets a test have two commands under way at once.
  test::PendingCommand start(const std::string& name, Json args) {
    return test::start_command(app, name, std::move(args));
  }
  // Waits for the reply, up to two minutes, so calls made through here run one after another.
  Outcome invoke(const std::string& name, Json args = Json::object()) {
    return outcome(start(name, std::move(args)).wait(std::chrono::minutes(2)));
  }
  Outcome sync(bool force = false) { return invoke("telemetry_sync", {{"force", force}}); }
  // The context and note are sent even when empty, because leaving a key out is an argument error
  // rather than a default.
  Outcome report(const std::string& kind, const std::string& message, const std::string& note = "") {
    return invoke("telemetry_report", {{"kind", kind}, {"message", message}, {"context", ""}, {"userNote", note}});
  }
  Json status() {
    const Outcome o = invoke("telemetry_status");
    // EXPECT and not ASSERT, since a GoogleTest ASSERT can only be used in a function returning
    // void. The same holds for settings() and cli().
    EXPECT_TRUE(o.ok) << o;
    auto parsed = json::parse_strict(o.text);
    return parsed ? *parsed : Json();
  }

  // Reads from the database at each call, so a test sees what the last pass stored. A copy taken
  // earlier does not follow later changes.
  db::Settings settings() {
    auto s = db::settings_load(*database);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : db::Settings{};
  }
  void store(const db::Settings& s) { ASSERT_TRUE(db::settings_store(*database, s)); }
  // Queries through the sqlite3 tool in a separate process, a reader independent of the program's
  // own database code. Columns come back separated by a bar and each row ends in a newline, which
  // the expected strings include.
  std::string cli(const std::string& sql) {
    const auto r = test::run_command({"sqlite3", migrated.file().string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The bytes of the database file and its write-ahead log.
  std::string database_bytes() {
    // The raw bytes are searched rather than queried, as recent commits may still be only in the
    // write-ahead log and SQLite can leave old content in freed pages.
    const auto& file = migrated.file();
    std::string bytes = test::read_file(file);
    if (std::filesystem::exists(file.string() + "-wal")) bytes += test::read_file(file.string() + "-wal");
    return bytes;
  }
  // A store that fails to answer and a store without the entry both come back as nullopt.
  std::optional<std::string> stored_token() {
    auto t = platform::credential_store()->read(db::kTelemetryTokenTarget, db::kTelemetryTokenUser);
    return t ? *t : std::nullopt;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : mock.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Nothing of the token but the Authorization header of the service's own requests.
  void expect_token_only_in_headers(const std::string& token) {
    for (const auto& r : mock.requests()) {
      EXPECT_EQ(r.body.find(token), std::string::npos) << r.path;
      EXPECT_EQ(r.query.find(token), std::string::npos) << r.path;
      // The registration is exempt because the token is first issued in its reply. Other requests
      // must carry exactly this token, so the helper suits tests in which a single token is in
      // use.
      if (r.path != telemetry::kRegisterPath) {
        EXPECT_EQ(r.authorization, "Bearer " + token) << r.path;
      }
    }
    EXPECT_EQ(database_bytes().find(token), std::string::npos);
    EXPECT_EQ(status().dump().find(token), std::string::npos);
  }

  // Members are built in this order and destroyed in reverse. The scratch home must exist before
  // the database made inside it, and the migrated database before the shared handle taken from it.
  test::ScratchHome home;
  test::MigratedDb migrated{home.path()};
  TelemetryMock mock{mocks::test_pki()};
  std::shared_ptr<db::Db> database = migrated.shared();
  std::shared_ptr<platform::CredentialStore> credentials = home.credentials();
  std::shared_ptr<vault::VaultState> vault_state = std::make_shared<vault::VaultState>();
  std::shared_ptr<telemetry::TelemetryConfig> config_ = std::make_shared<telemetry::TelemetryConfig>();
  // The initialiser reads config_, so it has to stay declared after it. Placed earlier, it would
  // copy a shared pointer that is not yet constructed.
  std::shared_ptr<util::AppHandle> app = [this] {
    auto a = std::make_shared<util::AppHandle>();
    a->manage(config_);
    return a;
  }();
};

TEST_F(TelemetryCommands, FirstPassRegistersThenSendsProfileAndReport) {
  auto s = settings();
  s.org_name = "Gestoría Norte";
  s.contact_email = "ana@norte.es";
  s.consent_contact = true;
  store(s);

  EXPECT_EQ(sync(), ok("ping enviado"));
  // The order is forced by the data: the registration's reply brings the install id and token that
  // the other two requests carry.
  EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/installs", "PUT /v1/installs/me", "POST /v1/ping"}));
  const auto tokens = mock.issued_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  const auto requests = mock.requests();
  for (const auto& r : requests) {
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.user_agent, "Velmoranquist/" VQ_VERSION " (linux)");
    // No id exists yet when the registration is sent, so its header is empty.
    EXPECT_EQ(r.install_id, r.path == telemetry::kRegisterPath ? "" : "inst-1");
  }
  EXPECT_EQ(requests[0].authorization, "");
  const Json reg = requests[0].json();
  EXPECT_EQ(reg["app_version"], VQ_VERSION);
  EXPECT_EQ(reg["os"], "linux");
  EXPECT_EQ(reg["machine_name"], platform::current_user_identity());
  const Json profile = requests[1].json();
  EXPECT_EQ(profile["org_name"], "Gestoría Norte");
  EXPECT_EQ(profile["contact_email"], "ana@norte.es");
  EXPECT_EQ(profile["consent_contact"], true);
  const Json ping = requests[2].json();
  // The database has only just been migrated and the vault state is newly made, hence no
  // certificates and no vault.
  EXPECT_EQ(ping["certs_total"], 0);
  EXPECT_EQ(ping["vault"], false);
  EXPECT_EQ(ping["vault_org"], "");

  // The token went to the credential store only; the install id to the settings.
  EXPECT_EQ(stored_token(), tokens[0]);
  // In SQLite, joining text with NULL gives NULL. The two adjacent bars therefore show that the
  // token key is there and holds an empty string; a key that was absent would turn the whole line
  // blank.
  EXPECT_EQ(cli("SELECT json_extract(value, '$.telemetry_install_id') || '|' || "
                "json_extract(value, '$.telemetry_token') || '|' || json_extract(value, '$.telemetry_last_ping') "
                "FROM settings;"),
            "inst-1||1800000000\n");
  expect_token_only_in_headers(tokens[0]);
  const Json st = status();
  EXPECT_EQ(st["registered"], true);
  EXPECT_EQ(st["install_id"], "inst-1");
  EXPECT_EQ(st["last_ping"], kNow);

  // The next pass of the day: only the profile, and nothing else to say.
  mock.clear_requests();
  // The clock has not moved, so the usage report is not due, yet the profile is sent again on this
  // pass.
  EXPECT_EQ(sync(), ok("al día"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"PUT /v1/installs/me"}));
  EXPECT_EQ(mock.issued_tokens().size(), 1u);
}

TEST_F(TelemetryCommands, TheTokenLivesInTheSecretServiceNotInTheDatabaseFile) {
  // Only the scratch keyring of scripts/test-session is written to.
  if (!std::getenv("VQ_TEST_KEYRING")) GTEST_SKIP() << "no test keyring (run inside scripts/test-session)";
  platform::set_credential_store(nullptr);  // the desktop's Secret Service
  // Clears an entry left by an earlier run, so that the lookup below can only find the token of
  // this one.
  ASSERT_TRUE(platform::credential_store()->remove(db::kTelemetryTokenTarget, db::kTelemetryTokenUser));

  EXPECT_EQ(sync(), ok("ping enviado"));
  const auto tokens = mock.issued_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  // libsecret's own tool is the independent reader.
  const auto r = test::run_command({"secret-tool", "lookup", "target", std::string(db::kTelemetryTokenTarget), "user",
                                    std::string(db::kTelemetryTokenUser)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, tokens[0]);
  expect_token_only_in_headers(tokens[0]);
  // This pass has to read the token back from the Secret Service, and the unchanged count of
  // issued tokens shows that it did not register again.
  EXPECT_EQ(sync(), ok("al día"));
  EXPECT_EQ(mock.issued_tokens().size(), 1u);
  ASSERT_TRUE(platform::credential_store()->remove(db::kTelemetryTokenTarget, db::kTelemetryTokenUser));
}

TEST_F(TelemetryCommands, TheUsageReportGoesOnceADayAndPerVersion) {
  EXPECT_EQ(sync(), ok("ping enviado"));
  // One second short of a day, 24 × 60 × 60 = 86,400 seconds, is still too early. At exactly
  // 86,400 the report is due, so the limit is inclusive.
  util::set_test_clock_seconds(kNow + 86'399);
  EXPECT_EQ(sync(), ok("al día"));
  util::set_test_clock_seconds(kNow + 86'400);
  EXPECT_EQ(sync(), ok("ping enviado"));
  EXPECT_EQ(sync(), ok("al día"));
  EXPECT_EQ(sync(true), ok("ping enviado"));  // forced
  // The forced pass has just sent a report, so neither age nor force explains the next one: only
  // the differing version makes it due.
  auto s = settings();
  s.telemetry_last_version = "0.1.47";  // sent by an earlier version
  store(s);
  EXPECT_EQ(sync(), ok("ping enviado"));
  EXPECT_EQ(settings().telemetry_last_version, VQ_VERSION);
  // Four of the six passes sent a report: the first, the one a full day later, the forced one and
  // the one after the version change. The profile went out with all six.
  EXPECT_EQ(mock.requests_to(telemetry::kPingPath).size(), 4u);
  EXPECT_EQ(mock.requests_to(telemetry::kProfilePath).size(), 6u);
}

TEST_F(TelemetryCommands, QueuedReportsLeaveInBatchesOf50AndAreMarked) {
  for (int i = 1; i <= 120; ++i) {
    // Each report gets its own second, so the uploads can be checked for order by time as well as
    // by message.
    util::set_test_clock_seconds(kNow + i);
    db::telemetry_error_record(*database, "command", "fallo " + std::to_string(i), "", "");
  }
  EXPECT_EQ(status()["pending_errors"], 120);
  // The 120 reports leave as 50, 50 and 20, one batch per pass. The usage report goes with the
  // first pass only, which is why the later replies do not mention it.
  EXPECT_EQ(sync(), ok("ping enviado, 50 informes enviados"));
  EXPECT_EQ(sync(), ok("50 informes enviados"));
  EXPECT_EQ(sync(), ok("20 informes enviados"));
  EXPECT_EQ(sync(), ok("al día"));
  const auto uploads = mock.requests_to(telemetry::kErrorsPath);
  ASSERT_EQ(uploads.size(), 3u);
  int next = 1;
  for (const auto& u : uploads) {
    const Json body = u.json();
    for (const auto& item : body["errors"]) {
      EXPECT_EQ(item["message"], "fallo " + std::to_string(next));
      EXPECT_EQ(item["ts"], kNow + next);
      EXPECT_EQ(item["kind"], "command");
      // The queue's own row id stays on this computer.
      EXPECT_FALSE(item.contains("id"));
      ++next;
    }
  }
  // The counter ends one past the last report, which proves that the three uploads held 1 to 120
  // in order, with no gap or repeat.
  EXPECT_EQ(next, 121);
  // Sent reports are marked and not deleted: the row count and the sum of the sent flags are both
  // 120.
  EXPECT_EQ(cli("SELECT count(*), sum(sent) FROM telemetry_errors;"), "120|120\n");
  EXPECT_EQ(status()["pending_errors"], 0);
}

TEST_F(TelemetryCommands, SwitchedOffNothingIsSent) {
  Outcome off = invoke("telemetry_set_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off;
  EXPECT_EQ(json::parse_strict(off.text)->at("enabled"), false);
  EXPECT_EQ(status()["enabled"], false);
  // Saving the switch must leave the other settings alone, here warn_days at 60.
  EXPECT_EQ(settings().warn_days, 60);

  EXPECT_EQ(sync(), ok("desactivada"));
  // Forcing skips the wait between reports but does not override the switch.
  EXPECT_EQ(sync(true), ok("desactivada"));
  EXPECT_EQ(report("command", "fallo sin nota"), ok("en cola"));      // not even recorded
  EXPECT_EQ(report("user_report", "no va", " "), ok("desactivada"));  // recorded: the user wrote it
  EXPECT_TRUE(mock.requests().empty());
  EXPECT_FALSE(stored_token().has_value());
  // Of the two reports above only the user's is queued; the automatic one was dropped.
  EXPECT_EQ(status()["pending_errors"], 1);
  // Being switched off does not count as a blocked registration.
  EXPECT_EQ(status()["registration_blocked"], "");

  ASSERT_TRUE(invoke("telemetry_set_enabled", {{"enabled", true}}).ok);
  // The user's report waited in the queue and leaves with the first pass after switching on, which
  // also has to register.
  EXPECT_EQ(sync(), ok("ping enviado, 1 informes enviados"));
  EXPECT_EQ(mock.requests_to(telemetry::kErrorsPath).at(0).json()["errors"][0]["message"], "no va");
}

TEST_F(TelemetryCommands, ARefusedTokenEndsThePass) {
  ASSERT_EQ(sync(), ok("ping enviado"));
  // Puts something in the queue, so that the absence of an upload below means the pass stopped and
  // not that there was nothing to send.
  db::telemetry_error_record(*database, "command", "fallo", "", "");
  // The program still holds its id and token, but the service no longer knows them and answers
  // 401.
  mock.forget_installs();
  mock.clear_requests();
  // Forced so that the usage report is due as well. Its absence from the requests then shows that
  // the refused profile ended the pass.
  EXPECT_EQ(sync(true), failed("el servicio de telemetría ha rechazado la petición (HTTP 401 Unauthorized): " +
                               mock.base_url() + "/v1/installs/me"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"PUT /v1/installs/me"}));  // no report, no upload
  EXPECT_EQ(status()["pending_errors"], 1);
  EXPECT_EQ(mock.issued_tokens().size(), 1u);  // and no new registration
}

TEST_F(TelemetryCommands, AServerErrorLeavesTheReportDue) {
  mock.script("/v1/ping", TelemetryReply{500, "{}"});
  EXPECT_EQ(sync(), failed("el servicio de telemetría ha fallado (HTTP 500 Internal Server Error): " + mock.base_url() +
                           "/v1/ping"));
  // The time of the last report is stored only once the service has accepted it, so it is still 0
  // and the next pass tries again without being forced.
  EXPECT_EQ(settings().telemetry_last_ping, 0);
  EXPECT_EQ(status()["registered"], true);  // what the registration stored stays
  mock.clear_script("/v1/ping");
  EXPECT_EQ(sync(), ok("ping enviado"));
  // The retry uses the registration made by the failed pass; a second token would mean a second
  // installation on the server.
  EXPECT_EQ(mock.issued_tokens().size(), 1u);
}

TEST_F(TelemetryCommands, AFailedUploadKeepsTheReportsButNotTheReportDue) {
  db::telemetry_error_record(*database, "frontend", "TypeError", "", "");
  // The uploads come after the usage report within a pass, so this failure strikes when the report
  // has already been accepted.
  mock.script("/v1/errors", TelemetryReply{503, ""});
  EXPECT_EQ(sync(), failed("el servicio de telemetría ha fallado (HTTP 503 Service Unavailable): " + mock.base_url() +
                           "/v1/errors"));
  // Were this time stored only at the end of a successful pass, a failing upload would make the
  // usage report go out again on each retry.
  EXPECT_EQ(settings().telemetry_last_ping, kNow);  // the report was sent
  EXPECT_EQ(status()["pending_errors"], 1);
  mock.clear_script("/v1/errors");
  EXPECT_EQ(sync(), ok("1 informes enviados"));
}

TEST_F(TelemetryCommands, ASlowServiceTimesOut) {
  // The time-out is two seconds against a delay of thirty, so the client's limit ends the call and
  // not the mock's reply.
  use_config(mock.config(std::chrono::seconds(2)));
  ASSERT_EQ(sync(), ok("ping enviado"));
  mock.delay("/v1/installs/me", std::chrono::seconds(30));  // cut short when the mock stops
  EXPECT_EQ(sync(true),
            failed("no se ha podido hablar con el servicio de telemetría: se ha agotado el tiempo de espera"));
  // The profile is sent before the usage report, so the pass that timed out never reached the
  // latter. The one counted belongs to the first pass.
  EXPECT_EQ(mock.requests_to(telemetry::kPingPath).size(), 1u);
}

TEST_F(TelemetryCommands, ARedirectToAnotherServerIsRefusedAndNothingGoesThere) {
  // It uses the same certificates as the first mock, so a connection there would not fail for lack
  // of trust.
  TelemetryMock elsewhere{mocks::test_pki()};
  struct Case {
    int status;
    std::string_view path;
  };
  // 302 would turn the registration into a GET there; 307 and 308 would send
  // the profile and the report again, token and all.
  for (const auto& [status, path] :
       {Case{302, telemetry::kRegisterPath}, Case{307, telemetry::kProfilePath}, Case{308, telemetry::kPingPath}}) {
    // The cases follow the order of a pass. The first round fails at the registration, the second
    // registers and fails at the profile, and the third gets as far as the usage report, so that
    // path is requested once in total.
    const std::string target = elsewhere.base_url() + std::string(path);
    mock.script(std::string(path), TelemetryReply{status, "", "", {{"Location", target}}});
    EXPECT_EQ(sync(true), failed("no se ha podido hablar con el servicio de telemetría: redirección rechazada: el "
                                 "servidor redirige a otro servidor (" +
                                 target + ")"))
        << status;
    mock.clear_script(std::string(path));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(mock.requests_to(telemetry::kPingPath).size(), 1u);  // once, to the service
}

TEST_F(TelemetryCommands, AReplyLongerThanAnyOfTheServiceEndsTheCall) {
  use_config(mock.config(std::chrono::seconds(5)));
  // These credentials are complete, so if the program took them from a reply it had cut off, the
  // checks on the stored token and id would show it.
  const std::string credentials = R"({"install_id":"inst-x","token":"tok-x"})";
  struct Case {
    const char* what;
    std::string_view path;
    TelemetryReply reply;
  };
  // The sizes are 1.5 GiB announced (3 × 2^29 bytes) and 64 MiB actually sent, both far above the
  // 16 KiB limit. The first must be refused on the announced length, as waiting for the body would
  // end in the time-out's different message.
  const std::vector<Case> cases = {
      {"announced, then held back", telemetry::kRegisterPath,
       TelemetryReply{201, credentials, "application/json", {}, std::uint64_t{3} << 29, true}},
      {"arriving with no length", telemetry::kRegisterPath,
       TelemetryReply{201, credentials, "application/json", {}, std::uint64_t{64} << 20}},
      {"a reply that is not read", telemetry::kProfilePath,
       TelemetryReply{200, "{}", "application/json", {}, std::uint64_t{64} << 20}},
  };
  for (const auto& c : cases) {
    mock.script(std::string(c.path), c.reply);
    EXPECT_EQ(sync(true), failed("no se ha podido hablar con el servicio de telemetría: se ha interrumpido la "
                                 "comunicación: la respuesta es demasiado grande (el máximo es 16 KiB)"))
        << c.what;
    // Only these cases must leave no registration. In the profile case the registration has
    // already succeeded and been stored.
    if (c.path == telemetry::kRegisterPath) {
      EXPECT_FALSE(stored_token().has_value()) << c.what;
      EXPECT_EQ(settings().telemetry_install_id, "") << c.what;
    }
    mock.clear_script(std::string(c.path));
  }
  EXPECT_EQ(mock.requests_to(telemetry::kPingPath).size(), 0u);
}

TEST_F(TelemetryCommands, AnIncompleteRegistrationStoresNothing) {
  // In turn: a token that is a number, an empty object, and a token without an install id. The
  // status is 201 each time, so the refusal rests on the body alone.
  for (const std::string body : {R"({"install_id":"inst-x","token":5})", "{}", R"({"token":"t"})"}) {
    mock.script("/v1/installs", TelemetryReply{201, body});
    // Drops the previous round's requests, so that the list below shows this round only.
    mock.clear_requests();
    EXPECT_EQ(sync(), failed("respuesta de registro incompleta")) << body;
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /v1/installs"})) << body;
    EXPECT_FALSE(stored_token().has_value());
    EXPECT_EQ(settings().telemetry_install_id, "");
  }
}

TEST_F(TelemetryCommands, WithoutASecretServiceNothingRegistersAndTheStatusSaysWhy) {
  auto no_service = std::make_shared<NoServiceStore>();
  platform::set_credential_store(no_service);
  const std::string why =
      "no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se registra en "
      "el servicio de telemetría (Couldn't access platform secure storage: no session bus)";
  // Repeated passes give the same answer, so a failed attempt leaves nothing behind that changes
  // the next one.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(sync(), failed(why));
  EXPECT_EQ(report("user_report", "no va", "nota"), failed(why));
  EXPECT_TRUE(mock.requests().empty());  // no installation was made on the server
  // With no request sent and no write tried, the store is shown to be checked before registering.
  // Otherwise the server would hold an installation whose token could not be kept.
  EXPECT_EQ(no_service->writes, 0);
  const Json st = status();
  EXPECT_EQ(st["registered"], false);
  EXPECT_EQ(st["registration_blocked"], why);
  // The user's report is queued before the pass is tried, so it survives the failure.
  EXPECT_EQ(st["pending_errors"], 1);
}

TEST_F(TelemetryCommands, TwoPassesAtOnceRegisterOnce) {
  // The registration reply is held back so that the second pass would start
  // while the first waits for its token.
  mock.delay("/v1/installs", std::chrono::milliseconds(400));
  // Neither call is waited for until both have been started.
  auto first = start("telemetry_sync", {{"force", false}});
  auto second =
      start("telemetry_report", {{"kind", "user_report"}, {"message", "m"}, {"context", ""}, {"userNote", "n"}});
  // A multiset, because either command may run its pass first and the replies can come in either
  // order.
  const std::multiset<std::string> replies{outcome(first.wait()).text, outcome(second.wait()).text};
  EXPECT_EQ(mock.requests_to(telemetry::kRegisterPath).size(), 1u);
  EXPECT_EQ(mock.issued_tokens().size(), 1u);
  EXPECT_EQ(stored_token(), mock.issued_tokens().at(0));
  // Whichever ran first sent the report; the user's report left with the pass it started or the one before.
  EXPECT_EQ(mock.requests_to(telemetry::kPingPath).size(), 1u);
  EXPECT_EQ(status()["pending_errors"], 0);
  // If the report was queued before the first pass emptied the queue, that pass sends everything
  // and the other finds nothing to do. If it was queued later, the first pass sends only the usage
  // report and the second sends the one report.
  EXPECT_TRUE(replies == (std::multiset<std::string>{"ping enviado, 1 informes enviados", "al día"}) ||
              replies == (std::multiset<std::string>{"ping enviado", "1 informes enviados"}))
      << *replies.begin() << " / " << *replies.rbegin();
}

TEST_F(TelemetryCommands, AutomaticReportsLeaveWithoutHoldersPathsAndTaxNumbers) {
  const std::string message =
      "dehu_download: no se ha podido guardar /home/ana/Notificaciones/GARCIA LOPEZ ANA (12345678Z)/2024-01-05 AEAT "
      "- Requerimiento [N-1].pdf: Permission denied (os error 13)";
  // Automatic reports are only queued and start no pass. The user's report below does start one,
  // so the three leave in a single upload.
  EXPECT_EQ(report("command", message), ok("en cola"));
  EXPECT_EQ(invoke("telemetry_report", {{"kind", "frontend"},
                                        {"message", "TypeError en NIF:X1234567L"},
                                        {"context", "C:\\Users\\Ana\\B12345678\\x.js"},
                                        {"userNote", ""}}),
            ok("en cola"));
  EXPECT_EQ(report("user_report", "Falla con /home/ana/GARCIA (12345678Z)", "lo escribo yo: 12345678Z"),
            ok("ping enviado, 3 informes enviados"));
  const Json errors = mock.requests_to(telemetry::kErrorsPath).at(0).json()["errors"];
  ASSERT_EQ(errors.size(), 3u);
  // The path contains blanks, brackets and a name, and is replaced as a whole up to its .pdf
  // ending, while the cause after the colon is kept.
  EXPECT_EQ(errors[0]["message"], "dehu_download: no se ha podido guardar <ruta>: Permission denied (os error 13)");
  EXPECT_EQ(errors[1]["message"], "TypeError en NIF:<nif>");
  // The tax number in this path disappears with it, so the context holds one placeholder and not
  // two.
  EXPECT_EQ(errors[1]["context"], "<ruta>");
  EXPECT_EQ(errors[2]["message"], "Falla con /home/ana/GARCIA (12345678Z)");  // as the user wrote it
  EXPECT_EQ(errors[2]["user_note"], "lo escribo yo: 12345678Z");
  for (const auto& r : mock.requests()) {
    if (r.path != telemetry::kErrorsPath) continue;
    // The search is for both surnames, because the user's own text legitimately contains the first
    // one. For the same reason 12345678Z is not searched for.
    EXPECT_EQ(r.body.find("GARCIA LOPEZ"), std::string::npos);
    EXPECT_EQ(r.body.find("X1234567L"), std::string::npos);
  }
}

TEST_F(TelemetryCommands, AnEarlierVersionsTokenMovesToTheCredentialStore) {
  // Writes the settings record directly, with the token inside its JSON, so that the program finds
  // the older form when it first loads it.
  cli(R"(INSERT INTO settings (key, value) VALUES ('settings', '{"warn_days":60,"alert_days":30,"critical_days":15,)"
      R"("sync_folder":"","notify_on_startup":true,"telemetry_install_id":"inst-old","telemetry_token":"tok-viejo"}');)");
  // The mock accepts this pair from now on, so the passes can succeed without a registration.
  mock.add_install("inst-old", "tok-viejo");
  EXPECT_EQ(status()["registered"], true);
  EXPECT_EQ(sync(), ok("ping enviado"));
  EXPECT_TRUE(mock.requests_to(telemetry::kRegisterPath).empty());
  EXPECT_EQ(mock.requests_to(telemetry::kProfilePath).at(0).install_id, "inst-old");
  EXPECT_EQ(stored_token(), "tok-viejo");
  // The tool prints a blank line for an empty string and for NULL alike, so this holds whether the
  // key was emptied or removed.
  EXPECT_EQ(cli("SELECT json_extract(value, '$.telemetry_token') FROM settings;"), "\n");
}

TEST_F(TelemetryCommands, SavedProfileIsWhatTheNextPassSends) {
  // The name has blanks around it, which must be trimmed, and the unknown key otro must be ignored
  // and not refused.
  const Outcome saved = invoke("telemetry_save_profile", {{"profile",
                                                           {{"org_name", "  Asesoría Sur "},
                                                            {"contact_name", "Luis"},
                                                            {"contact_email", ""},
                                                            {"contact_phone", "955"},
                                                            {"consent_contact", false},
                                                            {"otro", 1}}}});
  ASSERT_TRUE(saved.ok) << saved;
  const Json st = *json::parse_strict(saved.text);
  EXPECT_EQ(st["org_name"], "Asesoría Sur");
  EXPECT_EQ(st["org_asked"], true);
  // The exact count fails if a field is added to or dropped from the reply, and also if otro
  // slipped into it.
  EXPECT_EQ(st.size(), 12u);

  // The array form, and a record without consent_contact.
  EXPECT_TRUE(invoke("telemetry_save_profile", {{"profile", {"Asesoría Este", "", "", "", true}}}).ok);
  EXPECT_EQ(
      invoke("telemetry_save_profile",
             {{"profile", {{"org_name", "X"}, {"contact_name", ""}, {"contact_email", ""}, {"contact_phone", ""}}}}),
      failed("invalid args `profile` for command `telemetry_save_profile`: missing field `consent_contact`"));
  // The array form is positional: organisation, contact name, e-mail, phone, consent. Its length
  // is checked against those five.
  EXPECT_EQ(invoke("telemetry_save_profile", {{"profile", {"X", "", ""}}}),
            failed("invalid args `profile` for command `telemetry_save_profile`: invalid length 3, expected struct "
                   "Profile with 5 elements"));
  // A value of the wrong type in the array form is named as in the object form.
  EXPECT_EQ(invoke("telemetry_save_profile", {{"profile", {"X", 1, "", "", true}}}),
            failed("invalid args `profile` for command `telemetry_save_profile`: invalid type: integer, expected "
                   "a string"));
  EXPECT_EQ(invoke("telemetry_save_profile", {{"profile", {"X", "", "", "", "sí"}}}),
            failed("invalid args `profile` for command `telemetry_save_profile`: invalid type: string, "
                   "expected a boolean"));
  // The refused calls carried the name X, so finding the earlier name shows that none of them
  // stored anything.
  EXPECT_EQ(settings().org_name, "Asesoría Este");

  EXPECT_EQ(sync(), ok("ping enviado"));
  const Json body = mock.requests_to(telemetry::kProfilePath).at(0).json();
  EXPECT_EQ(body["org_name"], "Asesoría Este");
  // This value came from the fifth element of the array form; the object saved first had false.
  EXPECT_EQ(body["consent_contact"], true);
}

TEST_F(TelemetryCommands, ArgumentsAreDecodedBeforeAnythingRuns) {
  // invoke() sends an empty object by default, so the key is absent here and not null.
  EXPECT_EQ(
      invoke("telemetry_sync"),
      failed("invalid args `force` for command `telemetry_sync`: command telemetry_sync missing required key force"));
  // Types are not converted: the text "true" is no boolean, and neither is the number 1 further
  // down.
  EXPECT_EQ(invoke("telemetry_sync", {{"force", "true"}}),
            failed("invalid args `force` for command `telemetry_sync`: invalid type: string, expected a boolean"));
  EXPECT_EQ(invoke("telemetry_report", {{"kind", "command"}, {"message", "m"}, {"context", ""}}),
            failed("invalid args `userNote` for command `telemetry_report`: command telemetry_report missing required "
                   "key userNote"));
  EXPECT_EQ(invoke("telemetry_set_enabled", {{"enabled", 1}}),
            failed("invalid args `enabled` for command `telemetry_set_enabled`: invalid type: integer, expected a "
                   "boolean"));
  // Telemetry is on, so a report of kind command would have been queued had its command run. An
  // empty queue shows that decoding stopped it first.
  EXPECT_EQ(status()["pending_errors"], 0);
  EXPECT_TRUE(mock.requests().empty());
}

}  // namespace
}  // namespace vq
