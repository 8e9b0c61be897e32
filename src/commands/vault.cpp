/*
 * Takes a vault from a folder and a password to the open one held in VaultState, and back to
 * closed. Creating and unlocking differ in how they obtain the OpenVault; both then pass through
 * vault_opened, which handles the organisation profile, the settings, the remembered password and
 * the state in that order. The status sent back after a change is loaded once the change is made.
 * The commands at the end decode the arguments and choose the thread: work that may open a vault
 * with a password goes to the blocking pool, the rest replies at once.
 */
#include "commands/vault.hpp"

#include "commands/args.hpp"
#include "commands/command_helpers.hpp"
#include "db/settings.hpp"
#include "db/setup.hpp"
#include "platform/credentials.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"
#include "vault/profile.hpp"

namespace vq::commands {

using namespace vq::vault;

namespace {

// The sentence of a password that could not be remembered: no store answers
// on this desktop, or the store refused it with its own text.
std::string remember_failure_text(const VaultError& error) {
  // The store is asked only now, after the failure, to choose the sentence. The error's own detail
  // is added only when a store is there to have refused.
  auto store = platform::credential_store();
  if (!store || store->unavailable()) return std::string(kRememberNoKeyringText);
  return std::string(kRememberRefusedText) + error.detail;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> vault_open_finish(db::Db& db, VaultState& vault_state,
                                                                         std::string_view folder, OpenVault vault,
                                                                         std::string_view password, bool remember) {
  // The settings come first: when they cannot be updated, the function returns before a password
  // is remembered or the state is touched, and the vault, held by value, is dropped.
  auto settings = db::settings_update(db, [folder](db::Settings& s) {
    // The comparison is of exact text: "/a/b" and "/a/b/" count as different folders, and the
    // setting is then rewritten.
    if (s.sync_folder == folder) return false;
    s.sync_folder = std::string(folder);
    return true;
  });
  if (!settings) return std::unexpected(settings.error().display());
  std::optional<std::string> failure;
  if (remember) {
    // The password is filed under the vault's org_id, which must be read before the vault is moved
    // away below. A failure is kept as a sentence and not returned as an error, so the vault still
    // opens.
    if (auto r = vault_password_remember(vault.org_id(), password); !r) failure = remember_failure_text(r.error());
  }
  vault_state_replace(vault_state, std::make_shared<OpenVault>(std::move(vault)));
  return failure;
}

json::Json vault_status_to_json(const VaultStatus& s) {
  json::Json o = json::Json::object();
  o["folder"] = s.folder;
  o["exists"] = s.exists;
  o["unlocked"] = s.unlocked;
  o["org_id"] = s.org_id ? json::Json(*s.org_id) : json::Json(nullptr);
  o["remembered"] = s.remembered;
  return o;
}

std::expected<json::Json, std::string> vault_status_json(const std::expected<VaultStatus, std::string>& status) {
  if (!status) return std::unexpected(status.error());
  return vault_status_to_json(*status);
}

std::expected<json::Json, std::string> vault_opened_json(const std::expected<VaultOpened, std::string>& opened) {
  if (!opened) return std::unexpected(opened.error());
  // VaultOpened is a VaultStatus, so the shared keys come from the same function and both kinds of
  // reply stay alike.
  json::Json o = vault_status_to_json(*opened);
  o["remember_failure"] = opened->remember_failure ? json::Json(*opened->remember_failure) : json::Json(nullptr);
  return o;
}

namespace {

// Only the test uses the trimmed text: a folder of two spaces is refused, while " /a " passes and
// goes on with its spaces.
bool folder_given(std::string_view folder) { return !util::trim_white_space(folder).empty(); }

// The common end of creating and unlocking: the organisation profile, the
// remembered folder and password, the open vault in the state, its status.
std::expected<VaultOpened, std::string> vault_opened(db::Db& db, VaultState& vault_state, std::string_view folder,
                                                     std::expected<OpenVault, VaultError> vault,
                                                     std::string_view password, bool remember) {
  if (!vault) return std::unexpected(vault.error().display());
  // Needs the vault while it is still here, since the next line moves it away. No result is looked
  // at, so this step cannot keep the vault from opening.
  org_profile_io(db, *vault);
  auto finished = vault_open_finish(db, vault_state, folder, std::move(*vault), password, remember);
  if (!finished) return std::unexpected(finished.error());
  return VaultOpened{vault_load_state(folder, vault_state), std::move(*finished)};
}

}  // namespace

std::expected<VaultOpened, std::string> vault_create(db::Db& db, VaultState& vault_state, std::string_view folder,
                                                     std::string_view password, bool remember) {
  if (!folder_given(folder)) return std::unexpected(std::string(kNoVaultFolderText));
  // The length rule is for new vaults only. vault_unlock does not apply it, so a short password
  // there is simply tried against the vault.
  if (!vault_password_long_enough(password)) return std::unexpected(std::string(kShortPasswordText));
  // vault_create_files runs while the arguments are evaluated, before vault_opened is entered, so
  // both checks must stand above this line.
  return vault_opened(db, vault_state, folder, vault_create_files(folder, password), password, remember);
}

std::expected<VaultOpened, std::string> vault_unlock(db::Db& db, VaultState& vault_state, std::string_view folder,
                                                     std::string_view password, bool remember) {
  if (!folder_given(folder)) return std::unexpected(std::string(kNoVaultFolderText));
  return vault_opened(db, vault_state, folder, vault_open_with_password(folder, password), password, remember);
}

std::expected<VaultStatus, std::string> vault_status(db::Db& db, VaultState& vault_state) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  const std::string& folder = settings->sync_folder;
  VaultStatus status = vault_load_state(folder, vault_state);
  // The automatic unlock needs all four: a vault in the folder, a remembered password, no vault
  // open there yet, and an org_id, because the password is looked up by it. Otherwise the status
  // just loaded is the answer.
  if (!status.exists || !status.remembered || status.unlocked || !status.org_id) return status;

  auto password = vault_password_recall(*status.org_id);
  // The recall can fail, or succeed without finding a password. Both end in the locked status, not
  // in an error.
  if (!password || !password->has_value()) return status;
  auto vault = vault_open_with_password(folder, **password);
  // Wiped before the result is examined, so a failed unlock does not skip it.
  util::secure_zero(**password);
  if (!vault) return status;
  org_profile_io(db, *vault);
  // vault_open_finish is not needed here: the folder came from the settings and the password is
  // already remembered, so neither has to be written.
  vault_state_replace(vault_state, std::make_shared<OpenVault>(std::move(*vault)));
  return vault_load_state(folder, vault_state);
}

std::expected<VaultStatus, std::string> vault_lock(db::Db& db, VaultState& vault_state) {
  // Closing comes first, so the vault is locked even when the settings cannot be loaded and the
  // reply is an error.
  vault_state_clear(vault_state);
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  return vault_load_state(settings->sync_folder, vault_state);
}

std::expected<VaultStatus, std::string> vault_forget_password(db::Db& db, VaultState& vault_state) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  const VaultStatus status = vault_load_state(settings->sync_folder, vault_state);
  // Without an org_id there is no name to find a password under, so that step is skipped and the
  // vault is still closed.
  if (status.org_id) {
    if (auto r = vault_password_forget(*status.org_id); !r) return std::unexpected(r.error().display());
  }
  vault_state_clear(vault_state);
  return vault_load_state(settings->sync_folder, vault_state);
}

namespace {

using OpenFunction = std::expected<VaultOpened, std::string> (*)(db::Db&, VaultState&, std::string_view,
                                                                 std::string_view, bool);

// create and unlock: the same arguments, the same reply; the derivation runs
// on the blocking pool and the password copy is wiped once it has served.
void open_command(CommandCall&& call, OpenFunction open) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto folder = arg_path(call, "folder");
  if (!folder) return call.reply.failure(std::move(folder.error()));
  auto password = arg_text(call, "password");
  if (!password) return call.reply.failure(std::move(password.error()));
  auto remember = arg_bool(call, "remember");
  // The password is already decoded at this point, so this early return has to wipe it; the
  // returns above it hold none.
  if (!remember) {
    util::secure_zero(*password);
    return call.reply.failure(std::move(remember.error()));
  }
  // The lambda is mutable because it wipes its own password. The opening function gets only a view
  // of that text, so the wipe has to wait until it has returned.
  reply_from_blocking_pool(std::move(call.reply),
                           [db = std::move(*db), vault_state = std::move(*vault_state), folder = std::move(*folder),
                            password = std::move(*password), remember = *remember, open]() mutable -> BodyResult {
                             auto reply = vault_opened_json(open(*db, *vault_state, folder, password, remember));
                             util::secure_zero(password);
                             return reply;
                           });
}

}  // namespace

