// The vault, transfer-file, backup and client commands through the
// dispatcher: argument and state keys, reply forms, and the bodies that
// derive a key replying from the blocking pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "command_call.hpp"
#include "commands/dispatch.hpp"
#include "db/settings.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault/transfer.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using commands::Json;

namespace {

// The app handle holds the same VaultState object as the fixture, so a test can look at what a
// command opened, hold its mutex, or put an open vault into it without going through vault_unlock.
class VaultDispatch : public test::VaultDbTest {
 protected:
  void SetUp() override {
    VaultDbTest::SetUp();
    app->manage(database);
    app->manage(vault_state);
  }

  // Calls as the program serves calls and waits for the one reply.
  test::CommandReply call(const std::string& name, Json args = Json::object()) {
    return test::call_command(app, name, std::move(args));
  }
  // Only builds the path and creates nothing, which lets a test check that a refused command left
  // no folder behind.
  std::string folder(const std::string& name = "share") const { return (dir / name).string(); }

  std::shared_ptr<util::AppHandle> app = std::make_shared<util::AppHandle>();
  std::shared_ptr<vault::VaultState> vault_state = std::make_shared<vault::VaultState>();
};

// The kind decides where a body runs: when dispatched, an Inline one answers on the calling
// thread, as vault_lock does in the next test, while an Async one becomes a task. Moving a command
// from one kind to the other has to be matched here.
TEST(VaultCommandTable, NamesAndKinds) {
  using commands::CommandKind;
  const std::vector<std::pair<std::string, CommandKind>> expected = {
      {"vault_lock", CommandKind::Inline},         {"vault_forget_password", CommandKind::Inline},
      {"vault_status", CommandKind::Async},        {"vault_probe", CommandKind::Inline},
      {"vault_create", CommandKind::Async},        {"vault_unlock", CommandKind::Async},
      {"vault_entries", CommandKind::Inline},      {"vault_upload", CommandKind::Inline},
      {"vault_install", CommandKind::Inline},      {"certvault_export", CommandKind::Async},
      {"certvault_import", CommandKind::Async},    {"backup_if_due", CommandKind::Inline},
      {"backup_now", CommandKind::Inline},         {"vault_history", CommandKind::Inline},
      {"dehu_clients_list", CommandKind::Inline},  {"dehu_client_save", CommandKind::Inline},
      {"dehu_client_delete", CommandKind::Inline}, {"dehu_gestoria_set", CommandKind::Inline},
  };
  for (const auto& [name, kind] : expected) {
    const auto* entry = commands::find_command(name);
    // Stops the test at a missing name, since the next line goes through the pointer.
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->kind, kind) << name;
  }
}

