#include "sync/report.hpp"

#include <algorithm>

namespace vq::sync {

void SyncReport::note_failure(std::string text) {
  if (std::find(errors.begin(), errors.end(), text) == errors.end()) errors.push_back(std::move(text));
}

void SyncReport::note_unread(std::string text) {
  if (std::find(unread.begin(), unread.end(), text) == unread.end()) unread.push_back(text);
  note_failure(std::move(text));
}

json::Json sync_report_to_json(const SyncReport& report) {
  json::Json out = json::Json::object();
  out["pulled"] = report.pulled;
  out["pushed"] = report.pushed;
  out["available"] = report.available;
  out["linked"] = report.linked;
  out["synced_at"] = report.synced_at;
  if (!report.errors.empty()) out["errors"] = report.errors;
  if (!report.unread.empty()) out["unread"] = report.unread;
  if (report.unreachable) out["unreachable"] = true;
  return out;
}

std::string sync_report_json(const SyncReport& report) { return json::write_compact(sync_report_to_json(report)); }

}  // namespace vq::sync
