// The telemetry state the settings page shows, the saving of the
// organisation profile, and the usage counters of a pass, on a real database
// file with a memory credential store.
#include "telemetry/status.hpp"

#include <gtest/gtest.h>

#include "cert_maker.hpp"
#include "db/cert_meta.hpp"
#include "db/dehu_status.hpp"
#include "db/error_queue.hpp"
#include "store/folder_store.hpp"
#include "telemetry/pass.hpp"
#include "util/clock.hpp"
#include "vault/envelope.hpp"
#include "vault_fixture.hpp"

namespace vq::telemetry {
namespace {

// A credential store with nothing behind it, as on a desktop without a
// Secret Service.
class NoServiceStore final : public platform::CredentialStore {
 public:
  // An empty optional inside a successful result means no credential is stored. Reading therefore
  // never fails here, and only write() and unavailable() carry an error.
  std::expected<std::optional<std::string>, platform::CredentialError> read(std::string_view,
                                                                            std::string_view) override {
    return std::optional<std::string>{};
  }
  // The error text is the same as in unavailable(), so the sentence expected in
  // registration_blocked does not depend on which of the two supplied it.
  std::expected<void, platform::CredentialError> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(platform::CredentialError{"Couldn't access platform secure storage: sin servicio"});
  }
  std::expected<void, platform::CredentialError> remove(std::string_view, std::string_view) override { return {}; }
  std::optional<platform::CredentialError> unavailable() override {
    return platform::CredentialError{"Couldn't access platform secure storage: sin servicio"};
  }
};

// Fixture for the tests below. The database, the vault state, the temporary folder and the
// credential store are inherited, and this class adds a checked status read and a way to change
// the database from outside.
class StatusTest : public test::VaultDbTest {
 protected:
  // The clock is reset here and not at the end of UsageCounters, because a failed ASSERT leaves a
  // test early and would otherwise leave its fixed time to the tests that follow in the same
  // process.
  void TearDown() override {
    util::clear_test_clock();
    VaultDbTest::TearDown();
  }
  // Uses EXPECT because ASSERT cannot return from a function that yields a value. After a failed
  // load the caller gets a default status and its own comparison goes on.
  TelemetryStatus status() {
    auto s = telemetry_status_load(*database);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : TelemetryStatus{};
  }
  // Runs the sqlite3 program on the database file in a process of its own. This puts rows in place
  // that the settings code would not write, and drops tables while the fixture keeps its database
  // open. The program must be installed for these tests to pass.
  std::string cli(const std::string& sql) {
    const auto r = test::run_command({"sqlite3", (dir / "velmoranquist.sqlite").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(StatusTest, FieldsComeFromTheSettingsAndTheQueue) {
  // An empty database gives exactly the default status, so the values checked further down can
  // only come from what the test stores.
  EXPECT_EQ(status(), TelemetryStatus{});
  auto s = settings();
  s.telemetry_enabled = false;
  s.telemetry_install_id = "inst-9";
  s.telemetry_last_ping = 1'700'000'000;
  s.org_name = "Gestoría";
  s.contact_phone = "600";
  s.consent_contact = true;
  s.org_asked = true;
  store(s);
  // The recursive query makes rows 1 to 1500. The column sent is the result of i > 1490, so the
  // last ten rows count as sent and 1,490 are waiting.
  cli("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO telemetry_errors (ts, kind, message, sent) SELECT i, 'command', 'm', i > 1490 FROM n;");
  TelemetryStatus expected;
  expected.enabled = false;
  expected.install_id = "inst-9";
  expected.last_ping = 1'700'000'000;
  expected.org_name = "Gestoría";
  expected.contact_phone = "600";
  expected.consent_contact = true;
  expected.org_asked = true;
  expected.pending_errors = 1000;  // 1,490 waiting, counted up to 1,000
  EXPECT_EQ(status(), expected);

  // An unreadable queue counts 0; the status does not fail.
  cli("DROP TABLE telemetry_errors;");
  // The helper also expects the load itself to succeed, so this line checks both the zero and the
  // absence of an error.
  EXPECT_EQ(status().pending_errors, 0u);
}

// The token is looked for in two places, the credential store and the settings document. Each is
// filled while the other is empty, so each is shown to be enough by itself.
TEST_F(StatusTest, RegisteredWhenATokenIsStoredAnywhere) {
  EXPECT_FALSE(status().registered);
  ASSERT_TRUE(credentials->write(db::kTelemetryTokenTarget, db::kTelemetryTokenUser, "tok"));
  EXPECT_TRUE(status().registered);
  // The store has to be empty again before the document gets its token, or the next check would
  // pass because of the credential.
  ASSERT_TRUE(credentials->remove(db::kTelemetryTokenTarget, db::kTelemetryTokenUser));
  // A token an earlier version left in the document, not moved yet.
  cli(R"(INSERT INTO settings (key, value) VALUES ('settings', '{"warn_days":60,"alert_days":30,"critical_days":15,)"
      R"("sync_folder":"","notify_on_startup":true,"telemetry_token":"viejo"}');)");
  EXPECT_TRUE(status().registered);
  EXPECT_EQ(status().registration_blocked, "");
}

TEST_F(StatusTest, SaysWhyAnInstallationWithoutACredentialStoreIsNotRegistered) {
  // The store is a global that the status load consults, not an argument, so it has to be replaced
  // before status() is called.
  platform::set_credential_store(std::make_shared<NoServiceStore>());
  const auto s = status();
  EXPECT_FALSE(s.registered);
  // The reason is a fixed sentence with the store's own error in brackets at its end, so a change
  // to either text shows here.
  EXPECT_EQ(s.registration_blocked,
            "no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se "
            "registra en el servicio de telemetría (Couldn't access platform secure storage: sin servicio)");
  // Switched off, there is nothing to explain.
  cli(R"(INSERT INTO settings (key, value) VALUES ('settings', '{"warn_days":60,"alert_days":30,"critical_days":15,)"
      R"("sync_folder":"","notify_on_startup":true,"telemetry_enabled":false}');)");
  EXPECT_EQ(status().registration_blocked, "");
}

TEST_F(StatusTest, ProfileIsTrimmedShortenedAndMarksTheQuestionAsked) {
  // Each ñ takes two bytes in UTF-8, so 130 of them make 260 bytes. A limit counted in bytes would
  // keep 60 characters where 120 are expected.
  std::string long_name;
  for (int i = 0; i < 130; ++i) long_name += "ñ";
  // Trimming has to come before shortening. If the cut came first, the two leading blanks would
  // use up two of the 120 characters and only 118 ñ would be left.
  const vault::Profile p{"  " + long_name + "  ", "\tAna Ruiz ", std::string(200, 'e'), std::string(50, '6'), true};
  ASSERT_TRUE(telemetry_profile_save(*database, state, p));
  const auto s = settings();
  EXPECT_EQ(s.org_name, long_name.substr(0, 240));  // 120 characters of two bytes
  EXPECT_EQ(s.contact_name, "Ana Ruiz");
  // The limits differ by field: 200 characters of e-mail are cut to 160, and 50 of telephone to
  // 40.
  EXPECT_EQ(s.contact_email, std::string(160, 'e'));
  EXPECT_EQ(s.contact_phone, std::string(40, '6'));
  EXPECT_TRUE(s.consent_contact);
  // The profile has no such field. Saving it is what records that the question was put.
  EXPECT_TRUE(s.org_asked);
  EXPECT_EQ(s.warn_days, 60);  // nothing else changes
}

TEST_F(StatusTest, ProfileFileIsWrittenOnlyWithAnOpenVaultAndAName) {
  // This creates the vault on disk, but the state does not know of it until vault_state_replace
  // below. The first save therefore runs with a vault present in the folder and none open.
  const auto open = std::make_shared<vault::OpenVault>(test::write_test_vault(dir / "share", "password1"));
  const auto file = open->dir / "org-profile.enc";

  // No open vault: only the settings change.
  ASSERT_TRUE(telemetry_profile_save(*database, state, {"Asesoría", "", "", "", false}));
  EXPECT_FALSE(std::filesystem::exists(file));

  // From here on the state holds the open vault, so the empty name is the only thing left that can
  // keep the file from being written.
  vault::vault_state_replace(state, open);
  // A name of blanks is stored empty, and no file is written.
  ASSERT_TRUE(telemetry_profile_save(*database, state, {"   ", "Luis", "", "", false}));
  EXPECT_EQ(settings().org_name, "");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(telemetry_profile_save(*database, state, {" Asesoría Norte ", "Luis", "l@n.es", "91", true}));
  // The file is read back through the vault's own reader, with the key and organisation id of the
  // open vault, and not as raw bytes.
  auto text = vault::shared_file_read(open->dir, open->key, open->org_id(), "org-profile.enc", "org-profile");
  // The outer test covers a read that failed, the inner one a read that succeeded but found no
  // content.
  ASSERT_TRUE(text && text->has_value());
  // Comparing the whole text fixes the names and the order of the fields, and shows that the
  // shared copy gets the trimmed name as well.
  EXPECT_EQ(util::as_text(**text), R"({"org_name":"Asesoría Norte","contact_name":"Luis","contact_email":"l@n.es",)"
                                   R"("contact_phone":"91","consent_contact":true})");
}

// The result has two levels. An error means the profile was not saved, a text means it was saved
// on this computer but not shared, and an empty optional means there is nothing to report.
TEST_F(StatusTest, AProfileKeptOffTheVaultSaysWhy) {
  const auto open = std::make_shared<vault::OpenVault>(test::write_test_vault(dir / "share", "password1"));
  vault::vault_state_replace(state, open);
  const auto file = open->dir / "org-profile.enc";
  auto saved = telemetry_profile_save(*database, state, {"Asesoría Norte", "", "", "", false});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, std::nullopt) << "written: nothing to say";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));

  // The file's place taken by a folder: the write fails.
  std::filesystem::remove(file);
  // The inner folder makes the obstacle a folder with content, which can be neither replaced by a
  // file nor deleted by a plain remove.
  std::filesystem::create_directories(file / "dentro");
  saved = telemetry_profile_save(*database, state, {"Asesoría Sur", "", "", "", false});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->has_value());
  // Only the start is compared, because what follows the last colon is the detail of the failed
  // access.
  EXPECT_TRUE(
      (*saved)->starts_with("Datos guardados en este equipo, pero no en la bóveda de la oficina (los demás "
                            "equipos no los reciben): error de acceso a la carpeta de la bóveda: "))
      << **saved;
  // The settings keep the new name although the vault copy failed, so the two steps are not undone
  // together.
  EXPECT_EQ(settings().org_name, "Asesoría Sur");
  // The obstacle must go before the next step. Otherwise the save would fail for the old reason,
  // and the check at the end that no file exists would mean nothing.
  std::filesystem::remove_all(file);

