// The certificate, metadata and settings commands through the dispatcher, the
// walks over the two folder stores, the bounded read of a certificate file
// and the import and removal bodies with a vault folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cert_maker.hpp"
#include "command_call.hpp"
#include "commands/args.hpp"
#include "commands/cert_import_delete.hpp"
#include "commands/certificates.hpp"
#include "commands/dispatch.hpp"
#include "db/cert_meta.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "platform/credentials.hpp"
#include "store/folder_store.hpp"
#include "vault/entries.hpp"
#include "vault/state.hpp"
#include "vault/transfer.hpp"

namespace vq::commands {
namespace {

namespace fs = std::filesystem;

// One PC's data folder and stores, the shared states registered as at
// start-up, and the dispatcher in front of them.
class Commands : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the states registered here are the same
  // objects the tests reach through db_ and vault_.
  Commands() {
    app_->manage(db_);
    app_->manage(vault_);
  }

  // Goes through the dispatcher by name, so argument checking is part of what is tested; the value
  // is the reply's JSON text or its error text.
  ReplyValue run(const std::string& name, json::Json args) {
    return test::call_command(app_, name, std::move(args)).value;
  }

  store::FolderCertStore user() const { return {store::user_store_folder(), false}; }
  // The local-machine folder filled as an administrator would.
  store::FolderCertStore machine_filler() const { return {store::machine_store_folder(), false}; }
  // Builds the list anew on each call, the user store and the local-machine store together, as the
  // commands see them.
  store::StoreBackends backends() const { return store::store_backends(); }

  // The vault folder is opened with a random key; the passes need no more.
  void open_vault() { vault_->open = std::make_shared<vault::OpenVault>(office_.vault()); }

