#include "dehu/realizadas_reply.hpp"

#include <unordered_map>

#include "db/dehu_downloads.hpp"
#include "db/settings.hpp"
#include "util/text.hpp"

namespace vq::dehu {

namespace {

template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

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
    std::string key = m.identificador;
    by_id.insert_or_assign(std::move(key), std::move(m));
  }
  marks->clear();
  auto records = db::dehu_local_records_load(db, {});
  if (!records) return std::unexpected(records.error().display());

  const std::filesystem::path docs(folder);
  for (const auto& reply : *records) {
    for (const auto& row : reply.items) {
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

json::Json realizada_row_to_json(const db::RealizadaRow& row) {
  json::Json o = json::Json::object();
  o["item"] = db::realizada_to_json(row.item);
  o["file_path"] = row.file_path;
  o["downloaded_at"] = or_null(row.downloaded_at);
  o["download_error"] = or_null(row.download_error);
  o["shared_by"] = or_null(row.shared_by);
  o["shared_at"] = or_null(row.shared_at);
  return o;
}

json::Json dehu_download_reply_to_json(const db::DehuDownloadReply& reply) {
  json::Json o = json::Json::object();
  o["fingerprint"] = reply.fingerprint;
  o["checked_at"] = reply.checked_at;
  o["error"] = or_null(reply.error);
  json::Json items = json::Json::array();
  for (const auto& row : reply.items) items.push_back(realizada_row_to_json(row));
  o["items"] = std::move(items);
  return o;
}

std::string dehu_download_reply_json(const std::vector<db::DehuDownloadReply>& replies) {
  json::Json out = json::Json::array();
  for (const auto& r : replies) out.push_back(dehu_download_reply_to_json(r));
  return json::write_compact(out);
}

}  // namespace vq::dehu
