/*
 * Reads and writes the rows of dehu_accesos through one field list, from which the SELECT, the
 * INSERT and the row reader all take their columns, so the three agree on the order. Recording
 * inserts a row or yields to the one already there, and the receipt path is set later by a
 * separate update. Functions that touch the database hold the connection from db.lock() until they
 * return.
 */
#include "db/dehu_accesos.hpp"

#include <tuple>

#include "db/record_fields.hpp"

namespace vq::db {

namespace {

// An opening's fields: the columns of table dehu_accesos, in order.
constexpr auto kAccesoFields = std::tuple{
    fields::required("identificador", &DehuAcceso::identificador),
    fields::required("clave", &DehuAcceso::holder_key),
    fields::required("nif", &DehuAcceso::nif),
    fields::required("tipo", &DehuAcceso::tipo),
    fields::required("concepto", &DehuAcceso::concepto),
    fields::required("at", &DehuAcceso::at),
    fields::required("by", &DehuAcceso::by),
    fields::required("via", &DehuAcceso::via),
    fields::required("fecha_evento", &DehuAcceso::fecha_evento),
    fields::required("documento", &DehuAcceso::documento),
    fields::required("justificante", &DehuAcceso::justificante),
    fields::required("nota", &DehuAcceso::nota),
};

const std::string kSelectAccesos = "SELECT " + fields::column_list(kAccesoFields) + " FROM dehu_accesos";

}  // namespace

DbResult<DehuAcceso> dehu_acceso_row_read(const Row& row) { return fields::row_read<DehuAcceso>(row, kAccesoFields); }

DbResult<std::vector<DehuAcceso>> dehu_accesos_list(Db& db) {
  auto conn = db.lock();
  return conn->query_rows(kSelectAccesos + " ORDER BY at DESC", {}, dehu_acceso_row_read);
}

DbResult<std::optional<DehuAcceso>> dehu_acceso_find(Db& db, std::string_view identificador) {
  auto conn = db.lock();
  return conn->query_optional(kSelectAccesos + " WHERE identificador = ?1", {identificador}, dehu_acceso_row_read);
}

DbResult<bool> dehu_acceso_record(Db& db, const DehuAcceso& a) {
  auto conn = db.lock();
  // OR IGNORE turns a conflict with a stored row into zero changed rows instead of an error, so
  // recording the same opening again succeeds and the return value tells the two cases apart: 1
  // row gives true, 0 rows gives false.
  static const std::string insert = "INSERT OR IGNORE INTO dehu_accesos (" + fields::column_list(kAccesoFields) +
                                    ") VALUES (" + fields::placeholders(kAccesoFields) + ")";
  const fields::Values values(a, kAccesoFields);
  auto n = conn->execute(insert, values.params());
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

DbResult<void> dehu_acceso_set_justificante(Db& db, std::string_view identificador, std::string_view path) {
  auto conn = db.lock();
  // The number of changed rows is dropped, so success does not prove that a row exists. A second
  // call replaces the earlier path.
  auto n = conn->execute("UPDATE dehu_accesos SET justificante = ?2 WHERE identificador = ?1", {identificador, path});
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

}  // namespace vq::db
