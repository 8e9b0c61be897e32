/*
 * Turns an update error into the sentence shown to the user, choosing it by kind and filling in
 * the detail. Some kinds put the detail inside the sentence and need it to be set, some add it
 * after a colon when there is one, and the rest ignore it.
 */
#include "updater/error.hpp"

namespace vq::updater {

std::string UpdateError::display() const {
  // For Package with the detail "tiene demasiadas entradas" this gives "el paquete de
  // actualización no es válido: tiene demasiadas entradas"; without a detail the colon is left out
  // too.
  auto with = [this](std::string_view text) {
    return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
  };
  switch (kind) {
    case UpdateErrorKind::NotConfigured:
      return "las actualizaciones automáticas no están disponibles en esta instalación";
    case UpdateErrorKind::InsecureAddress:
      // The detail is the refused address and ends the sentence, so an empty one would leave the
      // text cut off. The kinds below that join the detail directly have the same need.
      return "las actualizaciones solo se descargan de direcciones https, no de " + detail;
    case UpdateErrorKind::Network:
      return with("no se ha podido consultar el servidor de actualizaciones");
    case UpdateErrorKind::Manifest:
      return with("la respuesta del servidor de actualizaciones no es válida");
    case UpdateErrorKind::PublicKey:
      return with("la clave pública de las actualizaciones no es válida");
    case UpdateErrorKind::Signature:
      return with("la firma de la actualización no es válida");
    case UpdateErrorKind::WrongKey:
      return "la actualización está firmada con otra clave (" + detail + ")";
    case UpdateErrorKind::VersionNotSigned:
      return "la firma de la actualización no nombra la versión que ofrece el servidor (" + detail + ")";
    case UpdateErrorKind::VersionMismatch:
      return with("la firma de la actualización es de otra versión");
    case UpdateErrorKind::Downgrade:
      return with("la actualización no es posterior a la versión instalada");
    case UpdateErrorKind::Package:
      return with("el paquete de actualización no es válido");
    case UpdateErrorKind::ReadOnlyInstall:
      return "Velmoranquist no puede actualizarse desde el programa porque su carpeta de instalación (" + detail +
             ") no admite cambios: es una instalación del sistema. Actualízalo con el gestor de paquetes del sistema.";
    case UpdateErrorKind::Install:
      return with("no se ha podido instalar la actualización");
    case UpdateErrorKind::UnknownUpdate:
      return "la actualización " + detail + " ya no está disponible: vuelve a buscar actualizaciones";
    case UpdateErrorKind::NotDownloaded:
      return "la actualización todavía no se ha descargado";
    case UpdateErrorKind::Busy:
      return "ya se está descargando o instalando una actualización";
    case UpdateErrorKind::RestartPending:
      return "la versión " + detail + " ya está instalada: reinicia Velmoranquist para usarla";
  }
  // Reached by a value outside the enumerators. The switch has no default, which lets compilers
  // that check switches report a kind added without a text.
  return with("error de actualización");
}

}  // namespace vq::updater
