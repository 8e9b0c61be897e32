/*
 * Completes stored items that have no file path with files that the download marks point to. The
 * marks are indexed by identificador first, and the loaded records are then checked against that
 * index item by item. Each match is written straight to the store, so records must be read again
 * afterwards to show the adopted paths.
 */
#include "dehu/realizadas_reply.hpp"

#include <unordered_map>

#include "db/dehu_downloads.hpp"
#include "db/settings.hpp"
#include "util/text.hpp"

namespace vq::dehu {

std::expected<void, std::string> realizadas_reply_build(db::Db& db) {
  auto settings = db::settings_load(db);
  if (!settings) return std::unexpected(settings.error().display());
  const std::string& folder = settings->dehu_docs_dir;
  if (util::trim_white_space(folder).empty()) return {};
  auto marks = db::dehu_downloads_list(db);
  if (!marks) return std::unexpected(marks.error().display());
  if (marks->empty()) return {};
  std::unordered_map<std::string, db::DownloadMark> by_id;
  by_id.reserve(marks->size());
  for (auto& m : *marks) {
    // The key is a copy because m itself is moved into the map on the next line; with two marks
    // for one identificador, the later in the list wins.
    std::string key = m.identificador;
    by_id.insert_or_assign(std::move(key), std::move(m));
  }
  std::vector<db::DownloadMark>().swap(*marks);  // its memory back before the records are read
  auto records = db::dehu_local_records_load(db, {});
  if (!records) return std::unexpected(records.error().display());

  const std::filesystem::path docs(folder);
  for (const auto& reply : *records) {
    for (const auto& row : reply.items) {
      // An item that already has a path keeps it, whatever its mark says.
      if (!row.file_path.empty()) continue;
      const auto mark = by_id.find(row.item.identificador);
      if (mark == by_id.end()) continue;
      const auto file = db::download_mark_resolve(docs, mark->second.rel_path);
      if (!file) continue;
      if (auto w = db::dehu_realizada_download_result(db, reply.fingerprint, row.item.identificador,
                                                      util::utf8_lossy(file->native()), std::nullopt, mark->second.at);
          !w)
        return std::unexpected(w.error().display());
    }
  }
  return {};
}

}  // namespace vq::dehu
