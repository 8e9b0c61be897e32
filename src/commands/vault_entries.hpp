// The certificates of the open vault as the synchronisation page and the
// certificate panel use them: the list of entries, copying a certificate of
// this PC into the vault, and installing a vault certificate on this PC.
// Each holds the vault lock for its whole run (the database lock inside it).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "db/db.hpp"
#include "store/store.hpp"
#include "vault/entries.hpp"
#include "vault/state.hpp"

namespace vq::commands {

inline constexpr std::string_view kNotInstalledHereText = "ese certificado no está instalado en este equipo";
inline constexpr std::string_view kUploadUnreadableText = "no se han podido leer los datos del certificado";

// Every entry of the open vault, by expiry (stable: equal expiries keep the
// folder's order).
std::expected<std::vector<vault::VaultEntry>, std::string> vault_entries(vault::VaultState& vault_state);

// Puts the certificate of this PC's stores whose fingerprint equals the text
// (ASCII case ignored; the first row of the certificate list) into the vault
// with its private key.
std::expected<void, std::string> vault_upload(db::Db& db, vault::VaultState& vault_state, std::string_view fingerprint,
                                              const store::StoreBackends& backends);

// Installs the vault's certificate into the first writable store and gives
// its metadata row the vault's metadata as kept there; the fingerprint of the
// certificate installed. A text that is not 64 hexadecimal digits names no
// vault certificate and never becomes a path.
std::expected<std::string, std::string> vault_install(db::Db& db, vault::VaultState& vault_state,
                                                      std::string_view fingerprint,
                                                      const store::StoreBackends& backends);

void vault_entries_command(CommandCall&& call);  // state "vault_state"
void vault_upload_command(CommandCall&& call);   // states "db", "vault_state"; "fingerprint"
void vault_install_command(CommandCall&& call);  // states "db", "vault_state"; "fingerprint"

}  // namespace vq::commands
