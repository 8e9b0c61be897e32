// The last notification-service check of each watched certificate or agency
// client (table dehu_status), with its pending items, and the archive marks
// applied when statuses are loaded. Rows are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace vq::db {

// The kind of an item; written "comunicacion" / "notificacion".
enum class DehuTipo { Comunicacion, Notificacion };

std::string_view dehu_tipo_name(DehuTipo tipo);
// The kind a written name stands for; none for any other text.
std::optional<DehuTipo> dehu_tipo_from_name(std::string_view name);
// The JSON form of a kind is its written name.
inline void to_json(json::Json& j, DehuTipo tipo) { j = dehu_tipo_name(tipo); }

// One pending notification or communication as the service listed it.
struct DehuItem {
  std::string identificador;
  std::string codigo_origen;  // "" when absent on reading
  DehuTipo tipo = DehuTipo::Notificacion;
  std::string concepto;
  std::optional<std::string> descripcion;
  std::string emisor;
  std::optional<std::string> emisor_raiz;
  std::string puesta_disposicion;          // the date as the service wrote it
  std::int64_t puesta_disposicion_ts = 0;  // the same date, Unix seconds
  std::optional<std::int64_t> plazo_hasta_ts;
  bool seen = false;  // the item carries an archive mark

  bool operator==(const DehuItem&) const = default;
};

struct DehuStatus {
  std::string fingerprint;  // the holder key (fingerprint or "NIF:..."); stored upper-cased
  std::string nif;
  std::int64_t checked_at = 0;
  std::uint64_t notificaciones = 0;  // as the check counted them, never recomputed
  std::uint64_t comunicaciones = 0;
  std::optional<std::int64_t> oldest_ts;
  std::vector<DehuItem> items;
  std::optional<std::string> error;
  std::uint64_t archived = 0;  // computed when loading, never stored
  std::optional<std::string> via;
  // When the items and counts were read from the service: checked_at after a
  // good check; after a failed one that kept the last known items, the time
  // of that last good check; none when no check has answered.
  std::optional<std::int64_t> known_at{};

  bool operator==(const DehuStatus&) const = default;
};

using SeenIds = std::unordered_set<std::string>;

json::Json dehu_item_to_json(const DehuItem& item);
// The item list as one compact JSON array, every object with its eleven keys.
json::Json dehu_items_to_json(const std::vector<DehuItem>& items);
std::string dehu_item_write_json(const std::vector<DehuItem>& items);

// Reads an item list; any fault anywhere makes the whole text unreadable.
json::Read<std::vector<DehuItem>> dehu_items_parse(std::string_view text);

// The status object that replies carry (keys fingerprint, nif, checked_at,
// notificaciones, comunicaciones, oldest_ts, items, error, archived, via,
// known_at).
json::Json dehu_status_to_json(const DehuStatus& status);
std::string dehu_status_json(const DehuStatus& status);

// The status to store for a fresh check given the stored one: a good check
// as it is; a failed check keeps the stored status's last known items,
// counts, oldest date, answering certificate and their time (known_at), with
// its own time and error, so that the service being down hides nothing that
// was known.
DehuStatus dehu_status_keeping_known(DehuStatus fresh, const std::optional<DehuStatus>& stored);

// Sets seen on every item from the set of archived identifiers and counts
// them into archived.
void dehu_items_mark_seen(DehuStatus& status, const SeenIds& seen);

// ------------------------------------------------------------ database

// The identifiers whose mark has seen = 1.
DbResult<SeenIds> dehu_seen_ids(Db& db);
// Maps a row of fingerprint, nif, checked_at, notificaciones, comunicaciones,
// oldest_ts, items_json, error, via, known_at; an unreadable item list gives
// no items. archived is 0.
DbResult<DehuStatus> dehu_status_row_read(const Row& row);
// Every stored status with its archived items marked; no partial list.
DbResult<std::vector<DehuStatus>> dehu_status_load_all(Db& db);
// Inserts or replaces the row of the record's key (upper-cased). The last
// store wins whatever its checked_at.
DbResult<void> dehu_status_upsert(Db& db, const DehuStatus& status);

// The SELECT of every column of table dehu_status, as dehu_status_row_read reads them.
extern const std::string kDehuStatusSelect;

}  // namespace vq::db

namespace vq::json {
template <>
struct JsonRead<vq::db::DehuTipo> {
  static Read<vq::db::DehuTipo> read(const Json& v);
};
template <>
struct JsonRead<vq::db::DehuItem> {
  static Read<vq::db::DehuItem> read(const Json& v);
};
}  // namespace vq::json
