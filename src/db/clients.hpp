// The agency's clients (table dehu_clients): persons and companies watched at
// the notification service with the agency's own certificates. A removed
// client stays as a row marked deleted so that the removal reaches the other
// PCs; between PCs the later version wins (dehu_client_later).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "util/json.hpp"

namespace vq::db {

struct AgencyClient {
  std::string nif;     // the key: trimmed, ASCII letters upper-cased when stored
  std::string nombre;  // trimmed when stored
  bool entidad = false;
  bool enabled = true;
  bool deleted = false;
  std::int64_t updated_at = 0;
  std::string updated_by;

  bool operator==(const AgencyClient&) const = default;
};

// The nif as stored: Unicode white space trimmed, ASCII letters upper-cased.
std::string client_nif_normalize(std::string_view nif);
// "NIF:" + the normalised nif: the key of a client's status.
std::string client_status_key(std::string_view nif);
inline constexpr std::string_view kClientKeyPrefix = "NIF:";

// The tax number under which the notification service knows a certificate's
// holder: for representatives and company seals the organisation's, else the
// holder's own, each falling back to the other.
std::optional<std::string> cert_dehu_nif(bool organisation_kind, const std::optional<std::string>& nif,
                                         const std::optional<std::string>& organization_id);

// The keys of the JSON form of a client, in its order.
std::span<const std::string_view> agency_client_keys();
json::Json dehu_client_to_json(const AgencyClient& client);
std::string dehu_client_json(const AgencyClient& client);

// ------------------------------------------------------------ database

// True when `a` is the later of two versions of one client: the later
// updated_at; at equal times the greater updated_by, then the greater content
// field by field in the order of the client's field table
// (fields::version_order; texts byte for byte, false before true). Every
// PC breaks a tie of time stamps the same way, so the PCs of an office end
// with the same version; equal versions are never later than each other.
bool dehu_client_later(const AgencyClient& a, const AgencyClient& b);

// Stores the clients in one transaction (nif normalised, nombre trimmed); a
// stored row is replaced only by a later version (dehu_client_later, the
// same order in SQL). Returns the number of rows inserted or replaced.
DbResult<std::int64_t> dehu_clients_upsert(Db& db, const std::vector<AgencyClient>& clients);
// This PC's own save of a client, in one transaction: nif normalised, nombre
// trimmed, updated_by `by`, updated_at now or one second past the stored
// row's stamp when that is not earlier, so it replaces the row whatever was
// stored meanwhile. Returns the row written.
DbResult<AgencyClient> dehu_client_save_own(Db& db, AgencyClient client, std::string_view by);
// This PC's own removal, in one transaction: the live client with that nif
// (normalised) is marked deleted and not enabled, stamped as above. False
// when there is no such client (nothing written).
DbResult<bool> dehu_client_delete_own(Db& db, std::string_view nif, std::string_view by);
// Every client ordered by nombre (byte order); deleted ones only when asked.
DbResult<std::vector<AgencyClient>> dehu_clients_select(Db& db, bool include_deleted);
// Maps a row of nif, nombre, entidad, enabled, deleted, updated_at, updated_by.
DbResult<AgencyClient> dehu_client_row_read(const Row& row);
// The stored status under a holder key (upper-cased), with its archived items
// marked; none when there is no row.
DbResult<std::optional<DehuStatus>> dehu_status_by_key(Db& db, std::string_view holder_key);

}  // namespace vq::db

namespace vq::json {
// deleted is false when absent; every other key is required.
template <>
struct JsonRead<vq::db::AgencyClient> {
  static Read<vq::db::AgencyClient> read(const Json& v);
};
}  // namespace vq::json
