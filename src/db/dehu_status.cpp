#include "db/dehu_status.hpp"

#include <array>

#include "db/dehu_item_head.hpp"
#include "db/flat_record_sax.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

template <class T>
json::Json optional_json(const std::optional<T>& v) {
  if (!v) return json::Json(nullptr);
  return json::Json(*v);
}

}  // namespace

std::string_view dehu_tipo_name(DehuTipo tipo) {
  return tipo == DehuTipo::Comunicacion ? "comunicacion" : "notificacion";
}

std::optional<DehuTipo> dehu_tipo_from_name(std::string_view name) {
  if (name == "comunicacion") return DehuTipo::Comunicacion;
  if (name == "notificacion") return DehuTipo::Notificacion;
  return std::nullopt;
}

json::Json dehu_item_to_json(const DehuItem& item) {
  json::Json o = json::Json::object();
  detail::dehu_head_to_json(o, item);
  o["emisor_raiz"] = optional_json(item.emisor_raiz);
  o["puesta_disposicion"] = item.puesta_disposicion;
  o["puesta_disposicion_ts"] = item.puesta_disposicion_ts;
  o["plazo_hasta_ts"] = optional_json(item.plazo_hasta_ts);
  o["seen"] = item.seen;
  return o;
}

json::Json dehu_items_to_json(const std::vector<DehuItem>& items) {
  json::Json a = json::Json::array();
  for (const auto& item : items) a.push_back(dehu_item_to_json(item));
  return a;
}

std::string dehu_item_write_json(const std::vector<DehuItem>& items) {
  return json::write_compact(dehu_items_to_json(items));
}

namespace {

struct DehuItemSpec : detail::KeyTable<DehuItemSpec> {
  using Record = DehuItem;
  static constexpr std::array<std::string_view, 11> kKeys = {
      "identificador",         "codigo_origen",  "tipo",        "concepto",
      "descripcion",           "emisor",         "emisor_raiz", "puesta_disposicion",
      "puesta_disposicion_ts", "plazo_hasta_ts", "seen"};
  // Fields 1 (codigo_origen), 4, 6, 9 and 10 may be absent.
  static constexpr std::array<int, 6> kRequired = {0, 2, 3, 5, 7, 8};

  static bool set(DehuItem& r, int field, detail::Scalar& v) {
    if (field < detail::kDehuHeadFields) return detail::dehu_head_set(r, field, v);
    switch (field) {
      case 6:
        return detail::scalar_opt_text(v, r.emisor_raiz);
      case 7:
        return detail::scalar_text(v, r.puesta_disposicion);
      case 8:
        return detail::scalar_int(v, r.puesta_disposicion_ts);
      case 9:
        return detail::scalar_opt_int(v, r.plazo_hasta_ts);
      case 10:
        return detail::scalar_bool(v, r.seen);
      default:
        return false;
    }
  }
};

}  // namespace

json::Read<std::vector<DehuItem>> dehu_items_parse(std::string_view text) {
  return detail::read_flat_records<DehuItemSpec>(text, true);
}

json::Json dehu_status_to_json(const DehuStatus& s) {
  json::Json o = json::Json::object();
  o["fingerprint"] = s.fingerprint;
  o["nif"] = s.nif;
  o["checked_at"] = s.checked_at;
  o["notificaciones"] = s.notificaciones;
  o["comunicaciones"] = s.comunicaciones;
  o["oldest_ts"] = optional_json(s.oldest_ts);
  o["items"] = dehu_items_to_json(s.items);
  o["error"] = optional_json(s.error);
  o["archived"] = s.archived;
  o["via"] = optional_json(s.via);
  o["known_at"] = optional_json(s.known_at);
  return o;
}

std::string dehu_status_json(const DehuStatus& status) { return json::write_compact(dehu_status_to_json(status)); }

DehuStatus dehu_status_keeping_known(DehuStatus fresh, const std::optional<DehuStatus>& stored) {
  if (!fresh.error) {
    fresh.known_at = fresh.checked_at;
    return fresh;
  }
  fresh.known_at.reset();
  if (!stored) return fresh;
  // A status stored before known_at was kept knows its items when it had no error.
  const std::optional<std::int64_t> known = stored->known_at ? stored->known_at
                                            : stored->error  ? std::nullopt
                                                             : std::optional<std::int64_t>(stored->checked_at);
  if (!known) return fresh;
  fresh.notificaciones = stored->notificaciones;
  fresh.comunicaciones = stored->comunicaciones;
  fresh.oldest_ts = stored->oldest_ts;
  fresh.items = stored->items;
  fresh.via = stored->via;
  fresh.archived = stored->archived;
  fresh.known_at = known;
  return fresh;
}

