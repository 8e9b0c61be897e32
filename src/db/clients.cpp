/*
 * Keeps the agency's clients in dehu_clients and converts them to and from JSON, with one field
 * table, kClientFields, behind the keys, the column lists, the upsert and the row reader. Client
 * writes end in upsert_clients, whose SQL leaves a stored row alone unless the new version is
 * later. Records from elsewhere arrive there with their own stamps; an own save or removal first
 * reads the stored row and derives its stamp from it, so that read and the write must stay in one
 * transaction.
 */
#include "db/clients.hpp"

#include <tuple>

#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "util/datetime.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The client's fields: the JSON form's keys in order, and the columns of
// table dehu_clients.
constexpr auto kClientFields = std::tuple{
    fields::required("nif", &AgencyClient::nif),
    fields::required("nombre", &AgencyClient::nombre),
    fields::required("entidad", &AgencyClient::entidad),
    fields::required("enabled", &AgencyClient::enabled),
    fields::optional("deleted", &AgencyClient::deleted),
    fields::required("updated_at", &AgencyClient::updated_at),
    fields::required("updated_by", &AgencyClient::updated_by),
};

// Both dehu_client_later and the WHERE of the upsert are built from this order, so the comparison
// in C++ and the one in SQL cannot drift apart.
constexpr auto kClientOrder = fields::version_order(kClientFields, "updated_at", "updated_by");

}  // namespace

std::string client_nif_normalize(std::string_view nif) { return util::ascii_uppercase(util::trim_white_space(nif)); }

std::string client_status_key(std::string_view nif) {
  return std::string(kClientKeyPrefix) + client_nif_normalize(nif);
}

std::optional<std::string> cert_dehu_nif(bool organisation_kind, const std::optional<std::string>& nif,
                                         const std::optional<std::string>& organization_id) {
  // Only a missing value falls back to the other: one that is present but empty is returned as it
  // is.
  if (organisation_kind) return organization_id ? organization_id : nif;
  return nif ? nif : organization_id;
}

std::span<const std::string_view> agency_client_keys() {
  // Static, because the span returned still points into the array after the call has ended.
  static constexpr auto keys = fields::keys(kClientFields);
  return keys;
}

json::Json dehu_client_to_json(const AgencyClient& c) { return fields::to_json(c, kClientFields); }

std::string dehu_client_json(const AgencyClient& client) { return json::write_compact(dehu_client_to_json(client)); }

}  // namespace vq::db

namespace vq::json {

Read<vq::db::AgencyClient> JsonRead<vq::db::AgencyClient>::read(const Json& v) {
  Fields f(v, "struct DehuClient");
  auto c = vq::db::fields::read<vq::db::AgencyClient>(f, vq::db::kClientFields);
  // The later stamp wins between versions, so one from the far future would outrank ordinary edits
  // made after it. The test waits for f.ok() so that an earlier error is the one reported.
  if (f.ok() && c.updated_at > util::kLatestStamp) f.fail(JsonError{util::stamp_too_late_text("updated_at"), {}, {}});
  if (f.error()) return std::unexpected(*f.error());
  return c;
}

}  // namespace vq::json