TEST_F(VaultDispatch, CreateRepliesTheStatusFromTheBlockingPool) {
  auto created = call("vault_create", {{"folder", folder()}, {"password", "contraseña"}, {"remember", false}});
  ASSERT_TRUE(created.value) << created.value.error();
  EXPECT_NE(created.thread, std::this_thread::get_id());
  ASSERT_TRUE(vault_state->open);
  const std::string org = vault_state->open->org_id();
  // Compared as text, so the order of the keys counts too. The org_id is taken from the vault that
  // was just opened, and the folder is pasted in as it is, which relies on a path with nothing for
  // JSON to escape. Create and unlock replies carry remember_failure; the lock, status and probe
  // replies below do not.
  EXPECT_EQ(*created.value, R"({"folder":")" + folder() + R"(","exists":true,"unlocked":true,"org_id":")" + org +
                                R"(","remembered":false,"remember_failure":null})");

  // The same texts as the inline bodies.
  auto again = call("vault_create", {{"folder", folder()}, {"password", "contraseña"}, {"remember", false}});
  EXPECT_EQ(again.value.error(), "ya existe una bóveda en esa carpeta");
  // Dispatched directly instead of through the fixture's call, because the thread check below is
  // about an Inline body run by dispatch itself. The locked vault still reports its folder and
  // org_id; only `unlocked` changes.
  auto locked = test::call_command(app, "vault_lock", Json::object(), test::Via::Dispatch);
  EXPECT_EQ(*locked.value, R"({"folder":")" + folder() + R"(","exists":true,"unlocked":false,"org_id":")" + org +
                               R"(","remembered":false})");
  EXPECT_EQ(locked.thread, std::this_thread::get_id());  // inline: answered before dispatch returned
  // Asks to remember a wrong password. The status that follows must equal the reply of the lock,
  // which shows that the refused unlock neither opened the vault nor remembered anything.
  auto wrong = call("vault_unlock", {{"folder", folder()}, {"password", "otra"}, {"remember", true}});
  EXPECT_EQ(wrong.value.error(), "la contraseña de la organización no es correcta");
  auto status = call("vault_status");
  ASSERT_TRUE(status.value);
  EXPECT_EQ(*status.value, *locked.value);
  auto opened = call("vault_unlock", {{"folder", folder()}, {"password", "contraseña"}, {"remember", false}});
  ASSERT_TRUE(opened.value) << opened.value.error();
  // Unlocking gives back the reply of the creation byte for byte, so the org_id survives a lock
  // and an unlock.
  EXPECT_EQ(*opened.value, *created.value);
  // The vault of the other folder is open at this point, yet `unlocked` is false: the probe
  // answers for the folder it was given. An empty folder is an ordinary reply with a null org_id,
  // not an error.
  auto probe = call("vault_probe", {{"folder", ""}});
  EXPECT_EQ(*probe.value, R"({"folder":"","exists":false,"unlocked":false,"org_id":null,"remembered":false})");
}

// A pass over a large or hostile folder holds the vault for as long as it
// reads; the status beside it does not wait for it.
TEST_F(VaultDispatch, TheStatusAnswersWhileAPassHoldsTheVault) {
  auto created = call("vault_create", {{"folder", folder()}, {"password", "contraseña"}, {"remember", false}});
  ASSERT_TRUE(created.value) << created.value.error();
  // Taken on the test's own thread while the status is served on another. A status that needed
  // this mutex could not reply within its five seconds, as nothing releases it until the call has
  // returned.
  std::unique_lock pass(vault_state->mutex);
  auto status = test::call_command(app, "vault_status", Json::object(), test::Via::Serve, std::chrono::seconds(5));
  // Released before the assertions, so that a status call that did wait for the mutex can still
  // finish.
  pass.unlock();
  ASSERT_TRUE(status.value) << status.value.error();
  EXPECT_EQ(*status.value, R"({"folder":")" + folder() + R"(","exists":true,"unlocked":true,"org_id":")" +
                               vault_state->open->org_id() + R"(","remembered":false})");
}

TEST_F(VaultDispatch, ArgumentsAreCheckedBeforeAnythingRuns) {
  auto missing = call("vault_create", {{"folder", folder()}, {"password", "contraseña"}});
  EXPECT_EQ(missing.value.error(),
            "invalid args `remember` for command `vault_create`: command vault_create missing required key remember");
  EXPECT_NE(missing.thread, std::this_thread::get_id());  // an Async body runs as a task, refusals too
  // The folder and password were valid, so a body that had started before the check could have
  // created the folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "share"));
  EXPECT_EQ(call("vault_unlock", {{"folder", 1}, {"password", "x"}, {"remember", true}}).value.error(),
            "invalid args `folder` for command `vault_unlock`: invalid type: integer, expected a string");
  // No vault is open in this test, and still the reply is about the argument: its type is checked
  // before the body looks at the vault. The key may be left out or null, as the transfer test
  // does, but a value of another type is refused.
  EXPECT_EQ(call("certvault_export", {{"path", "/x"}, {"fingerprints", "A"}, {"password", "x"}}).value.error(),
            "invalid args `fingerprints` for command `certvault_export`: invalid type: string, expected a "
            "sequence");
  EXPECT_EQ(call("vault_history").value.error(),
            "invalid args `fingerprint` for command `vault_history`: command vault_history missing required key "
            "fingerprint");
  // `enabled` is missing as well, but only `entidad` is reported: the reply names one bad
  // argument, not a list of them.
  EXPECT_EQ(call("dehu_client_save", {{"nif", "B12345678"}, {"nombre", "Zeta"}, {"entidad", "no"}}).value.error(),
            "invalid args `entidad` for command `dehu_client_save`: invalid type: string, expected a boolean");

  // A state that was never registered is named by its key.
  auto bare = std::make_shared<util::AppHandle>();
  // This command also takes the vault state, as the last test shows. With neither state registered
  // it names `db`, so the database is looked up first.
  EXPECT_EQ(test::call_command(bare, "dehu_client_delete", Json{{"nif", "x"}}).value.error(),
            "state not managed for field `db` on command `dehu_client_delete`. You must call `.manage()` before "
            "using this command");
}

