/*
 * Exercises the settings record as one JSON document in the settings table, with the telemetry
 * token kept apart in the credential storage. The fixture plants raw documents by SQL and reads
 * them back through settings_load, while the store and update tests go the other way and inspect
 * the row and the credential entry directly. Some tests put another credential storage in place
 * with set_credential_store; the fixture's own stays reachable through credentials, so what was
 * really kept can be read behind the replacement. The last two tests need no database and check
 * the key order and the reader's error texts.
 */
#include "db/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "db_fixture.hpp"

namespace {

using vq::db::Settings;

class SettingsTest : public vq::test::DbTest {
 protected:
  // Writes past settings_store, so a test can plant text which that function would refuse or spell
  // differently. The upsert keeps a single row: a second call in the same test replaces the
  // document, which the loops over many documents depend on.
  void put_document(const std::string& text) {
    exec("INSERT INTO settings (key, value) VALUES ('settings', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1", {text});
  }
  // A database error marks the test as failed but still hands back defaults, so the caller goes
  // on. Unreadable JSON does not count as such an error: settings_load then succeeds with the
  // defaults.
  Settings load() {
    auto s = vq::db::settings_load(db());
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : Settings{};
  }
};

// Compared byte for byte, so the order of the keys matters as much as the values. It is the order
// that settings_field_index numbers, from 0 for warn_days to 23 for dehu_auto_download.
const std::string kDefaultsJson =
    R"({"warn_days":60,"alert_days":30,"critical_days":15,"sync_folder":"","notify_on_startup":true,)"
    R"("show_other_certs":false,"onboarding_done":false,"backup_dir":"","last_backup_at":0,"telemetry_enabled":true,)"
    R"("telemetry_install_id":"","telemetry_token":"","telemetry_last_ping":0,"telemetry_last_version":"",)"
    R"("org_asked":false,"org_name":"","contact_name":"","contact_email":"","contact_phone":"",)"
    R"("consent_contact":false,"dehu_docs_dir":"","dehu_gestoria_certs":[],"dehu_gestoria_updated_at":0,)"
    R"("dehu_auto_download":false})";

// The five fields a document cannot do without. The braces are left out so that a case can add
// keys before or after them. The thresholds and the notification flag differ from the defaults, so
// a document that was read cannot be mistaken for a fall back to defaults.
const std::string kMinimal =
    R"("warn_days":10,"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false)";

// The record that kMinimal must give. Fields absent from the text keep their defaults here, so
// comparing against it also checks how the reader fills the optional ones.
Settings minimal() {
  Settings s;
  s.warn_days = 10;
  s.alert_days = 5;
  s.critical_days = 1;
  s.notify_on_startup = false;
  return s;
}

TEST_F(SettingsTest, NoDocumentGivesDefaults) {
  EXPECT_EQ(load(), Settings{});
  EXPECT_EQ(vq::db::settings_write_json(Settings{}), kDefaultsJson);
}

// One bad spot discards the whole document, not just the field: with a null telemetry_enabled
// after kMinimal, warn_days comes back as the default 60 and not as the 10 that was readable.
TEST_F(SettingsTest, DocumentsAreReadStrictly) {
  struct Case {
    std::string doc;
    bool readable;  // false: the defaults
  };
  // Integers are judged by spelling, so 10.0 and 1e1 are refused although both equal ten, and
  // 9223372036854775808 is one more than an int64 holds. A known key given twice is refused even
  // with the same value, while an unknown one may repeat. Key names are case-sensitive, which
  // makes "Warn_days" an unknown key whose text value does no harm.
  const Case cases[] = {
      {"{" + kMinimal + "}", true},
      {" \t\r\n{" + kMinimal + "} \n\t\r", true},
      {"{}", false},
      {R"({"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":10,"critical_days":1,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":10,"alert_days":5,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":10,"alert_days":5,"critical_days":1,"notify_on_startup":false})", false},
      {R"({"warn_days":10,"alert_days":5,"critical_days":1,"sync_folder":""})", false},
      {"{" + kMinimal + R"(,"warn_days":10})", false},
      {"{" + kMinimal + R"(,"telemetry_enabled":null})", false},
      {"{" + kMinimal + "} x", false},
      {"{" + kMinimal + "}{}", false},
      {"{" + kMinimal + R"(,"sync_folder":5})", false},
      {"{" + kMinimal + R"(,"dehu_gestoria_certs":["A",1]})", false},
      {"{" + kMinimal + R"(,"org_asked":"true"})", false},
      {"{" + kMinimal + R"(,"org_asked":1})", false},
      {R"({"warn_days":60.5,"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":10.0,"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":1e1,"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})", false},
      {R"({"warn_days":9223372036854775808,"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})",
       false},
      {"[" + kMinimal + "]", false},
      {"\"texto\"", false},
      {"", false},
      {"{" + kMinimal + ",}", false},
      // Unknown keys are skipped whatever their well-formed value.
      {R"({"zz":{"a":[1,{"b":null}],"a":2},)" + kMinimal + R"(,"Warn_days":"x","":null})", true},
      {"{" + kMinimal + R"(,"extra":1,"extra":2})", true},
  };
  for (const auto& k : cases) {
    put_document(k.doc);
    EXPECT_EQ(load(), k.readable ? minimal() : Settings{}) << k.doc;
  }
}

