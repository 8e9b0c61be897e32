// The error of every vault operation, with the Spanish text the user sees.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vq::vault {

struct VaultError {
  // In this order; the payload (detail) is used by Tampered (file name),
  // UnknownFormat (detail), NotFound (fingerprint), Io (detail) and
  // Credential (the credential layer's description).
  enum class Kind { NoVault, AlreadyExists, WrongPassword, Tampered, UnknownFormat, NotFound, Io, Credential };

  Kind kind;
  std::string detail;

  static VaultError no_vault() { return {Kind::NoVault, {}}; }
  static VaultError already_exists() { return {Kind::AlreadyExists, {}}; }
  static VaultError wrong_password() { return {Kind::WrongPassword, {}}; }
  static VaultError tampered(std::string file_name) { return {Kind::Tampered, std::move(file_name)}; }
  static VaultError unknown_format(std::string detail) { return {Kind::UnknownFormat, std::move(detail)}; }
  static VaultError not_found(std::string fingerprint) { return {Kind::NotFound, std::move(fingerprint)}; }
  static VaultError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static VaultError credential(std::string detail) { return {Kind::Credential, std::move(detail)}; }

  // The user's text: "no hay ninguna bóveda en esa carpeta", "el fichero {}
  // está dañado o ha sido manipulado", ... with the payload in place of "{}".
  std::string display() const;
};

// The text for a folder this PC may not write.
inline constexpr std::string_view kReadOnlyFolderText =
    "la carpeta compartida es de solo lectura para este equipo; pide permisos de escritura o usa otro equipo "
    "para modificar la bóveda";

// Io for a system error: the read-only text when access is denied (or the file
// system is read-only), otherwise the system's message followed by
// " (os error N)".
VaultError vault_io_error(const std::error_code& ec);
VaultError vault_io_errno(int err);

}  // namespace vq::vault
