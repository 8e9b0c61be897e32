/*
 * Turns reply structures into JSON trees from the inside out: rows become objects, rows are
 * gathered in arrays, and the arrays go into the enclosing reply. Absent optionals become explicit
 * nulls, so a key is present whether or not it has a value. Nested records go through the
 * converters of their own modules.
 */
#include "reply_trees.hpp"

#include <optional>

#include "db/cert_meta.hpp"
#include "db/dehu_status.hpp"
#include "store/store.hpp"
#include "sync/report.hpp"
#include "x509/certificate.hpp"

namespace vq::test {

namespace {

// Tests presence, not truth: days_left holding 0 is written as 0, and an empty optional as null.
template <class T>
json::Json or_null(const std::optional<T>& v) {
  return v ? json::Json(*v) : json::Json(nullptr);
}

}  // namespace

// Keep the assignments in this order and add none on one side alone: the tree is compared with
// directly written text byte for byte.
json::Json cert_row_json(const inventory::CertRow& row) {
  json::Json o = json::Json::object();
  o["fingerprint"] = row.fingerprint;
  o["display_name"] = row.display_name;
  o["der_base64"] = row.der_base64;
  o["has_private_key"] = row.has_private_key;
  o["active"] = row.active;
  o["source"] = std::string(store::cert_source_name(row.source));
  o["writable"] = row.writable;
  // Structured optionals such as this one need their own converter, so they cannot go through
  // or_null, which hands the value straight to the JSON constructor.
  o["info"] = row.info ? x509::cert_info_json(*row.info) : json::Json(nullptr);
  o["days_left"] = or_null(row.days_left);
  o["parse_error"] = or_null(row.parse_error);
  o["meta"] = row.meta ? db::cert_meta_to_json(*row.meta) : json::Json(nullptr);
  o["on_this_machine"] = row.on_this_machine;
  o["in_vault"] = row.in_vault;
  o["dehu"] = row.dehu ? db::dehu_status_to_json(*row.dehu) : json::Json(nullptr);
  return o;
}

json::Json certificates_list_json(const inventory::CertificateList& list) {
  json::Json out = json::Json::object();
  // Starts as an array, so an empty list still gives [] and not null.
  json::Json rows = json::Json::array();
  for (const inventory::CertRow& row : list.rows) rows.push_back(cert_row_json(row));
  out["certificates"] = std::move(rows);
  out["sync"] = list.sync ? sync::sync_report_to_json(*list.sync) : json::Json(nullptr);
  return out;
}

json::Json realizada_row_json(const db::RealizadaRow& row) {
  json::Json o = json::Json::object();
  // The item stays an object of its own under "item"; the download and sharing state sits beside
  // it.
  o["item"] = db::realizada_to_json(row.item);
  o["file_path"] = row.file_path;
  o["downloaded_at"] = or_null(row.downloaded_at);
  o["download_error"] = or_null(row.download_error);
  o["shared_by"] = or_null(row.shared_by);
  o["shared_at"] = or_null(row.shared_at);
  return o;
}

json::Json dehu_download_reply_json(const db::DehuDownloadReply& reply) {
  json::Json o = json::Json::object();
  o["fingerprint"] = reply.fingerprint;
  o["checked_at"] = reply.checked_at;
  o["error"] = or_null(reply.error);
  json::Json items = json::Json::array();
  for (const auto& row : reply.items) items.push_back(realizada_row_json(row));
  o["items"] = std::move(items);
  return o;
}

json::Json dehu_download_replies_json(const std::vector<db::DehuDownloadReply>& replies) {
  json::Json out = json::Json::array();
  for (const auto& r : replies) out.push_back(dehu_download_reply_json(r));
  return out;
}

}  // namespace vq::test
