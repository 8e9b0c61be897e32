// The six leading fields that a DEHú item of a status and a delivered item
// share (identificador, codigo_origen, tipo, concepto, descripcion, emisor):
// the first fields of both records' tables, in this order.
#pragma once

#include <string>
#include <tuple>

#include "db/dehu_status.hpp"
#include "db/record_fields.hpp"

namespace vq::db::detail {

// `codigo_origen` says whether that key is required: a delivered item always
// carries it, a status's item may come without it (then "").
template <class R>
constexpr auto dehu_head_fields(fields::Need codigo_origen) {
  return std::tuple{
      fields::required("identificador", &R::identificador),
      fields::Field<R, std::string>{"codigo_origen", &R::codigo_origen, codigo_origen},
      fields::required("tipo", &R::tipo),
      fields::required("concepto", &R::concepto),
      fields::optional("descripcion", &R::descripcion),
      fields::required("emisor", &R::emisor),
  };
}

}  // namespace vq::db::detail
