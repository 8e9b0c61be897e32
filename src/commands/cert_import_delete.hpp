// The two asynchronous certificate commands: cert_import_file installs a
// PKCS#12 file into the current user's store (and, when asked, copies the
// installed certificate into the open vault); cert_delete removes a
// certificate from the stores, from the vault or from both, optionally after
// copying it into the vault. Both run their work on the blocking pool; a step
// that has been done is never undone by a later failure.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "store/store.hpp"
#include "util/app.hpp"
#include "util/bytes.hpp"

namespace vq::commands {

// The largest file cert_import_file accepts (10 MiB).
inline constexpr std::size_t kCertFileMaxBytes = 10'485'760;

inline constexpr std::string_view kReadFileErrorPrefix = "no se ha podido leer el fichero: ";
inline constexpr std::string_view kFileTooLargeText = "el fichero es demasiado grande para ser un certificado";
inline constexpr std::string_view kImportVaultClosedText =
    "el certificado se ha instalado, pero la bóveda no está abierta para guardarlo";
inline constexpr std::string_view kImportNotListedText =
    "el certificado se ha instalado, pero no aparece todavía en el almacén";
inline constexpr std::string_view kImportUnreadableText =
    "el certificado se ha instalado, pero no se ha podido leer para guardarlo en la bóveda";
inline constexpr std::string_view kBackupVaultClosedText = "la bóveda no está abierta: no se puede guardar la copia";
inline constexpr std::string_view kBackupNotHereText = "ese certificado ya no está en este equipo";
inline constexpr std::string_view kBackupUnreadableText = "no se ha podido leer el certificado para guardarlo";

// Reads a certificate file: only a regular file is read (the open does not
// wait on a named pipe), and at most kCertFileMaxBytes + 1 bytes of it.
// "no se ha podido leer el fichero: {system text}" when it cannot be opened or
// read or is not a regular file; kFileTooLargeText above the limit.
std::expected<util::Bytes, std::string> cert_file_read(const std::filesystem::path& path,
                                                       std::size_t max_bytes = kCertFileMaxBytes);

// The body of cert_import_file; `app` gives the database and the vault state
// (looked up only when to_vault is true). Replies the installed fingerprint.
std::expected<std::string, std::string> cert_import_file_blocking(const util::AppHandle& app,
                                                                  const store::StoreBackends& backends,
                                                                  const std::string& path, std::string password,
                                                                  bool to_vault);

// Deletes from the first store that holds the certificate (fingerprint
// ASCII-upper-cased, stores in their fixed order). A store that answers not
// found lets the next one decide; any other failure is remembered and the next
// store asked. When none deleted it: the last remembered failure, or not found
// of the upper-cased fingerprint.
store::StoreResult<void> store_delete_all(const store::StoreBackends& backends, std::string_view fingerprint);

struct CertDeleteRequest {
  std::string fingerprint;
  bool from_system = false;
  bool from_vault = false;
  bool backup_to_vault = false;
};

// The body of cert_delete: the copy into the vault (backup_to_vault with
// from_system), the removal from the stores (from_system), the removal from
// the vault (from_vault), in this order; the first failure ends it.
std::expected<void, std::string> cert_delete_blocking(const util::AppHandle& app, const store::StoreBackends& backends,
                                                      const CertDeleteRequest& request);

// The commands (Async): "cert_import_file" {path, password, toVault} replies
// the installed fingerprint; "cert_delete" {fingerprint, fromSystem,
// fromVault, backupToVault} replies null.
void cert_import_file_command(CommandCall&& call);
void cert_delete_command(CommandCall&& call);

}  // namespace vq::commands
