// What the vault commands do, from their decoded arguments to the status they
// reply: create, unlock, status (with the automatic unlock by a remembered
// password), probe, lock and forget the password. Failures are the Spanish
// texts the user sees.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "db/db.hpp"
#include "vault/vault.hpp"

namespace vq::commands {

using vault::OpenVault;
using vault::VaultState;
using vault::VaultStatus;

// After a successful create or unlock: records the folder as the settings'
// sync_folder, makes the vault the open one, and remembers the password when
// asked (an earlier remembered one stays when not). A settings failure leaves
// the vault closed; a password that could not be remembered does not: the
// vault is open and the result is the sentence that says why the password was
// not remembered (nullopt when it was, or when it was not asked).
std::expected<std::optional<std::string>, std::string> vault_open_finish(db::Db& db, VaultState& vault_state,
                                                                         std::string_view folder, OpenVault vault,
                                                                         std::string_view password, bool remember);

// Why a password asked to be remembered was not: nothing answers for the
// desktop's credential store, or the store refused it (its prompt cancelled,
// its own failure, given after the colon).
inline constexpr std::string_view kRememberNoKeyringText =
    "No se ha recordado la contraseña en este equipo: este escritorio no tiene un gestor de credenciales (Secret "
    "Service) que pueda guardarla. La bóveda está abierta; la próxima vez habrá que escribir la contraseña.";
inline constexpr std::string_view kRememberRefusedText =
    "No se ha recordado la contraseña en este equipo: el gestor de credenciales del sistema no la ha guardado (se "
    "canceló su ventana o dio un error). La bóveda está abierta; la próxima vez habrá que escribir la contraseña. "
    "Detalle: ";

// The reply of create and unlock: the vault's status, and the sentence of a
// password that was not remembered (the vault is open all the same).
struct VaultOpened : VaultStatus {
  std::optional<std::string> remember_failure;
};

// create and unlock refuse a folder that is empty or white space only (it
// would name the program's working folder): nothing is created or opened.
inline constexpr std::string_view kNoVaultFolderText = "no se ha indicado la carpeta de la bóveda";

std::expected<VaultOpened, std::string> vault_create(db::Db& db, VaultState& vault_state, std::string_view folder,
                                                     std::string_view password, bool remember);
std::expected<VaultOpened, std::string> vault_unlock(db::Db& db, VaultState& vault_state, std::string_view folder,
                                                     std::string_view password, bool remember);
// The status of the sync_folder setting; a locked vault there whose password
// is remembered is opened on the way (silently: any failure only leaves it
// locked).
std::expected<VaultStatus, std::string> vault_status(db::Db& db, VaultState& vault_state);
inline VaultStatus vault_probe(VaultState& vault_state, std::string_view folder) {
  return vault::vault_load_state(folder, vault_state);
}
// The status object the vault commands reply: folder, exists, unlocked,
// org_id (null when unknown), remembered.
json::Json vault_status_to_json(const VaultStatus& status);
// The command reply: the status object, or the error text.
std::expected<json::Json, std::string> vault_status_json(const std::expected<VaultStatus, std::string>& status);
// The reply of create and unlock: the status object's keys, then
// remember_failure (text, or null when nothing failed).
std::expected<json::Json, std::string> vault_opened_json(const std::expected<VaultOpened, std::string>& opened);

// Closes the open vault (its key is wiped); replies the sync_folder status.
std::expected<VaultStatus, std::string> vault_lock(db::Db& db, VaultState& vault_state);
// Forgets the remembered password of the sync_folder vault and closes the
// vault; a credential failure leaves the vault open.
std::expected<VaultStatus, std::string> vault_forget_password(db::Db& db, VaultState& vault_state);

// The commands. vault_status, vault_create and vault_unlock may derive a key:
// they are Async, and their work runs on the blocking pool and replies from
// there; the others are Inline.
void vault_status_command(CommandCall&& call);  // states "db", "vault_state"
void vault_probe_command(CommandCall&& call);   // state "vault_state"; "folder"
// states "db", "vault_state"; "folder", "password", "remember"
void vault_create_command(CommandCall&& call);
void vault_unlock_command(CommandCall&& call);
void vault_lock_command(CommandCall&& call);             // states "db", "vault_state"
void vault_forget_password_command(CommandCall&& call);  // states "db", "vault_state"

}  // namespace vq::commands
