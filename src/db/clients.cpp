#include "db/clients.hpp"

#include <tuple>

#include "db/prepared_write.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"

namespace vq::db {

std::string client_nif_normalize(std::string_view nif) { return util::ascii_uppercase(util::trim_white_space(nif)); }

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
  if (f.ok() && c.updated_at > util::kLatestStamp)
    f.fail(JsonError{util::stamp_too_late_text("updated_at", c.updated_at), {}, {}});
  if (f.error()) return std::unexpected(*f.error());
  return c;
}

}  // namespace vq::json

namespace vq::db {

DbResult<DehuClient> dehu_client_row_read(const Row& row) {
  DehuClient c;
  auto nif = row.get_text(0);
  if (!nif) return std::unexpected(std::move(nif.error()));
  c.nif = std::move(*nif);
  auto nombre = row.get_text(1);
  if (!nombre) return std::unexpected(std::move(nombre.error()));
  c.nombre = std::move(*nombre);
  for (auto [index, field] : {std::pair{2, &c.entidad}, std::pair{3, &c.enabled}, std::pair{4, &c.deleted}}) {
    auto b = row.get_bool(index);
    if (!b) return std::unexpected(std::move(b.error()));
    *field = *b;
  }
  auto at = row.get_int64(5);
  if (!at) return std::unexpected(std::move(at.error()));
  c.updated_at = *at;
  auto by = row.get_text(6);
  if (!by) return std::unexpected(std::move(by.error()));
  c.updated_by = std::move(*by);
  return c;
}

bool dehu_client_later(const DehuClient& a, const DehuClient& b) {
  return std::tie(a.updated_at, a.updated_by, a.nombre, a.entidad, a.enabled, a.deleted) >
         std::tie(b.updated_at, b.updated_by, b.nombre, b.entidad, b.enabled, b.deleted);
}

namespace {

constexpr std::string_view kClientSelect =
    "SELECT nif, nombre, entidad, enabled, deleted, updated_at, updated_by FROM dehu_clients";

// The upsert of dehu_clients_upsert on a connection inside a transaction.
DbResult<std::int64_t> upsert_clients(Connection& conn, const std::vector<DehuClient>& clients) {
  auto stmt = conn.prepare(
      "INSERT INTO dehu_clients (nif, nombre, entidad, enabled, deleted, updated_at, updated_by) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7)\n"
      "                 ON CONFLICT(nif) DO UPDATE SET nombre = excluded.nombre, entidad = excluded.entidad, "
      "enabled = excluded.enabled,\n"
      "                   deleted = excluded.deleted, updated_at = excluded.updated_at, updated_by = "
      "excluded.updated_by\n"
      "                 WHERE (excluded.updated_at, excluded.updated_by, excluded.nombre, excluded.entidad,\n"
      "                        excluded.enabled, excluded.deleted)\n"
      "                     > (dehu_clients.updated_at, dehu_clients.updated_by, dehu_clients.nombre,\n"
      "                        dehu_clients.entidad, dehu_clients.enabled, dehu_clients.deleted)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t count = 0;
  for (const auto& c : clients) {
    const std::string nif = client_nif_normalize(c.nif);
    const std::string nombre = detail::trimmed(c.nombre);
    auto n = detail::run_change(*stmt, {nif, nombre, c.entidad, c.enabled, c.deleted, c.updated_at, c.updated_by});
    if (!n) return std::unexpected(std::move(n.error()));
    count += *n;
  }
  return count;
}

DbResult<std::optional<DehuClient>> stored_client(Connection& conn, const std::string& nif) {
  return conn.query_optional(std::string(kClientSelect) + " WHERE nif = ?1", {nif}, dehu_client_row_read);
}

// The stamp of this PC's own edit of the stored client (see own_edit_stamp).
std::int64_t client_edit_stamp(const std::optional<DehuClient>& stored) {
  return detail::own_edit_stamp(stored ? std::optional(stored->updated_at) : std::nullopt);
}

}  // namespace

DbResult<std::int64_t> dehu_clients_upsert(Db& db, const std::vector<DehuClient>& clients) {
  return db.transaction([&](Connection& conn) { return upsert_clients(conn, clients); });
}

DbResult<DehuClient> dehu_client_save_own(Db& db, DehuClient client, std::string_view by) {
  client.nif = client_nif_normalize(client.nif);
  client.nombre = detail::trimmed(client.nombre);
  client.updated_by = std::string(by);
  return db.transaction([&](Connection& conn) -> DbResult<DehuClient> {
    auto stored = stored_client(conn, client.nif);
    if (!stored) return std::unexpected(std::move(stored.error()));
    client.updated_at = client_edit_stamp(*stored);
    if (auto up = upsert_clients(conn, {client}); !up) return std::unexpected(std::move(up.error()));
    return client;
  });
}

DbResult<bool> dehu_client_delete_own(Db& db, std::string_view nif, std::string_view by) {
  const std::string key = client_nif_normalize(nif);
  return db.transaction([&](Connection& conn) -> DbResult<bool> {
    auto stored = stored_client(conn, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored || (*stored)->deleted) return false;
    DehuClient client = **stored;
    client.enabled = false;
    client.deleted = true;
    client.updated_at = client_edit_stamp(*stored);
    client.updated_by = std::string(by);
    if (auto up = upsert_clients(conn, {client}); !up) return std::unexpected(std::move(up.error()));
    return true;
  });
}

DbResult<std::vector<DehuClient>> dehu_clients_select(Db& db, bool include_deleted) {
  auto rows = db.with([](Connection& conn) {
    return conn.query_rows(std::string(kClientSelect) + " ORDER BY nombre", {}, dehu_client_row_read);
  });
  if (!rows) return rows;
  if (!include_deleted) std::erase_if(*rows, [](const DehuClient& c) { return c.deleted; });
  return rows;
}

DbResult<std::optional<DehuStatus>> dehu_status_by_key(Db& db, std::string_view holder_key) {
  auto seen = dehu_seen_ids(db);
  if (!seen) return std::unexpected(std::move(seen.error()));
  const std::string upper = detail::key_upper(holder_key);
  auto conn = db.lock();
  auto row =
      conn->query_optional(std::string(kDehuStatusSelect) + " WHERE fingerprint = ?1", {upper}, dehu_status_row_read);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) dehu_items_mark_seen(**row, *seen);
  return row;
}

}  // namespace vq::db
