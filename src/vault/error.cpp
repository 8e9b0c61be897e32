/*
 * Turns vault errors into the Spanish text the user reads, and system error codes into Io errors
 * that carry that text as their detail.
 */
#include "vault/error.hpp"

#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace vq::vault {

std::string VaultError::display() const {
  switch (kind) {
    case VaultError::Kind::NoVault:
      return "no hay ninguna bóveda en esa carpeta";
    case VaultError::Kind::AlreadyExists:
      return "ya existe una bóveda en esa carpeta";
    case VaultError::Kind::WrongPassword:
      return "la contraseña de la organización no es correcta";
    case VaultError::Kind::Tampered:
      return "el fichero " + detail + " está dañado o ha sido manipulado";
    case VaultError::Kind::UnknownFormat:
      return "formato de bóveda no reconocido: " + detail;
    case VaultError::Kind::NotFound:
      return "no se ha encontrado el certificado " + util::quoted_excerpt(detail) + " en la bóveda";
    case VaultError::Kind::Io:
      return "error de acceso a la carpeta de la bóveda: " + detail;
    case VaultError::Kind::Credential:
      return "gestor de credenciales del sistema: " + detail;
  }
  // Reached only by a kind outside the enumerators, since each case above returns.
  return "error de la bóveda";
}

VaultError vault_io_errno(int err) {
  // These three codes drop the number and explain the missing permission; ENOENT instead ends in "
  // (os error 2)".
  if (err == EACCES || err == EPERM || err == EROFS) return VaultError::io(std::string(kReadOnlyFolderText));
  return VaultError::io(util::errno_message(err) + " (os error " + std::to_string(err) + ")");
}

VaultError vault_io_error(const std::error_code& ec) {
  // Only in these categories is the value an errno; another category's 13 would be mistaken for
  // EACCES.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return vault_io_errno(ec.value());
  }
  return VaultError::io(ec.message());
}

}  // namespace vq::vault