TEST_F(VaultDispatch, TransferFilesAndHistory) {
  auto open = test::write_test_vault(dir / "share", "contraseña");
  vault::VaultEntry e;
  e.fingerprint = std::string(64, 'A');
  e.meta.fingerprint = e.fingerprint;
  ASSERT_TRUE(vault::write_meta_entry(test::writable(open), e));
  // The same entry is written twice on purpose: the second write leaves one earlier version
  // behind, which is the single record vault_history returns below.
  ASSERT_TRUE(vault::write_meta_entry(test::writable(open), e));
  const std::string out = (dir / "salida.certvault").string();

  // The vault is closed here too, but the short password is what gets reported, so its length is
  // checked first. "corta" has five characters; "suficiente", with ten, gets past that check and
  // meets the closed vault.
  EXPECT_EQ(call("certvault_export", {{"path", out}, {"password", "corta"}}).value.error(),
            "la contraseña del fichero debe tener al menos 8 caracteres");
  EXPECT_EQ(call("certvault_export", {{"path", out}, {"password", "suficiente"}}).value.error(),
            "la bóveda no está abierta");
  EXPECT_EQ(call("vault_history", {{"fingerprint", e.fingerprint}}).value.error(), "la bóveda no está abierta");
  // `open` is moved from here and must not be used after this line; later calls reach the vault
  // through the state.
  vault_state->open = std::make_shared<vault::OpenVault>(std::move(open));

  // A null fingerprints key does not narrow the export: the reply is the number of entries
  // written, here the only one there is.
  auto exported = call("certvault_export", {{"path", out}, {"fingerprints", nullptr}, {"password", "suficiente"}});
  EXPECT_EQ(*exported.value, "1");
  EXPECT_NE(exported.thread, std::this_thread::get_id());
  // The file goes back into the vault it came from, so its one entry brings nothing newer and
  // counts as skipped.
  auto imported = call("certvault_import", {{"path", out}, {"password", "suficiente"}});
  EXPECT_EQ(*imported.value, R"({"added":0,"updated":0,"skipped":1})");
  // The minimum length holds for exporting only: "otra" has four characters and is answered as a
  // wrong password, with the same text a vault gives.
  EXPECT_EQ(call("certvault_import", {{"path", out}, {"password", "otra"}}).value.error(),
            "la contraseña de la organización no es correcta");

  // The entry is stored under capital letters and asked for in small ones, so the command has to
  // bring the fingerprint to one case before it looks.
  auto history = call("vault_history", {{"fingerprint", std::string(64, 'a')}});
  ASSERT_TRUE(history.value);
  EXPECT_EQ(json::parse_strict(*history.value).value().size(), 1u);
  // Text that is not a fingerprint gets an empty list, not an error.
  EXPECT_EQ(*call("vault_history", {{"fingerprint", "../certs"}}).value, "[]");
  EXPECT_EQ(*call("vault_entries").value, "[" + vault::vault_entry_json(e) + "]");
}