namespace vq::db {

DbResult<AgencyClient> dehu_client_row_read(const Row& row) {
  return fields::row_read<AgencyClient>(row, kClientFields);
}

bool dehu_client_later(const AgencyClient& a, const AgencyClient& b) {
  return fields::version_later(a, b, kClientFields, kClientOrder);
}

namespace {

const std::string kClientSelect = "SELECT " + fields::column_list(kClientFields) + " FROM dehu_clients";

// The upsert of dehu_clients_upsert on a connection inside a transaction.
DbResult<std::int64_t> upsert_clients(Connection& conn, const std::vector<AgencyClient>& clients) {
  // `excluded` is the incoming row and `dehu_clients` the stored one. When the WHERE does not
  // hold, SQLite skips the update without an error and counts no change.
  static const std::string kUpsert = "INSERT INTO dehu_clients (" + fields::column_list(kClientFields) + ") VALUES (" +
                                     fields::placeholders(kClientFields) + ")\n ON CONFLICT(nif) DO UPDATE SET " +
                                     fields::excluded_sets(kClientFields) + "\n WHERE " +
                                     fields::version_later_sql(kClientFields, kClientOrder, "excluded", "dehu_clients");
  auto stmt = conn.prepare(kUpsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t count = 0;
  for (const auto& c : clients) {
    // Normalised before binding, since otherwise " 12a" and "12A" would be bound as different keys
    // and miss the conflict on nif.
    AgencyClient row = c;
    row.nif = client_nif_normalize(c.nif);
    row.nombre = detail::trimmed(c.nombre);
    const fields::Values values(row, kClientFields);
    auto n = detail::run_change(*stmt, values.params());
    if (!n) return std::unexpected(std::move(n.error()));
    // Adds 1 for a row inserted or replaced and 0 for one kept: three clients of which one is
    // older than its row give 2.
    count += *n;
  }
  return count;
}

// `nif` must already be normalised, since it is bound as given. A client marked deleted is found
// too.
DbResult<std::optional<AgencyClient>> stored_client(Connection& conn, const std::string& nif) {
  return conn.query_optional(std::string(kClientSelect) + " WHERE nif = ?1", {nif}, dehu_client_row_read);
}

// The stamp of this PC's own edit of the stored client (see own_edit_stamp).
std::int64_t client_edit_stamp(const std::optional<AgencyClient>& stored) {
  // With a stored stamp of 1000 and a clock at 990 the edit gets 1001; without a stored row it
  // gets the clock's time.
  return detail::own_edit_stamp(stored ? std::optional(stored->updated_at) : std::nullopt);
}

}  // namespace

DbResult<std::int64_t> dehu_clients_upsert(Db& db, const std::vector<AgencyClient>& clients) {
  return db.transaction([&](Connection& conn) { return upsert_clients(conn, clients); });
}

DbResult<AgencyClient> dehu_client_save_own(Db& db, AgencyClient client, std::string_view by) {
  client.nif = client_nif_normalize(client.nif);
  client.nombre = detail::trimmed(client.nombre);
  client.updated_by = std::string(by);
  return db.transaction([&](Connection& conn) -> DbResult<AgencyClient> {
    auto stored = stored_client(conn, client.nif);
    if (!stored) return std::unexpected(std::move(stored.error()));
    client.updated_at = client_edit_stamp(*stored);
    if (auto up = upsert_clients(conn, {client}); !up) return std::unexpected(std::move(up.error()));
    // Returned without reading it back: nif and nombre were normalised above, so upsert_clients
    // has nothing left to change in them.
    return client;
  });
}

DbResult<bool> dehu_client_delete_own(Db& db, std::string_view nif, std::string_view by) {
  const std::string key = client_nif_normalize(nif);
  return db.transaction([&](Connection& conn) -> DbResult<bool> {
    auto stored = stored_client(conn, key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A client already deleted keeps its stamp and author, so repeating a removal makes no new
    // version.
    if (!*stored || (*stored)->deleted) return false;
    AgencyClient client = **stored;
    client.enabled = false;
    client.deleted = true;
    client.updated_at = client_edit_stamp(*stored);
    client.updated_by = std::string(by);
    if (auto up = upsert_clients(conn, {client}); !up) return std::unexpected(std::move(up.error()));
    return true;
  });
}

DbResult<std::vector<AgencyClient>> dehu_clients_select(Db& db, bool include_deleted) {
  // The lambda ends the life of the borrowed connection before the filtering, so the reader or the
  // shared lock is given up as soon as the rows are in memory.
  auto rows = [&] {
    auto conn = db.read();
    return conn->query_rows(std::string(kClientSelect) + " ORDER BY nombre", {}, dehu_client_row_read);
  }();
  if (!rows) return rows;
  if (!include_deleted) std::erase_if(*rows, [](const AgencyClient& c) { return c.deleted; });
  return rows;
}

DbResult<std::optional<DehuStatus>> dehu_status_by_key(Db& db, std::string_view holder_key) {
  // Fetched before `conn` exists: `conn` may hold the lock on the one shared connection, so
  // nothing that takes `db` again is called while it lives.
  auto seen = dehu_seen_ids(db);
  if (!seen) return std::unexpected(std::move(seen.error()));
  const std::string upper = detail::key_upper(holder_key);
  auto conn = db.read();
  auto row = conn->query_optional(kDehuStatusSelect + " WHERE fingerprint = ?1", {upper}, dehu_status_row_read);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) dehu_items_mark_seen(**row, *seen);
  return row;
}

}  // namespace vq::db
