#include "db/clients.hpp"

#include "util/text.hpp"

namespace vq::db {

std::string client_nif_normalize(std::string_view nif) {
  return util::ascii_uppercase(util::trim_white_space(nif));
}

std::string client_status_key(std::string_view nif) {
  return std::string(kClientKeyPrefix) + client_nif_normalize(nif);
}

std::optional<std::string> cert_dehu_nif(bool organisation_kind, const std::optional<std::string>& nif,
                                         const std::optional<std::string>& organization_id) {
  if (organisation_kind) return organization_id ? organization_id : nif;
  return nif ? nif : organization_id;
}

json::Json dehu_client_to_json(const DehuClient& c) {
  json::Json o = json::Json::object();
  o["nif"] = c.nif;
  o["nombre"] = c.nombre;
  o["entidad"] = c.entidad;
  o["enabled"] = c.enabled;
  o["deleted"] = c.deleted;
  o["updated_at"] = c.updated_at;
  o["updated_by"] = c.updated_by;
  return o;
}

std::string dehu_client_json(const DehuClient& client) { return json::write_compact(dehu_client_to_json(client)); }

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DehuClient> JsonRead<vq::db::DehuClient>::read(const Json& v) {
  Fields f(v, "struct DehuClient");
  vq::db::DehuClient c;
  c.nif = f.req<std::string>("nif");
  c.nombre = f.req<std::string>("nombre");
  c.entidad = f.req<bool>("entidad");
  c.enabled = f.req<bool>("enabled");
  c.deleted = f.opt<bool>("deleted", false);
  c.updated_at = f.req<std::int64_t>("updated_at");
  c.updated_by = f.req<std::string>("updated_by");
  if (f.error()) return std::unexpected(*f.error());
  return c;
}

}  // namespace vq::json
