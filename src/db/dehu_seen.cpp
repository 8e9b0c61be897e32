#include "db/dehu_seen.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "db/prepared_write.hpp"
#include "util/datetime.hpp"

namespace vq::db {

json::Json dehu_seen_mark_to_json(const DehuSeenMark& m) {
  json::Json o = json::Json::object();
  o["identificador"] = m.identificador;
  o["fingerprint"] = m.fingerprint;
  o["seen"] = m.seen;
  o["at"] = m.at;
  o["by"] = m.by;
  return o;
}

void dehu_seen_mark_json_append(std::string& out, const DehuSeenMark& m) {
  out += "{\"identificador\":";
  json::append_json_string(out, m.identificador);
  out += ",\"fingerprint\":";
  json::append_json_string(out, m.fingerprint);
  out += m.seen ? ",\"seen\":true" : ",\"seen\":false";
  out += ",\"at\":";
  json::append_json_integer(out, m.at);
  out += ",\"by\":";
  json::append_json_string(out, m.by);
  out += '}';
}

std::size_t dehu_seen_mark_json_size(const DehuSeenMark& m) {
  constexpr std::size_t kPunctuation =
      std::string_view(R"({"identificador":"","fingerprint":"","seen":,"at":,"by":""})").size();
  return kPunctuation + (m.seen ? 4 : 5) + json::kJsonIntegerMaxSize + m.identificador.size() + m.fingerprint.size() +
         m.by.size();
}

std::string dehu_seen_mark_json(const DehuSeenMark& mark) {
  std::string out;
  out.reserve(dehu_seen_mark_json_size(mark));
  dehu_seen_mark_json_append(out, mark);
  return out;
}

}  // namespace vq::db

namespace vq::json {

Read<vq::db::DehuSeenMark> JsonRead<vq::db::DehuSeenMark>::read(const Json& v) {
  Fields f(v, "struct DehuSeenMark");
  vq::db::DehuSeenMark m;
  m.identificador = f.req<std::string>("identificador");
  m.fingerprint = f.opt<std::string>("fingerprint");
  m.seen = f.req<bool>("seen");
  m.at = f.req<std::int64_t>("at");
  m.by = f.opt<std::string>("by");
  if (f.ok() && m.at > util::kLatestStamp) f.fail(JsonError{util::stamp_too_late_text("at", m.at), {}, {}});
  if (f.error()) return std::unexpected(*f.error());
  return m;
}

}  // namespace vq::json

namespace vq::db {

DbResult<std::vector<DehuSeenMark>> dehu_seen_list(Db& db) {
  auto conn = db.lock();
  // Counted first, in the same hold: tens of thousands of marks are read
  // into a list of their size.
  auto count = conn->query_int64("SELECT count(*) FROM dehu_seen");
  if (!count) return std::unexpected(std::move(count.error()));
  return conn->query_rows(
      "SELECT identificador, fingerprint, seen, at, by FROM dehu_seen", {},
      [](const Row& row) -> DbResult<DehuSeenMark> {
        DehuSeenMark m;
        auto id = row.get_text(0);
        if (!id) return std::unexpected(std::move(id.error()));
        m.identificador = std::move(*id);
        auto fp = row.get_text(1);
        if (!fp) return std::unexpected(std::move(fp.error()));
        m.fingerprint = std::move(*fp);
        auto seen = row.get_bool(2);
        if (!seen) return std::unexpected(std::move(seen.error()));
        m.seen = *seen;
        auto at = row.get_int64(3);
        if (!at) return std::unexpected(std::move(at.error()));
        m.at = *at;
        auto by = row.get_text(4);
        if (!by) return std::unexpected(std::move(by.error()));
        m.by = std::move(*by);
        return m;
      },
      static_cast<std::size_t>(std::max<std::int64_t>(*count, 0)));
}

bool dehu_seen_later(const DehuSeenMark& a, const DehuSeenMark& b) {
  return std::tie(a.at, a.by, a.seen) > std::tie(b.at, b.by, b.seen);
}

namespace {

// The upsert of dehu_seen_upsert on a connection already inside a transaction.
DbResult<std::int64_t> upsert_marks(Connection& c, const std::vector<DehuSeenMark>& marks) {
  auto stmt = c.prepare(
      "INSERT INTO dehu_seen (identificador, fingerprint, seen, at, by) VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT(identificador) DO UPDATE SET fingerprint = CASE WHEN excluded.fingerprint <> '' "
      "THEN excluded.fingerprint ELSE fingerprint END,\n"
      "               seen = excluded.seen, at = excluded.at, by = excluded.by\n"
      "             WHERE (excluded.at, excluded.by, excluded.seen) > (dehu_seen.at, dehu_seen.by, dehu_seen.seen)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::int64_t count = 0;
  for (const auto& m : marks) {
    auto n = detail::run_change(*stmt, {m.identificador, m.fingerprint, m.seen, m.at, m.by});
    if (!n) return std::unexpected(std::move(n.error()));
    count += *n;
  }
  return count;
}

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

DbResult<std::int64_t> dehu_seen_set_archived(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                              std::string_view by) {
  return dehu_seen_upsert(db, archive_marks(items, archived, detail::edit_now(), by));
}

DbResult<std::int64_t> dehu_seen_set_archived_own(Db& db, const std::vector<ArchiveItem>& items, bool archived,
                                                  std::string_view by) {
  return db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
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
      if (*stored && (*stored)->first != archived) mark.at = detail::own_edit_stamp((*stored)->second);
    }
    return upsert_marks(c, marks);
  });
}

}  // namespace vq::db