  // The order of these members matters: the scratch home must exist before the database is made
  // inside it and before its credential store is taken.
  test::ScratchHome home_;
  test::MigratedDb migrated_{home_.path()};
  test::Office office_;
  std::shared_ptr<platform::CredentialStore> credentials_ = home_.credentials();
  std::shared_ptr<util::AppHandle> app_ = std::make_shared<util::AppHandle>();
  std::shared_ptr<db::Db> db_ = migrated_.shared();
  std::shared_ptr<vault::VaultState> vault_ = std::make_shared<vault::VaultState>();
};

const std::string& fp() { return test::certificate().info.fingerprint; }
// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends each command arguments with one fault and compares the whole error text, then checks that
// the metadata table is still empty.
TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommandAndChangeNothing) {
  struct Case {
    const char* cmd;
    json::Json args;
    std::string error;
  };
  const std::string fp64(64, 'A');
  // Two kinds of fault have different texts. A missing top-level argument names the command and
  // the key; a fault inside a structure names the field, as in "missing field `alias`". That meta
  // also lacks `client` and `dehu_enabled`, which are not reported because they have defaults. For
  // csv_export, each of the two keys is left out in turn.
  const std::vector<Case> cases = {
      {"meta_set_dehu",
       {{"fingerprints", {fp64}}},
       "invalid args `enabled` for command `meta_set_dehu`: command meta_set_dehu missing required key enabled"},
      {"meta_set_dehu",
       {{"fingerprints", fp64}, {"enabled", true}},
       "invalid args `fingerprints` for command `meta_set_dehu`: invalid type: string, expected a sequence"},
      {"meta_set_client",
       {{"fingerprints", {fp64}}, {"client", nullptr}},
       "invalid args `client` for command `meta_set_client`: invalid type: null, expected a string"},
      {"store_set_active",
       {{"fingerprint", fp64}, {"active", "true"}},
       "invalid args `active` for command `store_set_active`: invalid type: string, expected a boolean"},
      {"store_set_active",
       {{"active", true}},
       "invalid args `fingerprint` for command `store_set_active`: command store_set_active missing required key "
       "fingerprint"},
      {"meta_save",
       {{"meta",
         {{"fingerprint", fp64},
          {"issued_by", ""},
          {"owner", ""},
          {"notes", ""},
          {"tags", json::Json::array()},
          {"updated_at", 0},
          {"updated_by", ""}}}},
       "invalid args `meta` for command `meta_save`: missing field `alias`"},
      {"meta_save",
       {{"meta", json::Json::array({fp64, "alias"})}},
       "invalid args `meta` for command `meta_save`: invalid length 2, expected struct CertMeta with 10 elements"},
      {"csv_export",
       {{"path", "/tmp/x.csv"}},
       "invalid args `fingerprints` for command `csv_export`: command csv_export missing required key fingerprints"},
      {"csv_export",
       {{"fingerprints", json::Json::array()}},
       "invalid args `path` for command `csv_export`: command csv_export missing required key path"},
      {"cert_pem",
       {{"fingerprint", 5}},
       "invalid args `fingerprint` for command `cert_pem`: invalid type: integer, expected a string"},
      {"settings_save",
       {{"settings", {{"warn_days", 60}, {"alert_days", 30}, {"critical_days", 15}}}},
       "invalid args `settings` for command `settings_save`: missing field `sync_folder`"},
      {"settings_save",
       {{"settings",
         {{"warn_days", 60.5},
          {"alert_days", 30},
          {"critical_days", 15},
          {"sync_folder", ""},
          {"notify_on_startup", true}}}},
       "invalid args `settings` for command `settings_save`: invalid type: floating point, expected i64"},
      {"cert_import_file",
       {{"path", "/x.p12"}, {"password", ""}},
       "invalid args `toVault` for command `cert_import_file`: command cert_import_file missing required key toVault"},
      {"cert_delete",
       {{"fingerprint", fp64}, {"fromSystem", true}, {"fromVault", false}, {"backupToVault", "no"}},
       "invalid args `backupToVault` for command `cert_delete`: invalid type: string, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd, c.args).error(), c.error) << c.cmd << " " << c.args.dump();
  EXPECT_EQ(db::cert_meta_select(*db_)->size(), 0u);
}

// The metadata may come as an array, its values taken by position, or as an object, where two
// fields may be left out.
TEST_F(Commands, MetaSaveTakesTheArrayFormAndTheDefaultsOfClientAndWatch) {
  // All ten values in field order. The fingerprint is in lower case and must come back in upper
  // case, the alias loses its outer spaces, and of the tags "a", "A" and " b" only "a" and "b"
  // remain: they are trimmed and compared without regard to case, the first spelling winning.
  const json::Json as_array = json::Json::array(
      {lower(std::string(64, 'B')), " Alias ", "", "", "", json::Json::array({"a", "A", " b"}), "", true, 1, "x"});
  const auto saved = run("meta_save", {{"meta", as_array}});
  ASSERT_TRUE(saved) << saved.error();
  const json::Json reply = json::Json::parse(*saved);
  EXPECT_EQ(reply["fingerprint"], std::string(64, 'B'));
  EXPECT_EQ(reply["alias"], "Alias");
  EXPECT_EQ(reply["tags"], json::Json::array({"a", "b"}));
  // The caller sent 1 as the time of change; the command puts its own stamp in its place.
  EXPECT_NE(reply["updated_at"], 1);

  const auto without = run("meta_save", {{"meta",
                                          {{"fingerprint", std::string(64, 'C')},
                                           {"alias", "x"},
                                           {"issued_by", ""},
                                           {"owner", ""},
                                           {"notes", ""},
                                           {"tags", json::Json::array()},
                                           {"updated_at", 0},
                                           {"updated_by", ""}}}});
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(json::Json::parse(*without)["client"], "");
  EXPECT_EQ(json::Json::parse(*without)["dehu_enabled"], false);
}

// Follows the registration through a read, a save that tries to clear it, a refused save and a
// save that tries to replace it. At each step the stored id and token must be those set at the
// start.
TEST_F(Commands, SettingsRepliesNeverCarryTheTokenAndThePageNeverReplacesTheRegistration) {
  // What the telemetry pass leaves: the token in the credential storage, the
  // installation id in the document.
  ASSERT_TRUE(db::settings_update(*db_, [](db::Settings& s) {
    s.telemetry_install_id = "inst-1234";
    s.telemetry_token = "token-secreto";
    return true;
  }));
  const auto got = run("settings_get", json::Json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(json::Json::parse(*got)["telemetry_token"], "");
  EXPECT_EQ(json::Json::parse(*got)["telemetry_install_id"], "inst-1234");

  json::Json page = json::Json::parse(*got);
  // The page sends an empty id and a token of its own, and leaves out backup_dir: the first two
  // are ignored, the missing folder becomes an empty text, and warn_days is taken as sent.
  page["telemetry_install_id"] = "";
  page["telemetry_token"] = "token-de-la-pagina";
  page["warn_days"] = 90;
  page.erase("backup_dir");
  const auto saved = run("settings_save", {{"settings", page}});
  ASSERT_TRUE(saved) << saved.error();
  // "token-" begins both the stored token and the one the page sent, so a single search rules out
  // either of them in the reply.
  EXPECT_EQ(saved->find("token-"), std::string::npos);
  const json::Json reply = json::Json::parse(*saved);
  EXPECT_EQ(reply["telemetry_install_id"], "inst-1234");
  EXPECT_EQ(reply["warn_days"], 90);
  EXPECT_EQ(reply["backup_dir"], "");
  EXPECT_EQ(credentials_->read(db::kTelemetryTokenTarget, db::kTelemetryTokenUser).value(), "token-secreto");
  EXPECT_EQ(db::settings_load(*db_)->telemetry_install_id, "inst-1234");

  page["telemetry_install_id"] = "otra-instalacion";
  // warn_days is 90 by now, so an alert of 90 is equal and not below it: the thresholds must fall
  // strictly. The whole save is refused, and the other id sent with it is not stored either.
  page["alert_days"] = 90;
  EXPECT_EQ(run("settings_save", {{"settings", page}}).error(),
            "ajustes no válidos: los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos");
  EXPECT_EQ(db::settings_load(*db_)->warn_days, 90);  // unchanged
  EXPECT_EQ(db::settings_load(*db_)->alert_days, 30);
  page["alert_days"] = 30;
  // Zero is the lowest value allowed: 90 > 30 > 0 passes. This save still carries the other
  // installation id, so it shows that an accepted save keeps the stored one too.
  page["critical_days"] = 0;
  ASSERT_TRUE(run("settings_save", {{"settings", page}}));
  EXPECT_EQ(db::settings_load(*db_)->telemetry_install_id, "inst-1234");
  EXPECT_EQ(db::settings_load(*db_)->telemetry_token, "token-secreto");
}

// The settings as the pages read them: the token is never in the reply, so
// the call never waits on the credential storage, nor fails with it.
TEST_F(Commands, SettingsGetNeverAsksTheCredentialStorage) {
  // The token is stored while the working credential store is still in place; with the refusing
  // one this step could not store it.
  ASSERT_TRUE(db::settings_update(*db_, [](db::Settings& s) {
    s.telemetry_install_id = "inst-1234";
    s.telemetry_token = "token-secreto";
    s.warn_days = 75;
    return true;
  }));
  // Refuses each operation and counts the calls. The count matters because a command could ask the
  // store, swallow the error and still reply correctly.
  struct Refusing final : platform::CredentialStore {
    int asked = 0;
    std::expected<std::optional<std::string>, platform::CredentialError> read(std::string_view,
                                                                              std::string_view) override {
      ++asked;
      return std::unexpected(platform::CredentialError{"no responde"});
    }
    std::expected<void, platform::CredentialError> write(std::string_view, std::string_view,
                                                         std::string_view) override {
      ++asked;
      return std::unexpected(platform::CredentialError{"no responde"});
    }
    std::expected<void, platform::CredentialError> remove(std::string_view, std::string_view) override {
      ++asked;
      return std::unexpected(platform::CredentialError{"no responde"});
    }
  };
  const auto refusing = std::make_shared<Refusing>();
  platform::set_credential_store(refusing);
  const auto got = run("settings_get", json::Json::object());
  // The credential store is shared by the whole process, so the working one is put back before the
  // first assertion, which could otherwise leave the test with the refusing one still set.
  platform::set_credential_store(credentials_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(refusing->asked, 0);
  const json::Json reply = json::Json::parse(*got);
  EXPECT_EQ(reply["telemetry_token"], "");
  EXPECT_EQ(reply["telemetry_install_id"], "inst-1234");
  EXPECT_EQ(reply["warn_days"], 75);
}

// Covers two rules of settings_save: the agency's certificate choice in the page's copy is
// ignored, and a folder with a NUL character refuses the whole save.
TEST_F(Commands, SettingsSaveRefusesNulFoldersAndNeverTakesTheAgencyCertificateChoice) {
  // Stored by an earlier version: kept, so that the page can still save.
  ASSERT_TRUE(db::settings_update(*db_, [](db::Settings& s) {
    // Neither the length nor the characters of a fingerprint, and with a space at the end. A save
    // must carry it over as it stands, neither refusing nor tidying it.
    s.dehu_gestoria_certs = {"AB-CD "};
    s.dehu_gestoria_updated_at = 1'700'000'000;
    return true;
  }));
  json::Json page = json::Json::parse(run("settings_get", json::Json::object()).value());
  page["warn_days"] = 61;
  ASSERT_TRUE(run("settings_save", {{"settings", page}}));
  EXPECT_EQ(db::settings_load(*db_)->warn_days, 61);

  // Whatever choice and stamp the page's copy carries, the choice stays: only
  // dehu_gestoria_set changes it.
  const json::Json choices[] = {json::Json::array({"AB-CD ", "../../x"}), json::Json::array({std::string(64, 'D')}),
                                json::Json::array()};
  for (const json::Json& choice : choices) {
    // One stamp older than the stored one, one equal and one far later, each with three choices,
    // the empty one included. A rule by which the newer stamp wins would pass the first and fail
    // the last.
    for (const std::int64_t at : {0LL, 1'700'000'000LL, 253'402'300'799LL}) {
      json::Json changed = page;
      changed["dehu_gestoria_certs"] = choice;
      changed["dehu_gestoria_updated_at"] = at;
      changed["warn_days"] = 62;
      ASSERT_TRUE(run("settings_save", {{"settings", changed}})) << choice.dump() << " " << at;
      const auto stored = db::settings_load(*db_).value();
      EXPECT_EQ(stored.dehu_gestoria_certs, std::vector<std::string>{"AB-CD "}) << choice.dump() << " " << at;
      EXPECT_EQ(stored.dehu_gestoria_updated_at, 1'700'000'000) << choice.dump() << " " << at;
      // The ordinary setting sent along is stored, so the choice was skipped on its own and the
      // save was not dropped as a whole.
      EXPECT_EQ(stored.warn_days, 62);
    }
  }
  // Puts warn_days back to 61, so that a 62 found after the refused saves below would show that
  // one of them had written.
  page["warn_days"] = 61;
  ASSERT_TRUE(run("settings_save", {{"settings", page}}));
  for (const char* key : {"sync_folder", "backup_dir", "dehu_docs_dir"}) {
    json::Json changed = page;
    // The length is given because a plain literal would end at the NUL: 12 characters before it,
    // the NUL itself and 5 after it make 18.
    changed[key] = std::string("/tmp/carpeta\0/otra", 18);
    changed["warn_days"] = 62;
    EXPECT_EQ(run("settings_save", {{"settings", changed}}).error(), kPathNulText) << key;
  }
  EXPECT_EQ(db::settings_load(*db_)->warn_days, 61);  // nothing written
}

// Calls the two walks directly, with certificates in the user store, in the machine store and in
// neither, and checks which store's answer comes back.
TEST_F(Commands, StoreSetActiveAndDeleteWalkTheStoresInOrder) {
  ASSERT_TRUE(user().store_import_pfx(test::certificate().p12, "secreto"));
  // The inactive mark is a file beside the certificate: setting it inactive creates the file,
  // setting it active removes it.
  const fs::path marker = store::user_store_folder() / (fp() + ".archived");

  ASSERT_TRUE(store_set_active_all(backends(), lower(fp()), false));
  EXPECT_TRUE(fs::exists(marker));
  ASSERT_TRUE(store_set_active_all(backends(), fp(), true));
  EXPECT_FALSE(fs::exists(marker));
  const std::string other = lower(std::string(64, 'D'));
  // Asked in lower case, but the text shows the fingerprint in upper case: the walk normalises it
  // before it looks.
  EXPECT_EQ(store_set_active_all(backends(), other, true).error().display(),
            "no se ha encontrado ningún certificado con huella " + std::string(64, 'D'));

  // Only in the local-machine store: its refusal, not the not-found text.
  const auto made = test::make_certificate("MAQUINA - 12345678Z");
  // Filled through a store object of the test's own, since the list from backends() refuses
  // changes to the machine folder.
  ASSERT_TRUE(machine_filler().store_import_pfx(made.p12, "secreto"));
  EXPECT_EQ(store_set_active_all(backends(), made.info.fingerprint, false).error().display(), store::kMsgMachineMark);
  EXPECT_FALSE(fs::exists(store::machine_store_folder() / (made.info.fingerprint + ".archived")));

  EXPECT_EQ(store_delete_all(backends(), made.info.fingerprint).error().display(), store::kMsgMachineDelete);
  // Unlike the marking above, deleting a fingerprint that is in no store gives the machine store's
  // refusal, not the not-found text. The not-found text appears only when the list holds no
  // machine store, as with `user_only` below.
  EXPECT_EQ(store_delete_all(backends(), other).error().display(), store::kMsgMachineDelete);
  store::StoreBackends user_only;
  user_only.push_back(std::make_unique<store::FolderCertStore>(store::user_store_folder(), false));
  EXPECT_EQ(store_delete_all(user_only, other).error().display(),
            "no se ha encontrado ningún certificado con huella " + std::string(64, 'D'));
  // The user store has this certificate, so the deletion succeeds although the machine store,
  // which refuses deletions, is in the same list.
  ASSERT_TRUE(store_delete_all(backends(), lower(fp())));
  EXPECT_FALSE(fs::exists(store::user_store_folder() / (fp() + ".der")));
}

// The read must turn down what is not a regular file before it reads from it, and tell a file of
// exactly the limit from one a byte longer.
TEST_F(Commands, CertFileReadTakesRegularFilesOnlyAndAtMostTheLimitPlusOne) {
  const fs::path fifo = home_.path() / "tuberia.p12";
  // A pipe with no writer: a plain blocking open for reading would wait for ever, so a wrong order
  // of checks shows up as a test that hangs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(cert_file_read(fifo).error(), "no se ha podido leer el fichero: Invalid argument");
  // A device that never ends and has no useful size, so it has to be refused by its type.
  EXPECT_EQ(cert_file_read("/dev/zero").error(), "no se ha podido leer el fichero: Invalid argument");
  EXPECT_EQ(cert_file_read(home_.path()).error(), "no se ha podido leer el fichero: Is a directory");
  EXPECT_EQ(cert_file_read(home_.path() / "no-existe.p12").error(),
            "no se ha podido leer el fichero: No such file or directory");

  const fs::path file = home_.path() / "grande.p12";
  // The limit itself is allowed and one byte more is not. The file is emptied before each resize,
  // so both sizes start from nothing.
  for (const std::size_t size : {kCertFileMaxBytes, kCertFileMaxBytes + 1}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc); }
    fs::resize_file(file, size);  // sparse: cheap to make, read as zeros
    const auto read = cert_file_read(file);
    if (size == kCertFileMaxBytes) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->size(), size);
    } else {
      EXPECT_EQ(read.error(), kFileTooLargeText);
    }
  }
  // The same edge with a limit passed in: ten bytes pass with a limit of 10 and are refused with
  // 9.
  test::write_file(file, "0123456789");
  EXPECT_EQ(cert_file_read(file, 10).value().size(), 10u);
  EXPECT_EQ(cert_file_read(file, 9).error(), kFileTooLargeText);
}

// Follows one certificate through import, a failed deletion, a full deletion and deletions when
// nothing is left. The steps build on each other: the count of history files holds only if the
// earlier writes happened exactly as listed.
TEST_F(Commands, ImportIntoTheVaultAndDeleteWithEveryStep) {
  const fs::path p12 = home_.path() / "c.p12";
  test::write_file(p12, std::string(util::as_text(test::certificate().p12)));
  // The store comes first and the vault second, so with the vault closed the call returns an error
  // although the certificate has already been installed.
  EXPECT_EQ(cert_import_file_blocking(*app_, backends(), p12.string(), "secreto", true).error(),
            kImportVaultClosedText);
  EXPECT_TRUE(fs::exists(store::user_store_folder() / (fp() + ".der")));  // installed all the same

  open_vault();
  // The certificate is in the store from the failed attempt; importing it again is no error, and
  // this time the call returns its fingerprint.
  EXPECT_EQ(cert_import_file_blocking(*app_, backends(), p12.string(), "secreto", true).value(), fp());
  const fs::path meta = vault::entry_path(office_.dir(), fp(), "meta");
  const fs::path bundle = vault::entry_path(office_.dir(), fp(), "p12");
  EXPECT_TRUE(fs::exists(meta) && fs::exists(bundle));

  // The store removal fails (only the machine store is asked to delete a
  // certificate that is not in the user's): the vault stays as it was.
  EXPECT_EQ(cert_delete_blocking(*app_, backends(), {std::string(64, 'E'), true, true, false}).error(),
            store::kMsgMachineDelete);
  EXPECT_TRUE(fs::exists(meta) && fs::exists(bundle));

  // Everything at once: copy, removal from the store, removal from the vault;
  // the history keeps both versions of both files.
  ASSERT_TRUE(cert_delete_blocking(*app_, backends(), {lower(fp()), true, true, true}));
  EXPECT_FALSE(fs::exists(store::user_store_folder() / (fp() + ".der")));
  EXPECT_FALSE(fs::exists(meta) || fs::exists(bundle));
  std::size_t history = 0;
  // Adds one for each regular file. The copy archived the import's meta and p12, the removal
  // archived the copy's: 2 + 2 = 4.
  for (const auto& e : fs::directory_iterator(vault::history_dir(office_.dir()))) history += e.is_regular_file();
  EXPECT_EQ(history, 4u);  // the import's and the copy's files, archived before each replacement

  // Now the certificate is nowhere: a copy cannot be made; with no copy asked
  // the vault removal of a missing entry is no error.
  EXPECT_EQ(cert_delete_blocking(*app_, backends(), {fp(), true, false, true}).error(), kBackupNotHereText);
  // The copy is asked for here too, but without a removal from the system that flag has no effect:
  // the certificate is as absent as in the line before, and this call succeeds.
  EXPECT_TRUE(cert_delete_blocking(*app_, backends(), {fp(), false, true, true}));
  // A text that is no fingerprint counts as an entry that is not there, so removing it from the
  // vault succeeds.
  EXPECT_TRUE(cert_delete_blocking(*app_, backends(), {"../../x", false, true, false}));
  // With the vault closed, the text depends on what needed it: a removal from the vault gives the
  // general one, a copy before a store removal gives its own.
  vault_->open.reset();
  EXPECT_EQ(cert_delete_blocking(*app_, backends(), {fp(), false, true, false}).error(), "la bóveda no está abierta");
  EXPECT_EQ(cert_delete_blocking(*app_, backends(), {fp(), true, false, true}).error(), kBackupVaultClosedText);
  EXPECT_TRUE(cert_delete_blocking(*app_, backends(), {fp(), false, false, true}));  // nothing to do
}

}  // namespace
}  // namespace vq::commands
