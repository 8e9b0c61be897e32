// Notifications opened through the program (table dehu_accesos): opening a
// notification accepts its delivery and cannot be undone, so every opening
// from this PC is recorded once and never deleted; only its receipt path is
// filled in later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace vq::db {

struct DehuAcceso {
  std::string identificador;  // the key
  std::string holder_key;     // holder key: certificate fingerprint or "NIF:..."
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

// Every opening, newest first.
DbResult<std::vector<DehuAcceso>> dehu_accesos_list(Db& db);
// The opening of one item, or none.
DbResult<std::optional<DehuAcceso>> dehu_acceso_find(Db& db, std::string_view identificador);
// Maps a row of the twelve columns in declaration order.
DbResult<DehuAcceso> dehu_acceso_row_read(const Row& row);
// Records an opening; a second recording of the same identificador is ignored
// and the first row stays. True when the row was written.
DbResult<bool> dehu_acceso_record(Db& db, const DehuAcceso& acceso);
// Fills in the receipt path of a recorded opening; an unknown identificador
// changes nothing.
DbResult<void> dehu_acceso_set_justificante(Db& db, std::string_view identificador, std::string_view path);

}  // namespace vq::db
