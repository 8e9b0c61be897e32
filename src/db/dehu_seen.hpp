// Seen and archived marks of notification items (table dehu_seen): one mark
// per identificador, moving only forward in time (a strictly later mark wins).
// Taking an item out of the archive is a mark with seen false; rows are never
// deleted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace vq::db {

struct DehuSeenMark {
  std::string identificador;  // the key
  std::string fingerprint;    // the holder key; may be empty
  bool seen = true;
  std::int64_t at = 0;
  std::string by;

  bool operator==(const DehuSeenMark&) const = default;
};

// The pair [identificador, fingerprint] naming one item to archive.
struct ArchiveItem {
  std::string identificador;
  std::string fingerprint;
};

// The keys of the JSON form of a seen mark, in its order.
std::span<const std::string_view> dehu_seen_mark_keys();
json::Json dehu_seen_mark_to_json(const DehuSeenMark& mark);
// The compact writing of dehu_seen_mark_to_json, written straight from the
// mark (a file of many marks is written without a tree per mark).
std::string dehu_seen_mark_json(const DehuSeenMark& mark);
void dehu_seen_mark_json_append(std::string& out, const DehuSeenMark& mark);
// The bytes dehu_seen_mark_json_append adds with the stamp counted at its
// longest: at least as many when no text of the mark needs an escape.
std::size_t dehu_seen_mark_json_size(const DehuSeenMark& mark);

// ------------------------------------------------------------ database

// Every mark, in the table's own order.
DbResult<std::vector<DehuSeenMark>> dehu_seen_list(Db& db);
// True when `a` is the later of two marks of one item: the later at; at equal
// times the greater by (byte for byte), then the greater seen (false before
// true). Every PC breaks a tie of time stamps the same way. The fingerprint
// is not compared: it names the item's holder, which every PC that knows it
// names alike, and an empty one never replaces a known one.
bool dehu_seen_later(const DehuSeenMark& a, const DehuSeenMark& b);

// Stores the marks in one transaction. A new identificador is inserted; a
// stored one changes only for a later mark (dehu_seen_later, the same order in
// SQL; then seen, at and by are replaced, the fingerprint only by a non-empty
// one). Returns the number of rows inserted or changed.
DbResult<std::int64_t> dehu_seen_upsert(Db& db, const std::vector<DehuSeenMark>& marks);
// One mark per item, all with the same at (now), fingerprints upper-cased.
DbResult<std::int64_t> dehu_seen_set_archived(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                              std::string_view by);
// This PC's own archiving or restoring of items: as dehu_seen_set_archived,
// except that a mark turning an item's stored state around (archived to
// restored or back) is stamped one second past the stored mark when that is
// not earlier than now. So a choice made within the same second as the one
// before (archived and at once restored) still replaces it, while repeating
// the stored state in the same second still changes nothing. Stamps come from
// the marks stored before the call (an identificador named twice keeps the
// first); reading and writing run in one transaction.
DbResult<std::int64_t> dehu_seen_set_archived_own(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                                  std::string_view by);

}  // namespace vq::db

namespace vq::json {
// identificador, seen and at required; fingerprint and by "" when absent.
template <>
struct JsonRead<vq::db::DehuSeenMark> {
  static Read<vq::db::DehuSeenMark> read(const Json& v);
};
}  // namespace vq::json