// Reading does not apply the threshold rule that settings_store enforces: negative and unordered
// values load unchanged. The certificate list keeps its order, its repeats and its letter case.
TEST_F(SettingsTest, ValuesAreTakenAsTheyAre) {
  // The two large numbers are the ends of the int64 range and must not overflow. The raw string
  // leaves the escapes to the JSON reader, which turns the double backslash into one and \n into a
  // line break.
  put_document(R"({"warn_days":-5,"alert_days":9223372036854775807,"critical_days":-9223372036854775808,)"
               R"("sync_folder":"C:\\bóveda\n","notify_on_startup":true,"last_backup_at":-1,)"
               R"("dehu_gestoria_certs":["ab","AB","ab"],"telemetry_enabled":false})");
  Settings want;
  want.warn_days = -5;
  want.alert_days = INT64_MAX;
  want.critical_days = INT64_MIN;
  want.sync_folder = "C:\\bóveda\n";
  want.last_backup_at = -1;
  want.dehu_gestoria_certs = {"ab", "AB", "ab"};
  want.telemetry_enabled = false;
  EXPECT_EQ(load(), want);
}

TEST_F(SettingsTest, ValueThatIsNotTextIsADatabaseError) {
  // SQLite does not convert a blob to text on insertion, so the reader meets a value of the wrong
  // type. Unlike malformed text, this is reported as an error and not replaced by defaults.
  cli("INSERT INTO settings (key, value) VALUES ('settings', x'7b7d');");
  auto s = vq::db::settings_load(db());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().display().starts_with("base de datos: ")) << s.error().display();
}

TEST_F(SettingsTest, ThresholdsAreCheckedBeforeAnythingIsWritten) {
  ASSERT_TRUE(vq::db::settings_store(db(), Settings{}));
  const std::string before = cli("SELECT value FROM settings;");
  struct Case {
    std::int64_t warn, alert, critical;
    bool ok;
  };
  // The rule is warn > alert > critical >= 0. Equal neighbours fail at either end (30, 30, 15 and
  // 60, 15, 15), as do a wrong order and a negative value; a critical threshold of exactly 0
  // passes.
  const Case cases[] = {{30, 30, 15, false}, {60, 30, -1, false}, {10, 20, 5, false},
                        {60, 15, 15, false}, {60, 30, 0, true},   {3, 2, 1, true}};
  for (const auto& k : cases) {
    Settings s;
    s.warn_days = k.warn;
    s.alert_days = k.alert;
    s.critical_days = k.critical;
    // A token is given in each case so that a refusal can be seen to come before the credential
    // storage is touched, not only before the row is written.
    s.telemetry_token = "no-debe-guardarse";
    auto r = vq::db::settings_store(db(), s);
    ASSERT_EQ(r.has_value(), k.ok) << k.warn << " " << k.alert << " " << k.critical;
    if (!k.ok) {
      EXPECT_TRUE(r.error().is_invalid_settings());
      EXPECT_EQ(r.error().display(),
                "ajustes no válidos: los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos");
      EXPECT_EQ(cli("SELECT value FROM settings;"), before);
      EXPECT_FALSE(credentials->read(vq::db::kTelemetryTokenTarget, vq::db::kTelemetryTokenUser)->has_value());
    } else {
      EXPECT_EQ(load(), s);
      ASSERT_TRUE(vq::db::settings_store(db(), Settings{}));  // back to the first state
    }
  }
}

