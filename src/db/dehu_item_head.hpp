// The six leading fields that a DEHú item of a status and a delivered item
// share (identificador, codigo_origen, tipo, concepto, descripcion, emisor):
// written and read in one place, in this order, for both records.
#pragma once

#include "db/dehu_status.hpp"
#include "db/flat_record_sax.hpp"
#include "util/json.hpp"

namespace vq::db::detail {

// Writes the six leading keys into `o`, in their order.
template <class R>
void dehu_head_to_json(json::Json& o, const R& r) {
  o["identificador"] = r.identificador;
  o["codigo_origen"] = r.codigo_origen;
  o["tipo"] = dehu_tipo_name(r.tipo);
  o["concepto"] = r.concepto;
  o["descripcion"] = r.descripcion ? json::Json(*r.descripcion) : json::Json(nullptr);
  o["emisor"] = r.emisor;
}

// The number of leading fields: their indexes in a key table are 0 to 5.
inline constexpr int kDehuHeadFields = 6;

// Reads leading field `field` (0 to 5) into `r`.
template <class R>
bool dehu_head_set(R& r, int field, Scalar& v) {
  switch (field) {
    case 0:
      return scalar_text(v, r.identificador);
    case 1:
      return scalar_text(v, r.codigo_origen);
    case 2:
      return scalar_named(v, r.tipo, dehu_tipo_from_name);
    case 3:
      return scalar_text(v, r.concepto);
    case 4:
      return scalar_opt_text(v, r.descripcion);
    case 5:
      return scalar_text(v, r.emisor);
    default:
      return false;
  }
}

}  // namespace vq::db::detail
