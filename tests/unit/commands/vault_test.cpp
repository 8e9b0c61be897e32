/*
 * Drives the vault commands through whole sessions: creating, unlocking, asking the status,
 * locking and forgetting the password. They share a state whose `open` pointer holds the unlocked
 * vault, the settings in the database, which record the folder, and the credential store, which
 * may hold the password. Clearing the state acts as a restart: the open vault goes while the
 * settings and the password stay, so the next status call shows what can be recovered from them.
 * Status looks at the recorded folder, so tests that expect one create or unlock a vault first,
 * while a probe takes its folder as an argument. Failures of the credential store come from a fake
 * put in its place.
 */
#include "commands/vault.hpp"

#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "platform/credentials.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;
using namespace vq::commands;

namespace {

// A credential storage whose operations fail on request and whose reads
// return a given secret.
class FakeStore : public platform::CredentialStore {
 public:
  // `fail_write` and `no_service` both make a write fail, but only `no_service` also shows in
  // `unavailable()`. That difference lets a command tell a refused write from a desktop with no
  // service at all.
  bool fail_read = false, fail_write = false, fail_remove = false, no_service = false;
  // Returned by every read whatever the names asked for. Writes and removals leave it alone, so a
  // password written here cannot be read back.
  std::optional<std::string> secret;

  std::expected<std::optional<std::string>, platform::CredentialError> read(std::string_view,
                                                                            std::string_view) override {
    if (fail_read) return std::unexpected(error());
    return secret;
  }
  std::expected<void, platform::CredentialError> write(std::string_view, std::string_view, std::string_view) override {
    if (fail_write || no_service) return std::unexpected(error());
    return {};
  }
  std::optional<platform::CredentialError> unavailable() override {
    if (no_service) return platform::CredentialError{"Couldn't access platform secure storage: nadie responde"};
    return std::nullopt;
  }
  std::expected<void, platform::CredentialError> remove(std::string_view, std::string_view) override {
    if (fail_remove) return std::unexpected(error());
    return {};
  }

 private:
  static platform::CredentialError error() { return {"Platform secure storage failure: sin servicio"}; }
};

class SessionTest : public test::VaultDbTest {
 protected:
  std::string folder(const std::string& name = "share") const { return (dir / name).string(); }
  // Spells the target name out instead of calling `vault_credential_target`, so a change of that
  // name, which would orphan passwords already stored, fails here. It reads the fixture's own
  // store, not a fake put in later. A failed read gives nullopt like an absent password, but also
  // marks the test as failed.
  std::optional<std::string> remembered(const std::string& org_id) {
    auto r = credentials->read(org_id + ".es.marlowquendisvar.velmoranquist.vault", org_id);
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Writes the vault straight to the folder without `vault_create`, so the state, the settings and
  // the credential store stay untouched until the test unlocks it.
  std::string cheap_vault(const std::string& name, const std::string& password) {
    return test::write_test_vault(dir / name, password).org_id();
  }
};

TEST_F(SessionTest, CreateCountsCharactersAndOpensTheVault) {
  // Seven characters but 14 bytes in UTF-8, where each ñ takes two. Counting bytes would let this
  // through; the eight ñ below are the shortest password accepted.
  auto short_pw = vault_create(*database, state, folder(), "ñññññññ", true);
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error(), "la contraseña de la organización debe tener al menos 8 caracteres");
  // The length is checked before anything is made on disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "share"));

  auto created = vault_create(*database, state, folder(), "ññññññññ", true);
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->org_id);
  // The values are, in order: folder, exists, unlocked, organization id, remembered.
  EXPECT_EQ(*created, (VaultStatus{folder(), true, true, created->org_id, true}));
  EXPECT_EQ(settings().sync_folder, folder());
  EXPECT_EQ(remembered(*created->org_id), "ññññññññ");
  ASSERT_TRUE(state.open);
  EXPECT_EQ(state.open->org_id(), *created->org_id);

  auto reply = vault_status_json(created);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write_compact(*reply), R"({"folder":")" + folder() + R"(","exists":true,"unlocked":true,"org_id":")" +
                                             *created->org_id + R"(","remembered":true})");

  auto again = vault_create(*database, state, folder(), "otra contraseña", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "ya existe una bóveda en esa carpeta");
  // The first password still opens the vault after the refused second creation, so the existing
  // vault was not overwritten.
  vault_state_clear(state);
  EXPECT_TRUE(vault_unlock(*database, state, folder(), "ññññññññ", false));
}