TEST_F(SettingsTest, StoreThenLoadKeepsEveryFieldAndTheTokenApart) {
  // Each of the 24 fields gets a value other than its default; otherwise a field forgotten by the
  // writer or the reader would still compare equal. A field added to the record needs a line here
  // too.
  Settings s;
  s.warn_days = 90;
  s.alert_days = 45;
  s.critical_days = 7;
  // The quotes here, the backslash and tab in backup_dir and the accented letters make the
  // writer's escaping part of the comparison with Python below.
  s.sync_folder = "/srv/bóveda \"compartida\"";
  s.notify_on_startup = false;
  s.show_other_certs = true;
  s.onboarding_done = true;
  s.backup_dir = "/copias\\\t";
  s.last_backup_at = 1'700'000'000;
  s.telemetry_enabled = false;
  s.telemetry_install_id = "inst-1";
  s.telemetry_token = "tok-secreto-ñ";
  s.telemetry_last_ping = -3;
  s.telemetry_last_version = "1.2.3";
  s.org_asked = true;
  s.org_name = "Gestoría Núñez";
  s.contact_name = "Ana";
  s.contact_email = "ana@example.es";
  s.contact_phone = "+34 600 000 000";
  s.consent_contact = true;
  s.dehu_docs_dir = "/docs";
  s.dehu_gestoria_certs = {"AA", "BB"};
  s.dehu_gestoria_updated_at = 42;
  s.dehu_auto_download = true;
  ASSERT_TRUE(vq::db::settings_store(db(), s));
  EXPECT_EQ(load(), s);

  // The row holds the whole record but the token; the credential storage holds the token.
  Settings without = s;
  // The key stays in the document with an empty value, so the row equals the full record with just
  // the token blanked, not a record with one key fewer.
  without.telemetry_token = "";
  EXPECT_EQ(cli("SELECT value FROM settings WHERE key = 'settings';"), vq::db::settings_write_json(without) + "\n");
  EXPECT_EQ(cli("SELECT count(*) FROM settings;"), "1\n");
  EXPECT_EQ(cli("SELECT instr(value, 'tok-secreto') FROM settings;"), "0\n");
  EXPECT_EQ(**credentials->read(vq::db::kTelemetryTokenTarget, vq::db::kTelemetryTokenUser), "tok-secreto-ñ");

  // The writer's bytes are those of an independent JSON writer.
  const auto py = vq::test::run_command({"python3", "-c",
                                         "import json,sys; d=json.loads(sys.stdin.read()); "
                                         "sys.stdout.write(json.dumps(d, ensure_ascii=False, separators=(',', ':')))"},
                                        vq::db::settings_write_json(s));
  // Python parses the text and prints it again in the same key order, without spaces and with
  // accented letters unescaped. Equality therefore covers the escapes and the layout, not only the
  // values.
  EXPECT_EQ(py.out, vq::db::settings_write_json(s));

  // An empty token removes the entry.
  s.telemetry_token = "";
  ASSERT_TRUE(vq::db::settings_store(db(), s));
  EXPECT_FALSE(credentials->read(vq::db::kTelemetryTokenTarget, vq::db::kTelemetryTokenUser)->has_value());
  EXPECT_EQ(load(), s);
}

// With no entry in the storage, load falls back to the token in the document. The next store is
// what moves it: the entry is created and the document's value is blanked.
TEST_F(SettingsTest, TokenLeftInAnOldDocumentMovesToTheCredentialStorage) {
  put_document("{" + kMinimal + R"(,"telemetry_token":"viejo"})");
  Settings s = load();
  EXPECT_EQ(s.telemetry_token, "viejo");
  ASSERT_TRUE(vq::db::settings_store(db(), s));
  EXPECT_EQ(cli("SELECT json_extract(value, '$.telemetry_token') FROM settings;"), "\n");
  EXPECT_EQ(**credentials->read(vq::db::kTelemetryTokenTarget, vq::db::kTelemetryTokenUser), "viejo");
  EXPECT_EQ(load().telemetry_token, "viejo");
  // An entry in the storage wins over a document's own value.
  put_document("{" + kMinimal + R"(,"telemetry_token":"otro"})");
  EXPECT_EQ(load().telemetry_token, "viejo");
}

// A credential storage that answers reads but refuses every change.
class RefusingStore : public vq::platform::CredentialStore {
 public:
  // Reads end in an error, not in an empty optional, because the two mean different things: an
  // empty optional says there is no entry, an error leaves that unknown.
  std::expected<std::optional<std::string>, vq::platform::CredentialError> read(std::string_view,
                                                                                std::string_view) override {
    return std::unexpected(vq::platform::CredentialError{"Platform secure storage failure: locked"});
  }
  std::expected<void, vq::platform::CredentialError> write(std::string_view, std::string_view,
                                                           std::string_view) override {
    return std::unexpected(vq::platform::CredentialError{"Couldn't access platform secure storage: no service"});
  }
  std::expected<void, vq::platform::CredentialError> remove(std::string_view, std::string_view) override {
    return std::unexpected(vq::platform::CredentialError{"Platform secure storage failure: locked"});
  }
};

