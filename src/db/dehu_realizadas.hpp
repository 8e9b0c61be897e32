// Items already delivered to a holder (table dehu_realizadas, one row per
// certificate and item) and the last search per certificate (table
// dehu_realizadas_check). Rows are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "util/json.hpp"

namespace vq::db {

// One delivered item as the service listed it.
struct Realizada {
  std::string identificador;
  std::string codigo_origen;
  DehuTipo tipo = DehuTipo::Notificacion;
  std::string concepto;
  std::optional<std::string> descripcion;
  std::string emisor;
  std::string puesta_disposicion;
  std::int64_t puesta_disposicion_ts = 0;
  std::string estado;
  std::optional<std::string> receptor;
  std::optional<std::string> referencia_acuse;
  std::optional<std::string> csv;

  bool operator==(const Realizada&) const = default;
};

// A delivered item with what this PC and the office know of its document.
struct RealizadaRow {
  Realizada item;
  std::string file_path;  // "" when not downloaded on this PC
  std::optional<std::int64_t> downloaded_at;
  std::optional<std::string> download_error;
  std::optional<std::string> shared_by;  // from another PC's download mark, only when file_path is ""
  std::optional<std::int64_t> shared_at;

  bool operator==(const RealizadaRow&) const = default;
};

// One certificate's delivered items, newest first, and its last search.
struct DehuDownloadReply {
  std::string fingerprint;
  std::int64_t checked_at = 0;
  std::optional<std::string> error;
  std::vector<RealizadaRow> items;

  bool operator==(const DehuDownloadReply&) const = default;
};

json::Json realizada_to_json(const Realizada& item);
// The compact JSON object with all twelve keys (absent values as null).
std::string realizada_write_json(const Realizada& item);
json::Read<Realizada> realizada_parse(std::string_view text);

// ------------------------------------------------------------ database

// One reply per searched holder key (every one when the list is empty; the
// holder keys are upper-cased and compared exactly), in the order of the
// check rows; a holder never searched gives no reply. Items newest
// first (stable on equal times); items without a readable item_json are left
// out; a document saved on another PC shows through its download mark.
DbResult<std::vector<DehuDownloadReply>> dehu_local_records_load(Db& db, const std::vector<std::string>& holder_keys);
// Records one search in one transaction: every item listed is inserted or has
// its item_json and listed_at refreshed (a downloaded document stays
// recorded), and the certificate's check row gets checked_at and error.
DbResult<void> dehu_realizadas_record_search(Db& db, std::string_view holder_key, const std::vector<Realizada>& items,
                                             std::int64_t checked_at, const std::optional<std::string>& error);
// Records the outcome of a download: with a file path, the path, the time and
// the error; without one, only the error (an earlier saved file stays).
DbResult<void> dehu_realizada_download_result(Db& db, std::string_view holder_key, std::string_view identificador,
                                              const std::optional<std::string>& file_path,
                                              const std::optional<std::string>& error, std::int64_t downloaded_at);

}  // namespace vq::db

namespace vq::json {
// Every non-optional key required (codigo_origen included); optional ones may
// be absent or null.
template <>
struct JsonRead<vq::db::Realizada> {
  static Read<vq::db::Realizada> read(const Json& v);
};
}  // namespace vq::json