void vault_status_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  // After a start that made this PC's damaged store anew, the notice for the user.
  auto notice = optional_state<db::StoreNotice>(call);
  reply_from_blocking_pool(
      std::move(call.reply),
      [db = std::move(*db), vault_state = std::move(*vault_state), notice = std::move(notice)]() -> BodyResult {
        auto reply = vault_status_json(vault_status(*db, *vault_state));
        // A failed status carries no notice and does not mark it as shown, so it can still be
        // given later.
        if (reply && notice) {
          (*reply)["store_notice"] = notice->text;
          // Handed to the page: later starts no longer give it.
          db::store_notice_shown(notice->data_dir);
        }
        return reply;
      });
}

void vault_probe_command(CommandCall&& call) {
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  auto folder = arg_path(call, "folder");
  if (!folder) return call.reply.failure(std::move(folder.error()));
  // The folder comes from the call and not from the settings, so the page can look at one before
  // choosing it. Nothing is unlocked or stored.
  call.reply.success(vault_status_to_json(vault_probe(**vault_state, *folder)));
}

// The function passed is the only difference between the two commands.
void vault_create_command(CommandCall&& call) { open_command(std::move(call), &vault_create); }
void vault_unlock_command(CommandCall&& call) { open_command(std::move(call), &vault_unlock); }

void vault_lock_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  // send takes the result whole, so the status and the error text leave by the same call.
  call.reply.send(vault_status_json(vault_lock(**db, **vault_state)));
}

void vault_forget_password_command(CommandCall&& call) {
  auto db = state<db::Db>(call, "db");
  if (!db) return call.reply.failure(std::move(db.error()));
  auto vault_state = state<VaultState>(call, "vault_state");
  if (!vault_state) return call.reply.failure(std::move(vault_state.error()));
  call.reply.send(vault_status_json(vault_forget_password(**db, **vault_state)));
}

}  // namespace vq::commands