TEST_F(SettingsTest, CredentialFailureWritesNothing) {
  put_document("{" + kMinimal + R"(,"telemetry_token":"viejo"})");
  const std::string before = cli("SELECT value FROM settings;");
  vq::platform::set_credential_store(std::make_shared<RefusingStore>());
  // An unreadable storage leaves the document's token.
  Settings s = load();
  EXPECT_EQ(s.telemetry_token, "viejo");
  s.warn_days = 50;
  // The two values take different paths through settings_store: "nuevo" asks for a write and the
  // empty token for a removal. Both are refused, and in both cases the changed warn_days must not
  // reach the row either.
  for (const char* token : {"nuevo", ""}) {
    s.telemetry_token = token;
    auto r = vq::db::settings_store(db(), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_credential());
    EXPECT_TRUE(r.error().display().starts_with("gestor de credenciales del sistema: ")) << r.error().display();
    EXPECT_EQ(cli("SELECT value FROM settings;"), before);
  }
}

// A desktop keyring that cannot be read just now (locked, or its service
// slow to answer) while writes and removals still reach it.
class UnreadableStore : public vq::platform::CredentialStore {
 public:
  // Shares ownership of the real storage and forwards changes to it, so a test can read the
  // outcome from that storage while the code under test cannot.
  explicit UnreadableStore(std::shared_ptr<vq::platform::CredentialStore> kept) : kept_(std::move(kept)) {}
  std::expected<std::optional<std::string>, vq::platform::CredentialError> read(std::string_view,
                                                                                std::string_view) override {
    return std::unexpected(vq::platform::CredentialError{"Platform secure storage failure: locked"});
  }
  std::expected<void, vq::platform::CredentialError> write(std::string_view target, std::string_view user,
                                                           std::string_view secret) override {
    return kept_->write(target, user, secret);
  }
  std::expected<void, vq::platform::CredentialError> remove(std::string_view target, std::string_view user) override {
    // Counted before forwarding, so an attempted removal shows even if the real storage had
    // nothing to delete or returned an error.
    ++removals;
    return kept_->remove(target, user);
  }
  int removals = 0;

 private:
  std::shared_ptr<vq::platform::CredentialStore> kept_;
};

