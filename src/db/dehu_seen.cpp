/*
 * Keeps one seen mark per item, where the later mark wins, and expresses archiving or restoring
 * items as new marks. All writes end in upsert_marks, which must run inside a transaction opened
 * by its caller. The two archive functions differ in the stamp: one uses the current time for all
 * items, while the other first reads the stored marks and may derive a stamp from them. The
 * winning order is written in dehu_seen_later and again in the SQL of the upsert, and the two must
 * stay equal.
 */
#include "db/dehu_seen.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "util/datetime.hpp"

namespace vq::db {

namespace {

// A mark's fields: the keys of its JSON form, in order, and the columns of
// table dehu_seen.
constexpr auto kSeenMarkFields = std::tuple{
    fields::required("identificador", &DehuSeenMark::identificador),
    fields::optional("fingerprint", &DehuSeenMark::fingerprint),
    fields::required("seen", &DehuSeenMark::seen),
    fields::required("at", &DehuSeenMark::at),
    fields::optional("by", &DehuSeenMark::by),
};

}  // namespace

std::span<const std::string_view> dehu_seen_mark_keys() {
  // Static, so that the returned span still points to living storage after the return.
  static constexpr auto keys = fields::keys(kSeenMarkFields);
  return keys;
}

json::Json dehu_seen_mark_to_json(const DehuSeenMark& m) { return fields::to_json(m, kSeenMarkFields); }

void dehu_seen_mark_json_append(std::string& out, const DehuSeenMark& m) {
  fields::append_compact(out, m, kSeenMarkFields);
}

std::size_t dehu_seen_mark_json_size(const DehuSeenMark& m) { return fields::compact_size(m, kSeenMarkFields); }

std::string dehu_seen_mark_json(const DehuSeenMark& mark) { return fields::compact_json(mark, kSeenMarkFields); }

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DehuSeenMark> JsonRead<vq::db::DehuSeenMark>::read(const Json& v) {
  Fields f(v, "struct DehuSeenMark");
  auto m = vq::db::fields::read<vq::db::DehuSeenMark>(f, vq::db::kSeenMarkFields);
  // The later stamp wins, so one beyond the limit would block ordinary marks of that item from
  // then on. An error found while reading the fields is reported first.
  if (f.ok() && m.at > util::kLatestStamp) f.fail(JsonError{util::stamp_too_late_text("at"), {}, {}});
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

}  // namespace vq::json

namespace vq::db {

DbResult<std::vector<DehuSeenMark>> dehu_seen_list(Db& db) {
  static const std::string select = "SELECT " + fields::column_list(kSeenMarkFields) + " FROM dehu_seen";
  auto conn = db.read();
  // Counted first, in the same hold: tens of thousands of marks are read
  // into a list of their size.
  auto count = conn->query_int64("SELECT count(*) FROM dehu_seen");
  if (!count) return std::unexpected(std::move(count.error()));
  // The count only sizes the list in advance; a negative value is raised to 0 before the unsigned
  // cast.
  return conn->query_rows(
      select, {}, [](const Row& row) { return fields::row_read<DehuSeenMark>(row, kSeenMarkFields); },
      static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
}

// The fingerprint takes no part, so two marks that differ only in it rank equal and neither
// replaces the other. At the same time and author, seen = true beats seen = false.
bool dehu_seen_later(const DehuSeenMark& a, const DehuSeenMark& b) {
  return std::tie(a.at, a.by, a.seen) > std::tie(b.at, b.by, b.seen);
}

namespace {

// The upsert of dehu_seen_upsert on a connection already inside a transaction.
DbResult<std::int64_t> upsert_marks(Connection& c, const std::vector<DehuSeenMark>& marks) {
  // A winning mark with an empty fingerprint keeps the stored one, so a mark that lacks the holder
  // does not erase it. A losing mark changes nothing, not even a missing fingerprint. For example,
  // against a stored stamp of 100, a mark stamped 99 leaves the row alone and adds 0 to the count.
  static const std::string upsert =
      "INSERT INTO dehu_seen (" + fields::column_list(kSeenMarkFields) + ") VALUES (" +
      fields::placeholders(kSeenMarkFields) +
      ")\n"
      "             ON CONFLICT(identificador) DO UPDATE SET fingerprint = CASE WHEN excluded.fingerprint <> '' "
      "THEN excluded.fingerprint ELSE fingerprint END,\n"
      "               seen = excluded.seen, at = excluded.at, by = excluded.by\n"
      "             WHERE (excluded.at, excluded.by, excluded.seen) > (dehu_seen.at, dehu_seen.by, dehu_seen.seen)";
  auto stmt = c.prepare(upsert);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t count = 0;
  for (const auto& m : marks) {
    const fields::Values values(m, kSeenMarkFields);
    auto n = detail::run_change(*stmt, values.params());
    if (!n) return std::unexpected(std::move(n.error()));
    count += *n;
  }
  return count;
}

// All marks of one call share the stamp, the author and the state. If an item is named twice, the
// second mark ranks equal to the first and does not replace it.
std::vector<DehuSeenMark> archive_marks(const std::vector<ArchiveItem>& items, bool archived, std::int64_t at,
                                        std::string_view by) {
  std::vector<DehuSeenMark> marks;
  marks.reserve(items.size());
  for (const auto& item : items)
    marks.push_back(
        DehuSeenMark{item.identificador, detail::key_upper(item.fingerprint), archived, at, std::string(by)});
  return marks;
}

}  // namespace

DbResult<std::int64_t> dehu_seen_upsert(Db& db, const std::vector<DehuSeenMark>& marks) {
  return db.transaction([&](Connection& c) { return upsert_marks(c, marks); });
}

// An item whose stored mark has a stamp later than now is left unchanged and not counted, so the
// result can be lower than the number of items.
DbResult<std::int64_t> dehu_seen_set_archived(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                              std::string_view by) {
  return dehu_seen_upsert(db, archive_marks(items, archived, detail::edit_now(), by));
}

DbResult<std::int64_t> dehu_seen_set_archived_own(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                                  std::string_view by) {
  // Reading the stored marks and writing the new ones share one transaction, so the stamps are
  // derived from the same rows that the upsert then compares against.
  return db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    // Taken once, so that items without a stored mark, or already in the wanted state, all get the
    // same stamp.
    const std::int64_t now = detail::edit_now();
    auto marks = archive_marks(items, archived, now, by);
    // Every stamp is taken from the marks stored before the call, so an
    // identificador named twice still keeps its first mark.
    for (auto& mark : marks) {
      auto stored = c.query_optional("SELECT seen, at FROM dehu_seen WHERE identificador = ?1", {mark.identificador},
                                     [](const Row& row) -> DbResult<std::pair<bool, std::int64_t>> {
                                       auto seen = row.get_bool(0);
                                       if (!seen) return std::unexpected(std::move(seen.error()));
                                       auto at = row.get_int64(1);
                                       if (!at) return std::unexpected(std::move(at.error()));
                                       return std::pair{*seen, *at};
                                     });
      if (!stored) return std::unexpected(std::move(stored.error()));
      // Only a real change of state takes its stamp from the stored one. Where the state is
      // already the wanted one, the mark keeps the current time and goes through the usual
      // comparison.
      if (*stored && (*stored)->first != archived) mark.at = detail::own_edit_stamp((*stored)->second);
    }
    return upsert_marks(c, marks);
  });
}

}  // namespace vq::db
