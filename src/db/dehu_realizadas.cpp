/*
 * Keeps the delivered items of each holder as JSON text next to the state of their local document,
 * and joins them in memory with the last searches and the download marks. A search first inserts
 * the item rows and the holder's check row; a download result then updates a row that is already
 * there. Loading takes the check rows as its list of holders and attaches the items to them. Both
 * writers upper-case the holder key, and loading does the same with the keys it is asked for,
 * which is why plain equality is enough to match them.
 */
#include "db/dehu_realizadas.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "db/dehu_downloads.hpp"
#include "db/dehu_item_head.hpp"
#include "db/flat_record_sax.hpp"
#include "db/prepared_write.hpp"

namespace vq::db {

namespace {

// A delivered item's fields: the keys of its JSON form, in order.
constexpr auto kRealizadaFields =
    std::tuple_cat(detail::dehu_head_fields<Realizada>(fields::Need::Required),
                   std::tuple{
                       fields::required("puesta_disposicion", &Realizada::puesta_disposicion),
                       fields::required("puesta_disposicion_ts", &Realizada::puesta_disposicion_ts),
                       fields::required("estado", &Realizada::estado),
                       fields::optional("receptor", &Realizada::receptor),
                       fields::optional("referencia_acuse", &Realizada::referencia_acuse),
                       fields::optional("csv", &Realizada::csv),
                   });

}  // namespace

json::Json realizada_to_json(const Realizada& r) { return fields::to_json(r, kRealizadaFields); }

// This is the text stored in item_json, which realizada_parse reads back on loading; a change to
// the field list therefore also affects rows already stored.
std::string realizada_write_json(const Realizada& item) { return json::write_compact(realizada_to_json(item)); }

json::Read<Realizada> realizada_parse(std::string_view text) {
  auto r = detail::read_flat_records<detail::TableSpec<kRealizadaFields>>(text, false);
  if (!r) return std::unexpected(std::move(r.error()));
  // The reader returns a list, so a text that holds no record or several is refused here, and
  // front() below is valid.
  if (r->size() != 1) return std::unexpected(json::JsonError{"invalid type, expected struct Realizada", {}, {}});
  return std::move(r->front());
}

}  // namespace vq::db

