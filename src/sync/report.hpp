// The outcome of one vault metadata pass, as the synchronisation page and the
// certificate list show it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace vq::sync {

struct SyncReport {
  std::uint64_t pulled = 0;     // vault entries whose metadata was copied into cert_meta
  std::uint64_t pushed = 0;     // vault entries rewritten with this PC's metadata
  std::uint64_t available = 0;  // vault entries whose certificate is not on this PC
  std::uint64_t linked = 0;     // vault entries whose certificate is on this PC
  std::int64_t synced_at = 0;   // Unix seconds of the pass
  // The texts of what failed during the passes, each text once, in the order
  // met: writes into the shared folder (what they would have written stays on
  // this PC and the next pass writes it again) and what could not be read or
  // taken in (a damaged or foreign file, the folder out of reach, a row this
  // PC could not store), which is left as it is and read again next time.
  std::vector<std::string> errors;
  // The texts among errors of what could not be read or taken in.
  std::vector<std::string> unread;
  // The vault folder could not be read at all (a share out of reach): the
  // list says nothing of what the vault holds.
  bool unreachable = false;
  // Where each text of errors and of unread stands, by the text's hash: a
  // pass over a folder of many unreadable files notes each in constant time.
  std::unordered_multimap<std::size_t, std::size_t> errors_at = {};
  std::unordered_multimap<std::size_t, std::size_t> unread_at = {};

  // Adds the text of a failed write unless it is there already.
  void note_failure(std::string text);
  // Adds the text of what could not be read or taken in, to both lists.
  void note_unread(std::string text);

  bool operator==(const SyncReport&) const = default;
};

// {"pulled":..,"pushed":..,"available":..,"linked":..,"synced_at":..}, then
// "errors":[..] only when something failed, "unread":[..] only when some of
// it could not be read or taken in, and "unreachable":true only when
// the vault folder could not be read at all.
json::Json sync_report_to_json(const SyncReport& report);
// The same object as compact text.
std::string sync_report_json(const SyncReport& report);

}  // namespace vq::sync