void dehu_items_mark_seen(DehuStatus& status, const SeenIds& seen) {
  std::uint64_t archived = 0;
  for (auto& item : status.items) {
    item.seen = seen.contains(item.identificador);
    if (item.seen) ++archived;
  }
  status.archived = archived;
}

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DehuTipo> JsonRead<vq::db::DehuTipo>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (const auto tipo = vq::db::dehu_tipo_from_name(s)) return *tipo;
  return std::unexpected(JsonError{
      "unknown variant `" + util::quoted_excerpt(s) + "`, expected `comunicacion` or `notificacion`", {}, {}});
}

Read<vq::db::DehuItem> JsonRead<vq::db::DehuItem>::read(const Json& v) {
  Fields f(v, "struct DehuItem");
  vq::db::DehuItem item;
  item.identificador = f.req<std::string>("identificador");
  item.codigo_origen = f.opt<std::string>("codigo_origen");
  item.tipo = f.req<vq::db::DehuTipo>("tipo");
  item.concepto = f.req<std::string>("concepto");
  item.descripcion = f.opt<std::optional<std::string>>("descripcion");
  item.emisor = f.req<std::string>("emisor");
  item.emisor_raiz = f.opt<std::optional<std::string>>("emisor_raiz");
  item.puesta_disposicion = f.req<std::string>("puesta_disposicion");
  item.puesta_disposicion_ts = f.req<std::int64_t>("puesta_disposicion_ts");
  item.plazo_hasta_ts = f.opt<std::optional<std::int64_t>>("plazo_hasta_ts");
  item.seen = f.opt<bool>("seen", false);
  if (f.error()) return std::unexpected(*f.error());
  return item;
}

}  // namespace vq::json

namespace vq::db {

DbResult<SeenIds> dehu_seen_ids(Db& db) {
  SeenIds ids;
  auto conn = db.lock();
  auto r = conn->query("SELECT identificador FROM dehu_seen WHERE seen = 1", {}, [&](const Row& row) -> DbResult<void> {
    auto id = row.get_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.insert(std::move(*id));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ids;
}

DbResult<DehuStatus> dehu_status_row_read(const Row& row) {
  DehuStatus s;
  auto fp = row.get_text(0);
  if (!fp) return std::unexpected(std::move(fp.error()));
  s.fingerprint = std::move(*fp);
  auto nif = row.get_text(1);
  if (!nif) return std::unexpected(std::move(nif.error()));
  s.nif = std::move(*nif);
  auto checked = row.get_int64(2);
  if (!checked) return std::unexpected(std::move(checked.error()));
  s.checked_at = *checked;
  auto n = row.get_int64(3);
  if (!n) return std::unexpected(std::move(n.error()));
  s.notificaciones = static_cast<std::uint64_t>(*n);
  auto c = row.get_int64(4);
  if (!c) return std::unexpected(std::move(c.error()));
  s.comunicaciones = static_cast<std::uint64_t>(*c);
  auto oldest = row.get_opt_int64(5);
  if (!oldest) return std::unexpected(std::move(oldest.error()));
  s.oldest_ts = *oldest;
  auto items = row.get_text(6);
  if (!items) return std::unexpected(std::move(items.error()));
  if (auto parsed = dehu_items_parse(*items)) s.items = std::move(*parsed);
  auto error = row.get_opt_text(7);
  if (!error) return std::unexpected(std::move(error.error()));
  s.error = std::move(*error);
  auto via = row.get_opt_text(8);
  if (!via) return std::unexpected(std::move(via.error()));
  s.via = std::move(*via);
  auto known = row.get_opt_int64(9);
  if (!known) return std::unexpected(std::move(known.error()));
  s.known_at = *known;
  return s;
}

DbResult<std::vector<DehuStatus>> dehu_status_load_all(Db& db) {
  auto seen = dehu_seen_ids(db);
  if (!seen) return std::unexpected(std::move(seen.error()));
  auto conn = db.lock();
  auto rows = conn->query_rows(kDehuStatusSelect, {}, dehu_status_row_read);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& s : *rows) dehu_items_mark_seen(s, *seen);
  return rows;
}

DbResult<void> dehu_status_upsert(Db& db, const DehuStatus& s) {
  auto conn = db.lock();
  const std::string key = util::ascii_uppercase(s.fingerprint);
  const std::string items = dehu_item_write_json(s.items);
  auto r = conn->execute(
      "INSERT INTO dehu_status (fingerprint, nif, checked_at, notificaciones, comunicaciones, oldest_ts, items_json, "
      "error, via, known_at)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
      "             ON CONFLICT(fingerprint) DO UPDATE SET nif = excluded.nif, checked_at = excluded.checked_at,\n"
      "               notificaciones = excluded.notificaciones, comunicaciones = excluded.comunicaciones,\n"
      "               oldest_ts = excluded.oldest_ts, items_json = excluded.items_json, error = excluded.error, "
      "via = excluded.via, known_at = excluded.known_at",
      {key, s.nif, s.checked_at, static_cast<std::int64_t>(s.notificaciones),
       static_cast<std::int64_t>(s.comunicaciones), s.oldest_ts, items, s.error, s.via, s.known_at});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vq::db