namespace vq::json {

// Uses the same field list as realizada_parse, but starts from a parsed JSON value instead of
// text. The record may be incomplete until f.error() has been checked.
Read<vq::db::Realizada> JsonRead<vq::db::Realizada>::read(const Json& v) {
  Fields f(v, "struct Realizada");
  auto r = vq::db::fields::read<vq::db::Realizada>(f, vq::db::kRealizadaFields);
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

}  // namespace vq::json

namespace vq::db {

// The order of the three queries matters: check rows create the replies, marks are gathered next,
// and items come last because they need both. All run in one hold of the connection, so the parts
// belong together.
DbResult<std::vector<DehuDownloadReply>> dehu_local_records_load(Db& db, const std::vector<std::string>& holder_keys) {
  std::vector<std::string> wanted;
  wanted.reserve(holder_keys.size());
  for (const auto& fp : holder_keys) wanted.push_back(detail::key_upper(fp));
  auto is_wanted = [&](const std::string& fp) {
    // Stored keys are compared as they are; only the requested ones were upper-cased.
    return wanted.empty() || std::find(wanted.begin(), wanted.end(), fp) != wanted.end();
  };

  auto conn = db.lock();
  std::vector<DehuDownloadReply> replies;
  auto checks = conn->query("SELECT fingerprint, checked_at, error FROM dehu_realizadas_check", {},
                            [&](const Row& row) -> DbResult<void> {
                              auto fp = row.get_text(0);
                              if (!fp) return std::unexpected(std::move(fp.error()));
                              auto at = row.get_int64(1);
                              if (!at) return std::unexpected(std::move(at.error()));
                              auto error = row.get_opt_text(2);
                              if (!error) return std::unexpected(std::move(error.error()));
                              // Added with an empty item list, so a holder whose search found
                              // nothing still gets a reply with its time and error.
                              if (is_wanted(*fp)) replies.push_back({std::move(*fp), *at, std::move(*error), {}});
                              return {};
                            });
  if (!checks) return std::unexpected(std::move(checks.error()));

  // Keyed by the item alone, without a holder, so a mark applies to the item's row under whichever
  // certificate it is listed.
  std::unordered_map<std::string, DownloadMark> marks;
  auto marks_read = conn->query(kDehuDownloadsSelect, {}, [&](const Row& row) -> DbResult<void> {
    auto m = dehu_download_row_read(row);
    if (!m) return std::unexpected(std::move(m.error()));
    // Copied before the mark is moved into the map, so that the stored mark keeps its own
    // identificador.
    std::string key = m->identificador;
    marks.insert_or_assign(std::move(key), std::move(*m));
    return {};
  });
  if (!marks_read) return std::unexpected(std::move(marks_read.error()));

  auto items =
      conn->query("SELECT fingerprint, item_json, file_path, downloaded_at, download_error FROM dehu_realizadas", {},
                  [&](const Row& row) -> DbResult<void> {
                    auto fp = row.get_text(0);
                    if (!fp) return std::unexpected(std::move(fp.error()));
                    auto json = row.get_text(1);
                    if (!json) return std::unexpected(std::move(json.error()));
                    auto path = row.get_text(2);
                    if (!path) return std::unexpected(std::move(path.error()));
                    auto downloaded = row.get_opt_int64(3);
                    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
                    auto error = row.get_opt_text(4);
                    if (!error) return std::unexpected(std::move(error.error()));
                    const auto reply = std::find_if(replies.begin(), replies.end(),
                                                    [&](const DehuDownloadReply& r) { return r.fingerprint == *fp; });
                    // Rows of holders that were not asked for, or have no check row, are dropped
                    // here before the cost of parsing their JSON. Returning success lets the query
                    // go on to the next row.
                    if (reply == replies.end()) return {};
                    auto item = realizada_parse(*json);
                    // An unreadable item is skipped as a success; returning the error would fail
                    // the whole load because of one row.
                    if (!item) return {};
                    RealizadaRow out{std::move(*item), std::move(*path), *downloaded, std::move(*error), {}, {}};
                    // A file saved on this PC takes precedence, and the shared fields then stay
                    // empty even if a mark exists. The lookup goes through out.item because item
                    // has been moved from.
                    if (out.file_path.empty()) {
                      if (const auto m = marks.find(out.item.identificador); m != marks.end()) {
                        out.shared_by = m->second.by;
                        out.shared_at = m->second.at;
                      }
                    }
                    reply->items.push_back(std::move(out));
                    return {};
                  });
  if (!items) return std::unexpected(std::move(items.error()));

  for (auto& r : replies) {
    // Times 30, 50, 30 come out as 50, 30, 30, the two equal ones in the order the query returned
    // them.
    std::stable_sort(r.items.begin(), r.items.end(), [](const RealizadaRow& a, const RealizadaRow& b) {
      return a.item.puesta_disposicion_ts > b.item.puesta_disposicion_ts;
    });
  }
  return replies;
}

DbResult<void> dehu_realizadas_record_search(Db& db, std::string_view holder_key, const std::vector<Realizada>& items,
                                             std::int64_t checked_at, const std::optional<std::string>& error) {
  const std::string key = detail::key_upper(holder_key);
  return db.transaction([&](Connection& c) -> DbResult<void> {
    // An empty list skips only the item rows. The check row below is still written, so a search
    // that found nothing or failed leaves its time and error.
    if (!items.empty()) {
      // The update names only item_json and listed_at. Adding file_path, downloaded_at or
      // download_error to it would let a new search wipe the record of a saved document.
      auto stmt = c.prepare(
          "INSERT INTO dehu_realizadas (fingerprint, identificador, item_json, listed_at) VALUES (?1, ?2, ?3, ?4)\n"
          "             ON CONFLICT(fingerprint, identificador) DO UPDATE SET item_json = excluded.item_json, "
          "listed_at = excluded.listed_at");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      for (const auto& item : items) {
        const std::string text = realizada_write_json(item);
        auto n = detail::run_change(*stmt, {key, item.identificador, text, checked_at});
        if (!n) return std::unexpected(std::move(n.error()));
      }
    }
    // The error is overwritten on each search, so one without an error clears the message of an
    // earlier failure.
    auto n = c.execute(
        "INSERT INTO dehu_realizadas_check (fingerprint, checked_at, error) VALUES (?1, ?2, ?3)\n"
        "             ON CONFLICT(fingerprint) DO UPDATE SET checked_at = excluded.checked_at, error = excluded.error",
        {key, checked_at, error});
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  });
}

DbResult<void> dehu_realizada_download_result(Db& db, std::string_view holder_key, std::string_view identificador,
                                              const std::optional<std::string>& file_path,
                                              const std::optional<std::string>& error, std::int64_t downloaded_at) {
  const std::string key = detail::key_upper(holder_key);
  auto conn = db.lock();
  // With a path, all three download columns are replaced, so a success passed without an error
  // clears an old one. Without a path, downloaded_at is ignored and the earlier path and time
  // stay.
  DbResult<std::int64_t> n =
      file_path ? conn->execute(
                      "UPDATE dehu_realizadas SET file_path = ?3, downloaded_at = ?4, download_error = ?5 WHERE "
                      "fingerprint = ?1 AND identificador = ?2",
                      {key, identificador, *file_path, downloaded_at, error})
                : conn->execute(
                      "UPDATE dehu_realizadas SET download_error = ?3 WHERE fingerprint = ?1 AND identificador = ?2",
                      {key, identificador, error});
  // Neither statement inserts, and the row count is not looked at: for an item that no search has
  // recorded, nothing is stored and the call still succeeds.
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

}  // namespace vq::db
