#include "db/dehu_accesos.hpp"

#include <array>

namespace vq::db {

namespace {

constexpr std::string_view kSelect =
    "SELECT identificador, clave, nif, tipo, concepto, at, by, via, fecha_evento, documento, justificante, nota FROM "
    "dehu_accesos";

}  // namespace

DbResult<DehuAcceso> dehu_acceso_row_read(const Row& row) {
  DehuAcceso a;
  const std::array<std::pair<int, std::string*>, 11> texts{{{0, &a.identificador},
                                                            {1, &a.holder_key},
                                                            {2, &a.nif},
                                                            {3, &a.tipo},
                                                            {4, &a.concepto},
                                                            {6, &a.by},
                                                            {7, &a.via},
                                                            {8, &a.fecha_evento},
                                                            {9, &a.documento},
                                                            {10, &a.justificante},
                                                            {11, &a.nota}}};
  for (const auto& [index, field] : texts) {
    auto t = row.get_text(index);
    if (!t) return std::unexpected(std::move(t.error()));
    *field = std::move(*t);
  }
  auto at = row.get_int64(5);
  if (!at) return std::unexpected(std::move(at.error()));
  a.at = *at;
  return a;
}

DbResult<std::vector<DehuAcceso>> dehu_accesos_list(Db& db) {
  auto conn = db.lock();
  return conn->query_rows(std::string(kSelect) + " ORDER BY at DESC", {}, dehu_acceso_row_read);
}

DbResult<std::optional<DehuAcceso>> dehu_acceso_find(Db& db, std::string_view identificador) {
  auto conn = db.lock();
  return conn->query_optional(std::string(kSelect) + " WHERE identificador = ?1", {identificador},
                              dehu_acceso_row_read);
}

DbResult<bool> dehu_acceso_record(Db& db, const DehuAcceso& a) {
  auto conn = db.lock();
  auto n = conn->execute(
      "INSERT OR IGNORE INTO dehu_accesos (identificador, clave, nif, tipo, concepto, at, by, via, fecha_evento, "
      "documento, justificante, nota)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {a.identificador, a.holder_key, a.nif, a.tipo, a.concepto, a.at, a.by, a.via, a.fecha_evento, a.documento,
       a.justificante, a.nota});
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

DbResult<void> dehu_acceso_set_justificante(Db& db, std::string_view identificador, std::string_view path) {
  auto conn = db.lock();
  auto n = conn->execute("UPDATE dehu_accesos SET justificante = ?2 WHERE identificador = ?1", {identificador, path});
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

}  // namespace vq::db