TEST_F(SessionTest, UnlockRememberAndStatusReopensByItself) {
  const std::string org = cheap_vault("share", "password1");
  // Asked to remember, but the password is wrong: it must not be stored, or later status calls
  // would keep trying it.
  auto wrong = vault_unlock(*database, state, folder(), "password2", true);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "la contraseña de la organización no es correcta");
  EXPECT_FALSE(state.open);
  EXPECT_FALSE(remembered(org));

  auto opened = vault_unlock(*database, state, folder(), "password1", true);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (VaultStatus{folder(), true, true, org, true}));

  // A restart: nothing open; the status reopens with the remembered password.
  vault_state_clear(state);
  // The probe only looks: it reports a remembered password without opening the vault. The status
  // call below is the one that uses it.
  EXPECT_EQ(vault_probe(state, folder()), (VaultStatus{folder(), true, false, org, true}));
  const auto before = settings();
  auto status = vault_status(*database, state);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (VaultStatus{folder(), true, true, org, true}));
  // Reopening by itself is not a change of settings, so nothing in them may move.
  EXPECT_EQ(settings(), before);

  // Already open: the same vault stays, nothing is derived again.
  const auto held = state.open;
  ASSERT_TRUE(vault_status(*database, state));
  EXPECT_EQ(state.open, held);

  // Unlocking without remember keeps the remembered password.
  vault_state_clear(state);
  auto again = vault_unlock(*database, state, folder(), "password1", false);
  ASSERT_TRUE(again);
  // The reply tells what the credential store holds, not what this call asked for.
  EXPECT_TRUE(again->remembered);
}

TEST_F(SessionTest, StatusWithAStaleRememberedPasswordStaysLockedWithoutError) {
  const std::string org = cheap_vault("share", "password1");
  // Done only to record the folder in the settings, where the status call will look for it.
  ASSERT_TRUE(vault_unlock(*database, state, folder(), "password1", false));
  vault_state_clear(state);
  ASSERT_TRUE(credentials->write(vault_credential_target(org), org, "changed since"));
  auto status = vault_status(*database, state);
  ASSERT_TRUE(status);
  // Locked and remembered at once: remembered means that a password is stored, not that it opens
  // the vault.
  EXPECT_EQ(*status, (VaultStatus{folder(), true, false, org, true}));
  EXPECT_EQ(remembered(org), "changed since");
}

TEST_F(SessionTest, OpeningAnotherFolderReplacesTheOpenVault) {
  const std::string a = cheap_vault("a", "password1"), b = cheap_vault("b", "password2");
  ASSERT_TRUE(vault_unlock(*database, state, folder("a"), "password1", false));
  // A weak pointer watches the vault without keeping it alive, so it expires only if the commands
  // have let go of every reference.
  std::weak_ptr<OpenVault> first = state.open;
  ASSERT_TRUE(vault_unlock(*database, state, folder("b"), "password2", false));
  EXPECT_TRUE(first.expired());  // dropped: its key wiped by the destructor
  // Some vault is open, but not the one in this folder, so `a` counts as locked.
  EXPECT_EQ(vault_probe(state, folder("a")), (VaultStatus{folder("a"), true, false, a, false}));
  auto status = vault_status(*database, state);
  ASSERT_TRUE(status);
  // Status follows the folder in the settings, which the second unlock changed to `b`.
  EXPECT_EQ(*status, (VaultStatus{folder("b"), true, true, b, false}));
  // The same folder written another way is the same vault.
  EXPECT_TRUE(vault_probe(state, folder("b") + "/").unlocked);
  EXPECT_TRUE(vault_probe(state, (dir / "." / "b").string()).unlocked);
}