// The document holds an empty token and the keyring cannot say what it has, so settings_update
// works on a record whose token looks empty. Passing that to settings_store unchanged would mean
// "remove the entry"; the update must tell a token it could not read from one that was cleared.
TEST_F(SettingsTest, AnUnreadableKeyringNeverLosesTheStoredToken) {
  Settings s = minimal();
  s.telemetry_token = "registrado";
  ASSERT_TRUE(vq::db::settings_store(db(), s));
  auto unreadable = std::make_shared<UnreadableStore>(credentials);
  vq::platform::set_credential_store(unreadable);

  // Every writer of the settings: the settings page, the backup stamp, the
  // telemetry pass's stamps, a change of nothing at all.
  const std::vector<std::function<bool(Settings&)>> changes{
      [](Settings& x) { return x.warn_days = 70, true; },
      [](Settings& x) { return x.last_backup_at = 1'700'000'000, true; },
      [](Settings& x) { return x.telemetry_last_ping = 1'700'000'001, true; },
      [](Settings&) { return true; },
  };
  for (const auto& change : changes) {
    // The updates build on one another: the 70 set by the first change must survive the three that
    // follow, as the query after the loop confirms.
    auto r = vq::db::settings_update(db(), change);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(unreadable->removals, 0);
    // Read from the fixture's storage directly, since the one now in use fails on every read.
    const auto kept = credentials->read(vq::db::kTelemetryTokenTarget, vq::db::kTelemetryTokenUser);
    ASSERT_TRUE(kept && *kept) << "the stored token was deleted";
    EXPECT_EQ(**kept, "registrado");
  }
  // The changes were stored, the token still never in the document.
  EXPECT_EQ(cli("SELECT json_extract(value, '$.warn_days') FROM settings;"), "70\n");
  EXPECT_EQ(cli("SELECT json_extract(value, '$.telemetry_token') FROM settings;"), "\n");

  // A token given while the keyring cannot be read is still written.
  auto renewed = vq::db::settings_update(db(), [](Settings& x) {
    x.telemetry_token = "nuevo";
    return true;
  });
  ASSERT_TRUE(renewed) << renewed.error().display();
  // The readable storage has to be back in place before load, which would otherwise find only the
  // empty token of the document.
  vq::platform::set_credential_store(credentials);
  EXPECT_EQ(load().telemetry_token, "nuevo");
}

TEST_F(SettingsTest, UpdatesFromSeveralThreadsLoseNoChange) {
  // Each writer changes its own field; with a load and a store apart, one
  // writer's store would put back the other's old value.
  constexpr int kRounds = 150;
  // Takes a pointer to member so that both threads run the same loop on different fields of the
  // one shared record.
  auto bump = [&](std::int64_t Settings::*field) {
    for (int i = 0; i < kRounds; ++i) {
      // The increment depends on the value just loaded, so it is right only if load, change and
      // store happen as one step. Had writer b stored a record loaded before a's latest round, a's
      // count would end below 150.
      auto r = vq::db::settings_update(db(), [field](Settings& s) {
        ++(s.*field);
        return true;
      });
      // A fatal failure returns from this lambda only, ending that thread's rounds; the joins
      // below still run.
      ASSERT_TRUE(r) << r.error().display();
    }
  };
  std::thread a(bump, &Settings::last_backup_at);
  std::thread b(bump, &Settings::telemetry_last_ping);
  a.join();
  b.join();
  const Settings s = load();
  EXPECT_EQ(s.last_backup_at, kRounds);
  EXPECT_EQ(s.telemetry_last_ping, kRounds);
}

TEST_F(SettingsTest, UpdateThatIsRefusedOrDeclinedWritesNothing) {
  put_document("{" + kMinimal + "}");
  const std::string before = cli("SELECT value FROM settings;");
  auto bad = vq::db::settings_update(db(), [](Settings& s) {
    // Gives 10, 5, 10, which breaks the descending order, so the update fails although the
    // callback agreed to store.
    s.critical_days = s.warn_days;
    return true;
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "ajustes no válidos: " + std::string(vq::db::kThresholdsText));
  // Returning false is no failure: the result carries the changed record, and the write is
  // skipped.
  auto declined = vq::db::settings_update(db(), [](Settings& s) {
    s.warn_days = 99;
    return false;
  });
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->warn_days, 99);  // the caller sees its change, the store does not
  EXPECT_EQ(cli("SELECT value FROM settings;"), before);
}

TEST(SettingsKeys, FieldIndex) {
  // The match is exact: another letter case, a trailing space or an empty key gives no index.
  const std::pair<const char*, std::optional<std::size_t>> cases[] = {{"warn_days", 0},
                                                                      {"sync_folder", 3},
                                                                      {"telemetry_token", 11},
                                                                      {"dehu_gestoria_certs", 21},
                                                                      {"dehu_auto_download", 23},
                                                                      {"Warn_days", std::nullopt},
                                                                      {"warn_days ", std::nullopt},
                                                                      {"", std::nullopt}};
  for (const auto& [key, index] : cases) EXPECT_EQ(vq::db::settings_field_index(key), index) << key;
  // The JSON form lists the keys in that order.
  const auto j = vq::db::settings_to_json(Settings{});
  std::size_t i = 0;
  // The counter advances with each key, so a swapped, missing or extra key breaks the match or the
  // final count of 24.
  for (const auto& [key, value] : j.items()) EXPECT_EQ(vq::db::settings_field_index(key), i++);
  EXPECT_EQ(i, 24u);
}

TEST(SettingsKeys, ReaderErrorsNameTheProblem) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The last case nests one object and 300 lists, 301 levels against a limit of 256. It sits under
  // an unknown key, which shows that skipped values are held to the depth limit too.
  const Case cases[] = {
      {"{" + kMinimal + R"(,"warn_days":1})", "duplicate field `warn_days`"},
      {R"({"alert_days":5,"critical_days":1,"sync_folder":"","notify_on_startup":false})", "missing field `warn_days`"},
      {"[]", "invalid type: sequence, expected struct Settings"},
      {"{" + kMinimal + R"(,"x":)" + std::string(300, '[') + std::string(300, ']') + "}",
       "el JSON anida más de 256 niveles de objetos y listas"},
  };
  for (const auto& k : cases) {
    // Calls the reader directly, because settings_load hides these messages by falling back to
    // defaults.
    auto r = vq::db::settings_read_json(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error().message, k.error);
  }
}

}  // namespace