// An import takes the vault lock for one record at a time: a list, the
// vault's status and the synchronise button asked for in the middle of it
// answer before it goes on, and see the records written so far, each whole.
TEST_F(VaultDispatch, ListsStatusAndTheButtonAnswerInTheMiddleOfAnImport) {
  constexpr int kRecords = 6;
  // Must stay below kRecords, so that records are still to come when the commands are asked. With
  // 3 of 6, a reply that shows 3 was made in the middle and one that shows 6 came too late.
  constexpr std::uint64_t kAskedAfter = 3;
  auto source = test::write_test_vault(dir / "origen", "contraseña");
  for (int i = 0; i < kRecords; ++i) {
    vault::VaultEntry e;
    // 32 random bytes give 64 hex digits, the length the file name check in the step below counts
    // on.
    e.fingerprint = util::hex_upper(util::random_bytes(32));
    e.snapshot = test::persona_snapshot("TITULAR " + std::to_string(i), "2031-01-01T00:00:00Z", 1'924'992'000 + i);
    e.meta.fingerprint = e.fingerprint;
    e.meta.updated_at = 100;
    e.meta.updated_by = "ana@pc1";
    ASSERT_TRUE(vault::write_meta_entry(test::writable(source), e));
    ASSERT_TRUE(vault::write_bundle_entry(test::writable(source), e.fingerprint,
                                          {util::base64_encode(util::random_bytes(300)), "p"}));
  }
  const vault::Kdf kdf = test::cheap_kdf();
  const std::string file = (dir / "entrada.certvault").string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the import opens it. The same kdf goes to the key derivation and to the export,
  // because the import is given only the path and the password.
  std::ofstream(file, std::ios::binary) << vault::export_certvault(
                                               source, std::nullopt,
                                               vault::derive_vault_key(kdf, "clave del fichero").value(), kdf)
                                               .value();
  // A second vault without entries, so that all six records count as added.
  vault_state->open = std::make_shared<vault::OpenVault>(test::write_test_vault(dir / "share", "contraseña"));
  const std::filesystem::path certs = dir / "share" / "velmoranquist" / "certs";

  // These four are filled in by the step while the import runs and read only after `call` has
  // returned with the import's reply.
  std::vector<test::PendingCommand> asked;
  bool answered_before_it_went_on = false;
  std::size_t entries_then = 0;
  std::size_t whole_then = 0;
  vault::set_import_step_for_tests([&](std::uint64_t done) {
    if (done != kAskedAfter) return;
    // Started without waiting, so the three are pending together and one that is stuck does not
    // keep the others from being asked.
    for (const char* name : {"certificates_list", "vault_status", "sync_now"})
      asked.push_back(test::start_command(app, name));
    // Bounded: while the import holds the vault they cannot answer, and it
    // goes on only when this returns.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto all_ready = [&] { return std::ranges::all_of(asked, [](const auto& c) { return c.ready(); }); };
    while (!all_ready() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked again because the loop also ends when the time is up.
    answered_before_it_went_on = all_ready();
    for (const auto& f : std::filesystem::directory_iterator(certs)) {
      const std::string name = f.path().filename().string();
      if (!name.ends_with(".meta.enc")) continue;
      ++entries_then;
      // The first 64 characters of the name are the fingerprint, so <fingerprint>.meta.enc is
      // matched with <fingerprint>.p12.enc. A record counts as whole when both files are there.
      if (std::filesystem::exists(certs / (name.substr(0, 64) + ".p12.enc"))) ++whole_then;
    }
  });
  auto imported = call("certvault_import", {{"path", file}, {"password", "clave del fichero"}});
  // Taken out before the first assertion, which may leave the test early: the step refers to local
  // variables that would be gone by the next import.
  vault::set_import_step_for_tests(nullptr);
  ASSERT_TRUE(imported.value) << imported.value.error();
  EXPECT_EQ(*imported.value, R"({"added":6,"updated":0,"skipped":0})");

  EXPECT_TRUE(answered_before_it_went_on);
  // Counted on disk during the step: three entries, each with its bundle, so no fourth record had
  // been started and none was half written.
  EXPECT_EQ(entries_then, kAskedAfter);
  EXPECT_EQ(whole_then, kAskedAfter);
  // If the step was never reached with a count of 3, the vector is empty and the indexing below
  // would go out of range.
  ASSERT_EQ(asked.size(), 3u);
  const auto list = asked[0].wait();
  ASSERT_TRUE(list.value) << list.value.error();
  // The import is finished by now and the vault holds six, but this reply was made during the step
  // and must show three.
  EXPECT_EQ(json::parse_strict(*list.value).value()["certificates"].size(), kAskedAfter);
  const auto status = asked[1].wait();
  EXPECT_TRUE(status.value) << status.value.error();
  const auto pass = asked[2].wait();
  ASSERT_TRUE(pass.value) << pass.value.error();
  EXPECT_EQ(json::parse_strict(*pass.value).value()["available"], kAskedAfter);
}

TEST_F(VaultDispatch, BackupsAndTheAgencyChoiceReplies) {
  // No backup folder has been chosen. The automatic command takes that as nothing to do and
  // replies null, while the one the user asks for explains what is missing.
  EXPECT_EQ(*call("backup_if_due").value, "null");
  EXPECT_EQ(call("backup_now").value.error(), "elige primero la carpeta de copias de seguridad en Ajustes");

  // The token stays in the credential storage and never in a reply.
  auto s = settings();
  s.telemetry_token = "secreto-del-servicio";
  store(s);
  auto set = call("dehu_gestoria_set", {{"fingerprints", Json::array({std::string(64, 'a')})}});
  ASSERT_TRUE(set.value) << set.value.error();
  const Json reply = json::parse_strict(*set.value).value();
  // The key is present but blank in the reply, while the stored token is unchanged at the end:
  // blanking it for the page must not reach what is saved.
  EXPECT_EQ(reply["telemetry_token"], "");
  // Sent in small letters and kept in capitals, the form the entries' fingerprints have.
  EXPECT_EQ(reply["dehu_gestoria_certs"], Json::array({std::string(64, 'A')}));
  // Counts the keys, so a setting left out of the reply, or one added to it alone, is noticed.
  EXPECT_EQ(reply.size(), db::kSettingsKeys.size());
  EXPECT_EQ(settings().telemetry_token, "secreto-del-servicio");

  EXPECT_EQ(*call("dehu_clients_list").value, "[]");
  EXPECT_EQ(
      call("dehu_client_save", {{"nif", "1"}, {"nombre", "x"}, {"entidad", false}, {"enabled", true}}).value.error(),
      "El NIF no parece válido: deben ser 9 caracteres, como 12345678Z o B12345678.");
  // Deleting a client that does not exist is no error; the reply is the list that remains, here
  // empty.
  EXPECT_EQ(*call("dehu_client_delete", {{"nif", "B12345678"}}).value, "[]");
}

TEST_F(VaultDispatch, EveryCommandNamesTheVaultStateAlike) {
  // Only the database is registered: each command that takes the vault state
  // names it by the same key.
  auto only_db = std::make_shared<util::AppHandle>();
  // With both states absent, a command that needs the database as well could name `db` first, as
  // dehu_client_delete does above.
  only_db->manage(database);
  // One object for the whole list, so each command also gets keys it does not take. vault_create
  // finds neither `folder` nor `password` in it and must still report the state, so there the
  // state is looked up before those arguments.
  const Json args = {{"force", false}, {"kind", "k"}, {"message", "m"}, {"context", ""}, {"userNote", ""}};
  for (const char* name : {"certificates_list",
                           "sync_now",
                           "csv_export",
                           "dehu_archive",
                           "dehu_comparecer",
                           "dehu_realizadas",
                           "dehu_download",
                           "dehu_realizadas_auto",
                           "telemetry_sync",
                           "telemetry_report",
                           "telemetry_save_profile",
                           "vault_status",
                           "vault_probe",
                           "vault_create",
                           "vault_unlock",
                           "vault_lock",
                           "vault_forget_password",
                           "vault_entries",
                           "vault_upload",
                           "vault_install",
                           "certvault_export",
                           "certvault_import",
                           "backup_if_due",
                           "backup_now",
                           "vault_history",
                           "dehu_client_save",
                           "dehu_client_delete",
                           "dehu_gestoria_set"}) {
    EXPECT_EQ(test::call_command(only_db, name, args).value.error(),
              "state not managed for field `vault_state` on command `" + std::string(name) +
                  "`. You must call `.manage()` before using this command")
        << name;
  }
}

}  // namespace
