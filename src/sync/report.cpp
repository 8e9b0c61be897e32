/*
 * Gathers the texts of a report without repeats, in the order first noted, and turns the report
 * into JSON.
 */
#include "sync/report.hpp"

#include <functional>

namespace vq::sync {

namespace {

// Adds the text to the list unless it is there already; `at` indexes the
// list by the texts' hashes.
void add_once(std::vector<std::string>& texts, std::unordered_multimap<std::size_t, std::size_t>& at,
              std::string text) {
  const std::size_t hash = std::hash<std::string>{}(text);
  // Equal hashes only narrow the search: two different texts that share one are both kept.
  for (auto [it, end] = at.equal_range(hash); it != end; ++it) {
    if (texts[it->second] == text) return;
  }
  // The size before the push is the new text's position: 2 when two are held.
  at.emplace(hash, texts.size());
  texts.push_back(std::move(text));
}

}  // namespace

void SyncReport::note_failure(std::string text) { add_once(errors, errors_at, std::move(text)); }

void SyncReport::note_unread(std::string text) {
  // Copied here because the text is needed again below: an unread record also counts among the
  // errors.
  add_once(unread, unread_at, text);
  note_failure(std::move(text));
}

json::Json sync_report_to_json(const SyncReport& report) {
  json::Json out = json::Json::object();
  out["pulled"] = report.pulled;
  out["pushed"] = report.pushed;
  out["available"] = report.available;
  out["linked"] = report.linked;
  out["synced_at"] = report.synced_at;
  // Empty lists and a false `unreachable` are left out, so a reader must take a missing key as
  // none.
  if (!report.errors.empty()) out["errors"] = report.errors;
  if (!report.unread.empty()) out["unread"] = report.unread;
  if (report.unreachable) out["unreachable"] = true;
  return out;
}

std::string sync_report_json(const SyncReport& report) { return json::write_compact(sync_report_to_json(report)); }

}  // namespace vq::sync
