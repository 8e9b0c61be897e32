// Notifications opened through the program (table dehu_accesos): opening a
// notification accepts its delivery and cannot be undone, so every opening
// from this PC is recorded once and never deleted; only its receipt path is
// filled in later.
#pragma once

#include <cstdint>
#include <string>

namespace vq::db {

struct DehuAcceso {
  std::string identificador;  // the key
  std::string clave;          // certificate fingerprint or client key "NIF:..."
  std::string nif;
  std::string tipo;  // "notificacion" or "comunicacion"
  std::string concepto;
  std::int64_t at = 0;
  std::string by;
  std::string via;
  std::string fecha_evento;  // the opening time as the service reported it
  std::string documento;     // path of the saved document
  std::string justificante;  // path of the saved receipt; "" until one is saved
  std::string nota;

  bool operator==(const DehuAcceso&) const = default;
};

}  // namespace vq::db