  // Another vault's header in the folder: nothing is written into it.
  const auto other = test::write_test_vault(dir / "other", "password1");
  // Both vaults were made with the same password, so the password cannot tell them apart. The
  // state still holds the first vault while the header in its folder is now the second one's.
  std::filesystem::copy_file(other.dir / "vault.json", open->dir / "vault.json",
                             std::filesystem::copy_options::overwrite_existing);
  saved = telemetry_profile_save(*database, state, {"Asesoría Este", "", "", "", false});
  ASSERT_TRUE(saved);
  // The expected text is built with the same function and constant the program uses, so this
  // checks which error is chosen and not its wording.
  EXPECT_EQ(*saved, profile_not_shared_text(vault::VaultError::io(std::string(vault::kOtherVaultText))));
  EXPECT_EQ(settings().org_name, "Asesoría Este");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// The stored document has a warn_days of 10 below its alert_days of 30, while the documents in the
// other tests go down from 60 to 30 to 15. The save refuses these settings as a whole, even though
// the profile itself is fine.
TEST_F(StatusTest, AFailedSaveChangesNothing) {
  cli(R"(INSERT INTO settings (key, value) VALUES ('settings', '{"warn_days":10,"alert_days":30,"critical_days":15,)"
      R"("sync_folder":"","notify_on_startup":true}');)");
  auto r = telemetry_profile_save(*database, state, {"Asesoría", "", "", "", false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("ajustes no válidos: "));
  // The name given in the failed call must not show up in the settings read afterwards.
  EXPECT_EQ(settings().org_name, "");
}

TEST_F(StatusTest, UsageCounters) {
  // One certificate of the current user's store, checked at several days to
  // its expiry.
  const std::string der = test::read_file(test::fixture_path("persona.der"));
  // The files in the store folder are named after the certificate's fingerprint, and the same
  // value links the certificate to its metadata and status rows.
  const std::string fp = x509::cert_fingerprint(util::as_bytes(der));
  const auto user = dir / "user", machine = dir / "machine";
  std::filesystem::create_directories(user);
  test::write_file(user / (fp + ".der"), der);
  // The key file holds a single letter, and the certificate is still counted in certs_total.
  test::write_file(user / (fp + ".key"), "k");
  const auto info = x509::parse_certificate(util::as_bytes(der));
  ASSERT_TRUE(info);
  // Taking off the remainder of 86,400 gives midnight UTC at the start of the expiry day. The loop
  // below can then place the clock on a whole number of days before it.
  const std::int64_t expiry_day = info->not_after_ts - info->not_after_ts % 86'400;

  db::CertMeta m;
  m.fingerprint = fp;
  m.dehu_enabled = true;
  ASSERT_TRUE(db::cert_meta_put(*database, m));
  db::DehuStatus ok;
  ok.fingerprint = fp;
  // The pending count is the sum of both kinds, 2 + 3 = 5. If the failed row below were included
  // as well, it would be 10.
  ok.notificaciones = 2;
  ok.comunicaciones = 3;
  ASSERT_TRUE(db::dehu_status_upsert(*database, ok));
  db::DehuStatus failed;  // an agency client whose check failed: its counts add nothing
  failed.fingerprint = "NIF:B12345678";
  failed.notificaciones = 5;
  failed.error = "sin certificados";
  ASSERT_TRUE(db::dehu_status_upsert(*database, failed));

  // The machine folder is never created, and the certificate of the user folder is counted all the
  // same.
  const auto backends = store::store_backends_at(user, machine);
  // Each pair holds the days left to expiry and the expected number of expiring certificates. Both
  // ends of the range count, 0 and 30, while 31 days is too early and -1 means already expired.
  for (const auto& [days, expiring] :
       std::vector<std::pair<std::int64_t, std::uint64_t>>{{-1, 0}, {0, 1}, {30, 1}, {31, 0}}) {
    // The clock stands 100 seconds into the chosen day. For 30 days left that is 30 * 86,400 - 100
    // seconds before the midnight that begins the expiry day.
    util::set_test_clock_seconds(expiry_day - days * 86'400 + 100);
    const UsageCounters c = usage_counters(*database, state, backends);
    EXPECT_EQ(c.certs_total, 1u) << days;
    EXPECT_EQ(c.certs_expiring, expiring) << days;
    // Only the certificate with dehu_enabled is watched. The second status row does not raise this
    // number.
    EXPECT_EQ(c.dehu_watched, 1u);
    EXPECT_EQ(c.dehu_pending, 5u);
    EXPECT_EQ(c.machines_in_vault, 0u);
    EXPECT_FALSE(c.vault);
    EXPECT_EQ(c.vault_org, "");
  }

  // A configured but closed vault counts as a vault without an organisation.
  auto s = settings();
  // Naming the folder in the settings is enough for the vault flag. The folder does not exist yet
  // and the state has no open vault.
  s.sync_folder = (dir / "share").string();
  store(s);
  UsageCounters c = usage_counters(*database, state, backends);
  EXPECT_TRUE(c.vault);
  EXPECT_EQ(c.vault_org, "");

  const auto open = std::make_shared<vault::OpenVault>(test::write_test_vault(dir / "share", "password1"));
  vault::vault_state_replace(state, open);
  c = usage_counters(*database, state, backends);
  EXPECT_TRUE(c.vault);
  // The counters carry the SHA-256 of the organisation id in hexadecimal, not the id itself, and
  // it is available only while the vault is open.
  EXPECT_EQ(c.vault_org, sha256_hex(open->org_id()));

  // Stores that cannot be listed and statuses that cannot be read count none.
  cli("DROP TABLE dehu_status;");
  // The folder has to be removed first so that a plain file can take its name. Listing the store
  // then fails, where an empty folder would simply hold nothing.
  std::filesystem::remove_all(user);
  test::write_file(user, "no es una carpeta");
  c = usage_counters(*database, state, backends);
  EXPECT_EQ(c.certs_total, 0u);
  EXPECT_EQ(c.dehu_pending, 0u);
}

}  // namespace
}  // namespace vq::telemetry