TEST_F(SessionTest, LockAndForget) {
  const std::string org = cheap_vault("share", "password1");
  ASSERT_TRUE(vault_unlock(*database, state, folder(), "password1", true));
  std::weak_ptr<OpenVault> held = state.open;
  auto locked = vault_lock(*database, state);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(held.expired());
  // Locking drops the open vault but leaves the remembered password, so the next status call opens
  // it again.
  EXPECT_EQ(*locked, (VaultStatus{folder(), true, false, org, true}));

  // Relies on that reopening, so that forgetting starts from an open vault and has one to close.
  ASSERT_TRUE(vault_status(*database, state)->unlocked);
  auto forgot = vault_forget_password(*database, state);
  ASSERT_TRUE(forgot);
  EXPECT_EQ(*forgot, (VaultStatus{folder(), true, false, org, false}));
  EXPECT_FALSE(state.open);
  EXPECT_FALSE(remembered(org));
  // Never remembered: still fine.
  EXPECT_TRUE(vault_forget_password(*database, state));
  // An id with no stored password: having nothing to remove is a success.
  EXPECT_TRUE(vault_password_forget("0123"));
}

TEST_F(SessionTest, CredentialFailures) {
  const std::string org = cheap_vault("share", "password1");
  ASSERT_TRUE(vault_unlock(*database, state, folder(), "password1", false));
  auto fake = std::make_shared<FakeStore>();
  // From here on the commands talk to the fake; the fixture's store is put back near the end for
  // the length limit.
  platform::set_credential_store(fake);
  // Forgetting fails: the vault stays open.
  fake->fail_remove = true;
  auto forgot = vault_forget_password(*database, state);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(forgot.error(), "gestor de credenciales del sistema: Platform secure storage failure: sin servicio");
  EXPECT_TRUE(state.open);
  fake->fail_remove = false;
  // Remembering fails: the folder is recorded and the vault opened all the
  // same; the reply says why the password was not remembered.
  vault_state_clear(state);
  // The first unlock already recorded the folder. Emptying it makes the later check prove that
  // this unlock records it even though remembering fails.
  auto s = settings();
  s.sync_folder = "";
  store(s);
  fake->fail_write = true;
  auto r = vault_unlock(*database, state, folder(), "password1", true);
  ASSERT_TRUE(r) << r.error();
  // The comparison leaves `remember_failure` out, which is why it is checked separately below.
  EXPECT_EQ(*r, (VaultStatus{folder(), true, true, org, false}));
  EXPECT_EQ(r->remember_failure,
            "No se ha recordado la contraseña en este equipo: el gestor de credenciales del sistema no la ha guardado "
            "(se canceló su ventana o dio un error). La bóveda está abierta; la próxima vez habrá que escribir la "
            "contraseña. Detalle: Platform secure storage failure: sin servicio");
  EXPECT_TRUE(state.open);
  EXPECT_EQ(settings().sync_folder, folder());
  // Nothing answers for the store on this desktop: said so.
  fake->no_service = true;
  vault_state_clear(state);
  auto created = vault_create(*database, state, folder("nueva"), "password3", true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->unlocked);
  EXPECT_FALSE(created->remembered);
  // The service is missing altogether, so the text says that and carries no detail from the store,
  // unlike the failed write above.
  EXPECT_EQ(created->remember_failure,
            "No se ha recordado la contraseña en este equipo: este escritorio no tiene un gestor de credenciales "
            "(Secret Service) que pueda guardarla. La bóveda está abierta; la próxima vez habrá que escribir la "
            "contraseña.");
  // This reply has the fields of the status plus the reason, which comes last.
  EXPECT_EQ(json::write_compact(*vault_opened_json(created)),
            R"({"folder":")" + folder("nueva") + R"(","exists":true,"unlocked":true,"org_id":")" + *created->org_id +
                R"(","remembered":false,"remember_failure":")" + *created->remember_failure + R"("})");
  // Not asked to remember: nothing fails.
  vault_state_clear(state);
  // The service is still down at this point. Without a request to remember, there is no failure to
  // report.
  auto plain = vault_unlock(*database, state, folder(), "password1", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->remember_failure, std::nullopt);
  fake->no_service = false;
  vault_state_clear(state);
  // A status that cannot read the storage counts as not remembered.
  fake->fail_read = true;
  // The probe turns a failed read into not remembered, while `vault_password_recall` hands the
  // same failure to its caller as a credential error.
  EXPECT_EQ(vault_probe(state, folder()), (VaultStatus{folder(), true, false, org, false}));
  auto recall = vault_password_recall(org);
  ASSERT_FALSE(recall);
  EXPECT_EQ(recall.error().kind, VaultError::Kind::Credential);
  fake->fail_read = false;
  // The bytes FF and FE never occur in UTF-8, so the read succeeds and it is the text that cannot
  // be used.
  fake->secret = "\xff\xfe";
  EXPECT_EQ(vault_password_recall(org).error().display(),
            "gestor de credenciales del sistema: Data is not UTF-8 encoded");
  EXPECT_EQ(vault_probe(state, folder()).remembered, false);
  // The storage's own limit reaches the user with the credential prefix.
  platform::set_credential_store(credentials);
  // One character over the limit of 1280: each 'a' is a single UTF-16 unit.
  auto too_long = vault_password_remember(org, std::string(1281, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().display(),
            "gestor de credenciales del sistema: Attribute 'password encoded as UTF-16' is "
            "longer than platform limit of 1280 chars");
}

