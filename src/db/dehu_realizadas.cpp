#include "db/dehu_realizadas.hpp"

namespace vq::db {

namespace {

json::Json optional_text(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

json::Json realizada_to_json(const Realizada& r) {
  json::Json o = json::Json::object();
  o["identificador"] = r.identificador;
  o["codigo_origen"] = r.codigo_origen;
  o["tipo"] = dehu_tipo_name(r.tipo);
  o["concepto"] = r.concepto;
  o["descripcion"] = optional_text(r.descripcion);
  o["emisor"] = r.emisor;
  o["puesta_disposicion"] = r.puesta_disposicion;
  o["puesta_disposicion_ts"] = r.puesta_disposicion_ts;
  o["estado"] = r.estado;
  o["receptor"] = optional_text(r.receptor);
  o["referencia_acuse"] = optional_text(r.referencia_acuse);
  o["csv"] = optional_text(r.csv);
  return o;
}

std::string realizada_write_json(const Realizada& item) { return json::write_compact(realizada_to_json(item)); }

json::Read<Realizada> realizada_parse(std::string_view text) { return json::read_text_as<Realizada>(text); }

}  // namespace vq::db

namespace vq::json {

Read<vq::db::Realizada> JsonRead<vq::db::Realizada>::read(const Json& v) {
  Fields f(v, "struct Realizada");
  vq::db::Realizada r;
  r.identificador = f.req<std::string>("identificador");
  r.codigo_origen = f.req<std::string>("codigo_origen");
  r.tipo = f.req<vq::db::DehuTipo>("tipo");
  r.concepto = f.req<std::string>("concepto");
  r.descripcion = f.opt<std::optional<std::string>>("descripcion");
  r.emisor = f.req<std::string>("emisor");
  r.puesta_disposicion = f.req<std::string>("puesta_disposicion");
  r.puesta_disposicion_ts = f.req<std::int64_t>("puesta_disposicion_ts");
  r.estado = f.req<std::string>("estado");
  r.receptor = f.opt<std::optional<std::string>>("receptor");
  r.referencia_acuse = f.opt<std::optional<std::string>>("referencia_acuse");
  r.csv = f.opt<std::optional<std::string>>("csv");
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

}  // namespace vq::json
