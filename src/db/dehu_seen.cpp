#include "db/dehu_seen.hpp"

namespace vq::db {

json::Json dehu_seen_mark_to_json(const DehuSeenMark& m) {
  json::Json o = json::Json::object();
  o["identificador"] = m.identificador;
  o["fingerprint"] = m.fingerprint;
  o["seen"] = m.seen;
  o["at"] = m.at;
  o["by"] = m.by;
  return o;
}

std::string dehu_seen_mark_json(const DehuSeenMark& mark) { return json::write_compact(dehu_seen_mark_to_json(mark)); }

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DehuSeenMark> JsonRead<vq::db::DehuSeenMark>::read(const Json& v) {
  Fields f(v, "struct DehuSeenMark");
  vq::db::DehuSeenMark m;
  m.identificador = f.req<std::string>("identificador");
  m.fingerprint = f.opt<std::string>("fingerprint");
  m.seen = f.req<bool>("seen");
  m.at = f.req<std::int64_t>("at");
  m.by = f.opt<std::string>("by");
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

}  // namespace vq::json
