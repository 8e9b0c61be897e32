#include "commands/certificates.hpp"

#include "sync/report.hpp"

namespace vq::commands {

json::Json certificates_list_json(const inventory::CertificateList& list) {
  json::Json out = json::Json::object();
  json::Json rows = json::Json::array();
  for (const inventory::CertRow& row : list.rows) rows.push_back(inventory::cert_row_json(row));
  out["certificates"] = std::move(rows);
  out["sync"] = list.sync ? sync::sync_report_to_json(*list.sync) : json::Json(nullptr);
  return out;
}

}  // namespace vq::commands
