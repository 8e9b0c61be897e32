/*
 * Turns a TelemetryError into the Spanish text shown for it, picking the wording by the
 * alternative that its variant holds and adding the inner error's own text or detail.
 */
#include "telemetry/error.hpp"

#include <type_traits>

namespace vq::telemetry {

namespace {
// The reason phrase is optional: a code without one gives just "HTTP " and the number.
std::string status_text(int status) {
  std::string text = "HTTP " + std::to_string(status);
  if (const auto reason = net::http_reason_phrase(status)) text += " " + std::string(*reason);
  return text;
}
}  // namespace

std::string TelemetryError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Database>) {
          return e.error.display();
        } else if constexpr (std::is_same_v<E, Network>) {
          return "no se ha podido hablar con el servicio de telemetría: " + e.error.display();
        } else if constexpr (std::is_same_v<E, Status>) {
          // Statuses up to 499 read as a refused request and those from 500 as a failure of the
          // service.
          const char* what = e.status < 500 ? "el servicio de telemetría ha rechazado la petición ("
                                            : "el servicio de telemetría ha fallado (";
          return what + status_text(e.status) + "): " + e.url;
        } else if constexpr (std::is_same_v<E, BadReply>) {
          return "respuesta de registro no válida: " + e.detail;
        } else if constexpr (std::is_same_v<E, IncompleteRegistration>) {
          // The last branch takes whatever alternative is left and reads its detail, so a new kind
          // of error needs its own branch before it.
          return std::string(kIncompleteRegistrationText);
        } else {
          return "no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se "
                 "registra en el servicio de telemetría (" +
                 e.detail + ")";
        }
      },
      value);
}

}  // namespace vq::telemetry
