// The telemetry client's failures, each with the Spanish text the user sees.
// None of them ever carries the installation's token.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "db/db.hpp"
#include "net/http.hpp"

namespace vq::telemetry {

struct TelemetryError {
  // Reading or writing the settings or the report queue (the token included).
  struct Database {
    db::DbError error;
  };
  // No exchange: the client, the connection, the time-out or the transfer.
  struct Network {
    net::NetError error;
  };
  // A final status from 400 to 599.
  struct Status {
    int status = 0;
    std::string url;
  };
  // A registration reply whose body is not JSON.
  struct BadReply {
    std::string detail;
  };
  // A registration reply without a usable install_id or token.
  struct IncompleteRegistration {};
  // No credential store could keep the token: the installation is not
  // registered, so that it does not register again on every pass.
  struct NoCredentialStore {
    std::string detail;
  };
  std::variant<Database, Network, Status, BadReply, IncompleteRegistration, NoCredentialStore> value;

  // "{database text}"
  // "no se ha podido hablar con el servicio de telemetría: {network text}"
  // "el servicio de telemetría ha rechazado la petición (HTTP {status} {reason}): {url}"   (400-499)
  // "el servicio de telemetría ha fallado (HTTP {status} {reason}): {url}"                 (500-599)
  // "respuesta de registro no válida: {detail}"
  // "respuesta de registro incompleta"
  // "no hay un gestor de credenciales del sistema que guarde la clave de la instalación, así que no se registra
  //  en el servicio de telemetría ({detail})"
  std::string display() const;
};

inline constexpr std::string_view kIncompleteRegistrationText = "respuesta de registro incompleta";

template <class T>
using TelemetryResult = std::expected<T, TelemetryError>;

}  // namespace vq::telemetry