TEST_F(SessionTest, SettingsThatCannotBeStoredLeaveTheVaultClosed) {
  cheap_vault("share", "password1");
  // A readable document whose thresholds do not decrease: storing it is refused.
  auto r = database->with([](db::Connection& c) {
    // Written with SQL because storing it through the settings is refused. The alert threshold of
    // 20 is above the warning one of 10.
    return c.execute("INSERT INTO settings (key, value) VALUES ('settings', ?1)",
                     {std::string_view(R"({"warn_days":10,"alert_days":20,"critical_days":1,"sync_folder":"",)"
                                       R"("notify_on_startup":true})")});
  });
  ASSERT_TRUE(r) << r.error().display();
  // The password is right, so the refusal can only come from recording the folder in these
  // settings. A vault left open here would be one whose folder was never saved.
  auto unlocked = vault_unlock(*database, state, folder(), "password1", true);
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().starts_with("ajustes no válidos: ")) << unlocked.error();
  EXPECT_FALSE(state.open);
}

TEST_F(SessionTest, ProbeOfOddFolders) {
  EXPECT_EQ(vault_probe(state, ""), (VaultStatus{"", false, false, std::nullopt, false}));
  EXPECT_EQ(vault_probe(state, folder("nothing")), (VaultStatus{folder("nothing"), false, false, std::nullopt, false}));
  // A directory with the name of the vault file does not count as a vault.
  std::filesystem::create_directories(dir / "dirvault" / "velmoranquist" / "vault.json");
  EXPECT_EQ(vault_probe(state, folder("dirvault")),
            (VaultStatus{folder("dirvault"), false, false, std::nullopt, false}));
  std::filesystem::create_directories(dir / "broken" / "velmoranquist");
  // A file that cannot be parsed still counts as an existing vault, but there is no organization
  // id to report and so no password to look up.
  test::write_file(dir / "broken" / "velmoranquist" / "vault.json", "{not json");
  EXPECT_EQ(vault_probe(state, folder("broken")), (VaultStatus{folder("broken"), true, false, std::nullopt, false}));
  auto unlock = vault_unlock(*database, state, folder("nothing"), "password1", false);
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error(), "no hay ninguna bóveda en esa carpeta");
  // The version is not looked at by the status.
  const std::string org = cheap_vault("v2", "password1");
  auto text = test::read_file(dir / "v2" / "velmoranquist" / "vault.json");
  // Replaces exactly the 12 characters of `"version": 1`. If the text were not found, `replace`
  // would throw, so a change of layout fails the test instead of leaving version 1 in place.
  text.replace(text.find("\"version\": 1"), 12, "\"version\": 2");
  test::write_file(dir / "v2" / "velmoranquist" / "vault.json", text);
  EXPECT_EQ(vault_probe(state, folder("v2")).org_id, org);
}

TEST_F(SessionTest, StatusReportsTheSettingsError) {
  // Without its table the settings cannot be read, so status fails before it knows which folder to
  // look at.
  auto r = database->with([](db::Connection& c) { return c.execute("DROP TABLE settings", {}); });
  ASSERT_TRUE(r);
  auto status = vault_status(*database, state);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("base de datos: ")) << status.error();
  // An error passes through the JSON step as an error; no status is made up for it.
  EXPECT_FALSE(vault_status_json(status));
}

}  // namespace
