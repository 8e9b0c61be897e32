// The certificate and metadata commands: the certificate list, the
// synchronise-now button, hiding a certificate from signing, the user's
// metadata, and the PEM text of one certificate. Each *_command decodes its
// shared states and arguments in the order of its table row and replies once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "inventory/inventory_vault.hpp"
#include "store/store.hpp"
#include "sync/report.hpp"
#include "util/json.hpp"

namespace vq::db {
class Db;
}
namespace vq::vault {
struct VaultState;
}

namespace vq::commands {

inline constexpr std::string_view kCertNotFoundText = "certificado no encontrado";

// The certificate list under the vault lock, with the open vault when there is
// one (which runs the shared-folder synchronisation); the error is its text.
std::expected<inventory::CertificateList, std::string> certificates_list(db::Db& db, vault::VaultState& vault_state,
                                                                         const store::StoreBackends& backends);

// Under the vault lock: "la bóveda no está abierta" without a vault; else the
// stores are listed and the vault metadata pass runs over the fingerprints of
// the certificates with a private key.
std::expected<sync::SyncReport, std::string> sync_now(db::Db& db, vault::VaultState& vault_state,
                                                      const store::StoreBackends& backends);

// Marks the certificate active or inactive in the first store that holds it
// (fingerprint ASCII-upper-cased, stores in their fixed order); NotFound of the
// upper-cased fingerprint when none does.
store::StoreResult<void> store_set_active_all(const store::StoreBackends& backends, std::string_view fingerprint,
                                              bool active);

// The PEM text of a DER certificate given in Base64: the BEGIN line, the
// Base64 in lines of 64 characters, the END line, each ended by "\n".
std::string cert_pem_text(std::string_view der_base64);

// The PEM text of the first certificate of this PC's list (no vault) whose
// fingerprint equals the given one ignoring ASCII case; kCertNotFoundText
// when there is none.
std::expected<std::string, std::string> cert_pem(db::Db& db, const store::StoreBackends& backends,
                                                 std::string_view fingerprint);

void certificates_list_command(CommandCall&& call);
void sync_now_command(CommandCall&& call);
void store_set_active_command(CommandCall&& call);
void meta_save_command(CommandCall&& call);
void meta_set_dehu_command(CommandCall&& call);
void meta_set_client_command(CommandCall&& call);
void clients_list_command(CommandCall&& call);
void cert_pem_command(CommandCall&& call);

}  // namespace vq::commands
