/*
 * Keeps the last check result of each holder in table dehu_status and converts it between record,
 * JSON and row. One field table describes an item for both writing and reading, and one column
 * list yields the SELECT and the upsert, so the row reader's positions and the bound values must
 * follow that list. A failed check is merged with the stored status by dehu_status_keeping_known
 * before dehu_status_upsert writes the row, items as JSON text. On loading, the marks of table
 * dehu_seen are laid over the parsed items, which also computes archived.
 */
#include "db/dehu_status.hpp"

#include <array>
#include <string>
#include <tuple>

#include "db/dehu_item_head.hpp"
#include "db/flat_record_sax.hpp"
#include "util/text.hpp"

namespace vq::db {

// A value other than Comunicacion is written as "notificacion", so a kind added to the enum needs
// its own case here and in dehu_tipo_from_name.
std::string_view dehu_tipo_name(DehuTipo tipo) {
  return tipo == DehuTipo::Comunicacion ? "comunicacion" : "notificacion";
}

// The comparison is exact: "Notificacion" with a capital gives none.
std::optional<DehuTipo> dehu_tipo_from_name(std::string_view name) {
  if (name == "comunicacion") return DehuTipo::Comunicacion;
  if (name == "notificacion") return DehuTipo::Notificacion;
  return std::nullopt;
}

namespace {

// An item's fields: the keys of its JSON form, in order.
constexpr auto kDehuItemFields =
    std::tuple_cat(detail::dehu_head_fields<DehuItem>(fields::Need::Optional),
                   std::tuple{
                       fields::optional("emisor_raiz", &DehuItem::emisor_raiz),
                       fields::required("puesta_disposicion", &DehuItem::puesta_disposicion),
                       fields::required("puesta_disposicion_ts", &DehuItem::puesta_disposicion_ts),
                       fields::optional("plazo_hasta_ts", &DehuItem::plazo_hasta_ts),
                       fields::optional("seen", &DehuItem::seen),
                   });

}  // namespace

json::Json dehu_item_to_json(const DehuItem& item) { return fields::to_json(item, kDehuItemFields); }

json::Json dehu_items_to_json(const std::vector<DehuItem>& items) {
  json::Json a = json::Json::array();
  for (const auto& item : items) a.push_back(dehu_item_to_json(item));
  return a;
}

// This text goes into column items_json, and dehu_items_parse reads it back through the same field
// table; renaming a key there affects rows already stored.
std::string dehu_item_write_json(const std::vector<DehuItem>& items) {
  return json::write_compact(dehu_items_to_json(items));
}

json::Read<std::vector<DehuItem>> dehu_items_parse(std::string_view text) {
  return detail::read_flat_records<detail::TableSpec<kDehuItemFields>>(text, true);
}

// archived comes from the record as it stands: after dehu_status_row_read alone it is still 0,
// until dehu_items_mark_seen has run.
json::Json dehu_status_to_json(const DehuStatus& s) {
  json::Json o = json::Json::object();
  o["fingerprint"] = s.fingerprint;
  o["nif"] = s.nif;
  o["checked_at"] = s.checked_at;
  o["notificaciones"] = s.notificaciones;
  o["comunicaciones"] = s.comunicaciones;
  o["oldest_ts"] = fields::json_value(s.oldest_ts);
  o["items"] = dehu_items_to_json(s.items);
  o["error"] = fields::json_value(s.error);
  o["archived"] = s.archived;
  o["via"] = fields::json_value(s.via);
  o["known_at"] = fields::json_value(s.known_at);
  return o;
}

std::string dehu_status_json(const DehuStatus& status) { return json::write_compact(dehu_status_to_json(status)); }

// Example: the stored status is a good check at 100 and the fresh one failed at 200. The result
// has checked_at 200 and the new error, but the items and counts of 100 and known_at 100. If the
// next check at 300 fails too, known_at 100 is carried on, not 200. The fingerprint and nif are
// those of the fresh status.
DehuStatus dehu_status_keeping_known(DehuStatus fresh, const std::optional<DehuStatus>& stored) {
  if (!fresh.error) {
    fresh.known_at = fresh.checked_at;
    return fresh;
  }
  // Whatever known_at the caller passed is dropped, since a failed check read no items; a time is
  // set again below only together with the stored items it belongs to.
  fresh.known_at.reset();
  if (!stored) return fresh;
  // A status stored before known_at was kept knows its items when it had no error.
  const std::optional<std::int64_t> known = stored->known_at ? stored->known_at
                                            : stored->error  ? std::nullopt
                                                             : std::optional<std::int64_t>(stored->checked_at);
  // With nothing known, the fresh status goes back with its own counts and items, and known_at
  // stays empty.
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

// Both outcomes are assigned, so a seen value that came from the stored JSON is replaced even when
// the item has left the archive. With three items of which two are in the set, archived becomes 2;
// notificaciones and comunicaciones still count the archived ones.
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

// Faults are gathered in f while the fields are read, so the item may be used only after f.error()
// has been checked.
Read<vq::db::DehuItem> JsonRead<vq::db::DehuItem>::read(const Json& v) {
  Fields f(v, "struct DehuItem");
  auto item = vq::db::fields::read<vq::db::DehuItem>(f, vq::db::kDehuItemFields);
  if (f.error()) return std::unexpected(*f.error());
  return item;
}

}  // namespace vq::json

namespace vq::db {

namespace {

// The columns of table dehu_status, in the order dehu_status_row_read takes
// them and an upsert binds them. The first is the key.
constexpr std::array<std::string_view, 10> kStatusColumns = {
    "fingerprint", "nif",   "checked_at", "notificaciones", "comunicaciones", "oldest_ts",
    "items_json",  "error", "via",        "known_at"};

// The columns from position `from` on, each as `part(name, position)` writes
// it (positions counted from 1), separated by commas.
template <class Part>
std::string status_columns(std::size_t from, Part part) {
  std::string out;
  for (std::size_t i = from; i < kStatusColumns.size(); ++i) {
    if (i > from) out += ", ";
    // The position is that in the whole column list, not in the part written: starting from 1, the
    // first call gets "nif" and 2. This keeps a "?n" placeholder tied to its column.
    out += part(std::string(kStatusColumns[i]), i + 1);
  }
  return out;
}

std::string column_name(const std::string& name, std::size_t) { return name; }

}  // namespace

// Built during static initialization, so initializers of globals in other source files must not
// rely on it.
const std::string kDehuStatusSelect = "SELECT " + status_columns(0, column_name) + " FROM dehu_status";

// Items taken out of the archive have a mark with seen 0 and are left out. A row that cannot be
// read fails the whole call instead of giving a shorter set.
DbResult<SeenIds> dehu_seen_ids(Db& db) {
  SeenIds ids;
  auto conn = db.read();
  auto r = conn->query("SELECT identificador FROM dehu_seen WHERE seen = 1", {}, [&](const Row& row) -> DbResult<void> {
    auto id = row.get_text(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.insert(std::move(*id));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ids;
}

// The numbers passed to row are positions in kStatusColumns; a column inserted in the middle
// shifts those after it here and in the values bound by dehu_status_upsert.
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
  // The table holds counts as signed 64-bit integers; this cast reverses the one made in
  // dehu_status_upsert.
  s.notificaciones = static_cast<std::uint64_t>(*n);
  auto c = row.get_int64(4);
  if (!c) return std::unexpected(std::move(c.error()));
  s.comunicaciones = static_cast<std::uint64_t>(*c);
  auto oldest = row.get_opt_int64(5);
  if (!oldest) return std::unexpected(std::move(oldest.error()));
  s.oldest_ts = *oldest;
  auto items = row.get_text(6);
  if (!items) return std::unexpected(std::move(items.error()));
  // A parse error is dropped on purpose: one unreadable list would otherwise make
  // dehu_status_load_all fail for all holders. The counts still come from their own columns, so
  // they can be above zero while items is empty.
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
  auto conn = db.read();
  auto rows = conn->query_rows(kDehuStatusSelect, {}, dehu_status_row_read);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The seen flags inside items_json date from when the row was stored; this pass brings them in
  // line with the current marks.
  for (auto& s : *rows) dehu_items_mark_seen(s, *seen);
  return rows;
}

DbResult<void> dehu_status_upsert(Db& db, const DehuStatus& s) {
  auto conn = db.lock();
  // The conflict test compares the stored key, so upper-casing makes spellings that differ in
  // ASCII case share one row. The caller's record is not changed.
  const std::string key = util::ascii_uppercase(s.fingerprint);
  const std::string items = dehu_item_write_json(s.items);
  // Gives "?1, ?2" up to "?10" for the values and "nif = excluded.nif" and so on for the update,
  // which starts at position 1 because the key at 0 is what conflicted. It is built once, on the
  // first call.
  static const std::string upsert =
      "INSERT INTO dehu_status (" + status_columns(0, column_name) + ") VALUES (" +
      status_columns(0, [](const std::string&, std::size_t n) { return "?" + std::to_string(n); }) +
      ") ON CONFLICT(fingerprint) DO UPDATE SET " +
      status_columns(1, [](const std::string& c, std::size_t) { return c + " = excluded." + c; });
  // The values stand in the order of kStatusColumns. archived has no column and is left out.
  auto r = conn->execute(upsert,
                         {key, s.nif, s.checked_at, static_cast<std::int64_t>(s.notificaciones),
                          static_cast<std::int64_t>(s.comunicaciones), s.oldest_ts, items, s.error, s.via, s.known_at});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace vq::db
