#include "db/cert_meta.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "util/datetime.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The tags column: the normalised tags joined with ",".
struct TagsText {
  static std::string join(const std::vector<std::string>& tags) { return tags_join(tags); }
  static std::vector<std::string> split(std::string_view text) { return tags_normalize(tags_split(text)); }
};

// The record's fields: the keys of the JSON form in order (CertMetaField's),
// and the columns of table cert_meta, where client and dehu_enabled come last.
constexpr auto kCertMetaFields = std::tuple{
    fields::required("fingerprint", &CertMeta::fingerprint),
    fields::required("alias", &CertMeta::alias),
    fields::required("issued_by", &CertMeta::issued_by),
    fields::required("owner", &CertMeta::owner),
    fields::required("notes", &CertMeta::notes),
    fields::joined<TagsText>("tags", &CertMeta::tags),
    fields::optional("client", &CertMeta::client).in_column(8),
    fields::optional("dehu_enabled", &CertMeta::dehu_enabled).in_column(9),
    fields::required("updated_at", &CertMeta::updated_at).in_column(6),
    fields::required("updated_by", &CertMeta::updated_by).in_column(7),
};
static_assert(fields::count<decltype(kCertMetaFields)> == static_cast<std::size_t>(CertMetaField::Skip));

constexpr auto kCertMetaOrder = fields::version_order(kCertMetaFields, "updated_at", "updated_by");

}  // namespace

const std::array<std::string_view, 10> kCertMetaKeys = fields::keys(kCertMetaFields);

bool cert_meta_version_greater(const CertMeta& a, const CertMeta& b) {
  return fields::version_later(a, b, kCertMetaFields, kCertMetaOrder);
}

CertMetaField cert_meta_field_index(std::string_view key) {
  return static_cast<CertMetaField>(fields::index_of(kCertMetaFields, key));
}

std::vector<std::string> tags_split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::vector<std::string> tags_normalize(const std::vector<std::string>& tags) {
  // A record's few tags are compared with each other; a long list (another
  // program's, beyond the bound) is looked up by its folded form, so that it
  // costs its length and not its square.
  constexpr std::size_t kCompared = 16;
  std::vector<std::string> kept;
  std::unordered_set<std::string> folded;
  for (const auto& tag : tags) {
    const std::string_view trimmed = util::trim_white_space(tag);
    if (trimmed.empty()) continue;
    if (tags.size() > kCompared) {
      if (folded.insert(util::ascii_lowercase(trimmed)).second) kept.emplace_back(trimmed);
      continue;
    }
    const bool repeated =
        std::ranges::any_of(kept, [&](const std::string& k) { return util::ascii_eq_ignore_case(k, trimmed); });
    if (!repeated) kept.emplace_back(trimmed);
  }
  return kept;
}

bool cert_meta_within_bounds(const CertMeta& meta) {
  if (meta.tags.size() > kMaxTags) return false;
  std::size_t bytes = 0;
  for (const std::string* text :
       {&meta.alias, &meta.issued_by, &meta.owner, &meta.notes, &meta.client, &meta.updated_by})
    bytes += text->size();
  for (const std::string& tag : meta.tags) bytes += tag.size();
  return bytes <= kMaxMetaTextBytes;
}

std::string tags_join(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out += tags[i];
  }
  return out;
}

json::Json cert_meta_to_json(const CertMeta& meta) { return fields::to_json(meta, kCertMetaFields); }

std::string cert_meta_json(const CertMeta& meta) { return json::write_compact(cert_meta_to_json(meta)); }

json::Read<CertMeta> cert_meta_parse(std::string_view text) { return json::read_text_as<CertMeta>(text); }

}  // namespace vq::db

namespace vq::json {

namespace {

template <class T>
bool take(const Json& v, T& out, std::optional<JsonError>& error) {
  auto r = JsonRead<T>::read(v);
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

}  // namespace

// Goes through the object's keys in their order, placing each value by its
// field index, then names the first required field that never came.
Read<vq::db::CertMeta> JsonRead<vq::db::CertMeta>::read(const Json& v) {
  namespace fields = vq::db::fields;
  const auto& table = vq::db::kCertMetaFields;
  if (!v.is_object()) return std::unexpected(invalid_type(v, vq::db::cert_meta_expecting));
  vq::db::CertMeta m;
  std::array<bool, fields::count<std::decay_t<decltype(table)>>> seen{};
  std::optional<JsonError> error;
  // Named, not bound: clang-tidy's analyzer loses a structured binding that a lambda captures.
  for (const auto& entry : v.items()) {
    const std::string& key = entry.key();
    const Json& value = entry.value();
    const std::size_t index = fields::index_of(table, key);
    if (index == seen.size()) continue;
    if (seen[index]) return std::unexpected(JsonError{"duplicate field `" + util::quoted_excerpt(key) + "`", {}, {}});
    seen[index] = true;
    fields::visit_at(table, index, [&](const auto& field) { take(value, m.*(field.member), error); });
    if (error) return std::unexpected(std::move(*error));
  }
  const auto names = fields::keys(table);
  const auto needs = fields::needs(table);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (needs[i] == fields::Need::Required && !seen[i])
      return std::unexpected(JsonError{"missing field `" + std::string(names[i]) + "`", {}, {}});
  }
  if (m.updated_at > util::kLatestStamp)
    return std::unexpected(JsonError{util::stamp_too_late_text("updated_at"), {}, {}});
  return m;
}

}  // namespace vq::json

// ------------------------------------------------------------ database

namespace vq::db {

namespace {

const std::string kColumns = fields::column_list(kCertMetaFields);
const std::string kSelect = "SELECT " + kColumns + " FROM cert_meta";
const std::string kSelectOne = kSelect + " WHERE fingerprint = ?1";

// The insert of a whole row; on a stored fingerprint, `on_conflict` says what changes.
std::string insert_row(std::string_view on_conflict) {
  return "INSERT INTO cert_meta (" + kColumns + ") VALUES (" + fields::placeholders(kCertMetaFields) +
         ") ON CONFLICT(fingerprint) DO " + std::string(on_conflict);
}

const std::string kUpsert = insert_row("UPDATE SET " + fields::excluded_sets(kCertMetaFields));
const std::string kInsertIfAbsent = insert_row("NOTHING");
// A change of one column, stamped as this PC's edit; a certificate without a
// row gets one of the defaults with that column given.
std::string set_one(std::string_view column) {
  const std::string c(column);
  return insert_row("UPDATE SET " + c + " = excluded." + c +
                    ", updated_at = " VQ_OWN_EDIT_STAMP_SQL("cert_meta") ", updated_by = excluded.updated_by");
}

const std::string kSetClient = set_one("client");
const std::string kSetDehu = set_one("dehu_enabled");

DbResult<void> write_meta(Connection& c, const CertMeta& m) {
  const fields::Values values(m, kCertMetaFields);
  auto r = c.execute(kUpsert, values.params());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The stored row of a key, read with a prepared kSelectOne.
DbResult<std::optional<CertMeta>> stored_row(Statement& lookup, const std::string& key) {
  lookup.reset();
  if (auto b = lookup.bind({key}); !b) return std::unexpected(std::move(b.error()));
  auto has = lookup.step();
  if (!has) return std::unexpected(std::move(has.error()));
  if (!*has) return std::optional<CertMeta>{};
  auto row = cert_meta_row_read(lookup.row());
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<CertMeta>(std::move(*row));
}

// The stamp of the stored row, or none.
DbResult<std::optional<std::int64_t>> stored_stamp(Connection& c, const std::string& key) {
  return c.query_optional("SELECT updated_at FROM cert_meta WHERE fingerprint = ?1", {key},
                          [](const Row& r) { return r.get_int64(0); });
}

// The new row of a certificate without one: the defaults, stamped now by `updated_by`.
CertMeta new_row(std::string key, std::int64_t now, std::string_view updated_by) {
  CertMeta m;
  m.fingerprint = std::move(key);
  m.updated_at = now;
  m.updated_by = std::string(updated_by);
  return m;
}

// Runs `sql` (kSetClient or kSetDehu) for each fingerprint with the row that
// `set` gives the one field.
template <class Set>
DbResult<std::int64_t> batch(Db& db, std::string_view sql, const std::vector<std::string>& fingerprints,
                             std::string_view updated_by, const Set& set) {
  const std::int64_t now = detail::edit_now();
  return db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::int64_t count = 0;
    for (const auto& fp : fingerprints) {
      CertMeta row = new_row(detail::key_upper(fp), now, updated_by);
      set(row);
      const fields::Values values(row, kCertMetaFields);
      auto n = detail::run_change(*stmt, values.params());
      if (!n) return std::unexpected(std::move(n.error()));
      count += *n;
    }
    return count;
  });
}

}  // namespace

DbResult<CertMeta> cert_meta_row_read(const Row& row) { return fields::row_read<CertMeta>(row, kCertMetaFields); }

DbResult<std::vector<CertMeta>> cert_meta_select(Db& db) {
  auto conn = db.read();
  return conn->query_rows(kSelect, {}, cert_meta_row_read);
}

DbResult<std::unordered_map<std::string, CertMeta>> cert_meta_select_by_fingerprint(Db& db) {
  // Read in pages of a few hundred rows in fingerprint order, each on a
  // reader (Db::read) or, where the database has none, in a short hold of
  // the one connection, so that a quick call beside a list of thousands of
  // rows waits one page at most. Rows are never deleted; a row
  // written between two pages is one written after the read, as the callers
  // already take it (they compare the table's changes or the row again).
  constexpr std::int64_t kPageRows = 256;
  static const std::string first_page = kSelect + " ORDER BY fingerprint LIMIT ?1";
  static const std::string next_page = kSelect + " WHERE fingerprint > ?1 ORDER BY fingerprint LIMIT ?2";
  std::unordered_map<std::string, CertMeta> out;
  std::optional<std::string> after;
  for (;;) {
    std::int64_t rows = 0;
    const auto on_row = [&](const Row& row) -> DbResult<void> {
      auto meta = cert_meta_row_read(row);
      if (!meta) return std::unexpected(std::move(meta.error()));
      ++rows;
      after = meta->fingerprint;
      std::string key = meta->fingerprint;
      out.insert_or_assign(std::move(key), std::move(*meta));
      return {};
    };
    auto conn = db.read();
    auto read =
        after ? conn->query(next_page, {*after, kPageRows}, on_row) : conn->query(first_page, {kPageRows}, on_row);
    if (!read) return std::unexpected(std::move(read.error()));
    if (rows < kPageRows) return out;
  }
}

DbResult<std::optional<CertMeta>> cert_meta_get(Db& db, std::string_view fingerprint) {
  const std::string key = detail::key_upper(fingerprint);
  auto conn = db.lock();
  return conn->query_optional(kSelectOne, {key}, cert_meta_row_read);
}

DbResult<CertMeta> cert_meta_upsert(Db& db, CertMeta meta, std::string_view updated_by) {
  meta.fingerprint = detail::key_upper(meta.fingerprint);
  meta.tags = tags_normalize(meta.tags);
  meta.updated_by = std::string(updated_by);
  for (std::string* field : {&meta.alias, &meta.issued_by, &meta.owner, &meta.notes, &meta.client}) {
    *field = detail::trimmed(*field);
  }
  // The stamp, the write and the read-back in one transaction: the stamp is
  // taken from the row as it stands when it is replaced.
  return db.transaction([&](Connection& c) -> DbResult<CertMeta> {
    auto stored = stored_stamp(c, meta.fingerprint);
    if (!stored) return std::unexpected(std::move(stored.error()));
    meta.updated_at = detail::own_edit_stamp(*stored);
    if (auto w = write_meta(c, meta); !w) return std::unexpected(std::move(w.error()));
    auto back = c.query_optional(kSelectOne, {meta.fingerprint}, cert_meta_row_read);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) util::fault("just written");
    return std::move(**back);
  });
}

DbResult<CertMeta> cert_meta_insert_if_absent(Db& db, std::string_view fingerprint, std::string_view updated_by) {
  const std::string key = detail::key_upper(fingerprint);
  return db.transaction([&](Connection& c) -> DbResult<CertMeta> {
    const CertMeta fresh = new_row(key, detail::edit_now(), updated_by);
    const fields::Values values(fresh, kCertMetaFields);
    auto inserted = c.execute(kInsertIfAbsent, values.params());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    auto row = c.query_optional(kSelectOne, {key}, cert_meta_row_read);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) util::fault("just inserted");
    return std::move(**row);
  });
}

DbResult<void> cert_meta_put(Db& db, const CertMeta& meta) {
  CertMeta m = meta;
  m.fingerprint = detail::key_upper(m.fingerprint);
  m.tags = tags_normalize(m.tags);
  auto conn = db.lock();
  return write_meta(*conn, m);
}

DbResult<std::int64_t> cert_meta_put_if_later(Db& db, const std::vector<CertMeta>& metas, const MetaLater& later) {
  if (metas.empty()) return 0;
  // The stored forms are made before the transaction: the database is held
  // only for the statements.
  std::vector<CertMeta> stored_forms;
  stored_forms.reserve(metas.size());
  for (const CertMeta& meta : metas) {
    CertMeta& m = stored_forms.emplace_back(meta);
    m.fingerprint = detail::key_upper(m.fingerprint);
    m.tags = tags_normalize(m.tags);
  }
  std::optional<DbError> failed;
  auto done = db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    auto stmt = c.prepare(kUpsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto lookup = c.prepare(kSelectOne);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    std::int64_t written = 0;
    for (const CertMeta& m : stored_forms) {
      auto stored = stored_row(*lookup, m.fingerprint);
      if (!stored) {
        failed = std::move(stored.error());
        break;
      }
      if (*stored && !later(m, **stored)) continue;
      const fields::Values values(m, kCertMetaFields);
      auto n = detail::run_change(*stmt, values.params());
      if (!n) {
        failed = std::move(n.error());
        break;
      }
      ++written;
    }
    // The records before the failing one are committed, unless SQLite has
    // already rolled the transaction back on its own.
    if (failed && !c.in_transaction()) return std::unexpected(std::move(*failed));
    return written;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (failed) return std::unexpected(std::move(*failed));
  return done;
}

DbResult<std::int64_t> meta_set_client_batch(Db& db, const std::vector<std::string>& fingerprints,
                                             std::string_view client, std::string_view updated_by) {
  const std::string trimmed_client = detail::trimmed(client);
  return batch(db, kSetClient, fingerprints, updated_by, [&](CertMeta& row) { row.client = trimmed_client; });
}

DbResult<std::int64_t> meta_set_dehu_batch(Db& db, const std::vector<std::string>& fingerprints, bool enabled,
                                           std::string_view updated_by) {
  return batch(db, kSetDehu, fingerprints, updated_by, [&](CertMeta& row) { row.dehu_enabled = enabled; });
}

DbResult<std::vector<std::string>> cert_meta_client_names(Db& db) {
  auto conn = db.lock();
  return conn->query_rows("SELECT DISTINCT client FROM cert_meta WHERE client <> '' ORDER BY client COLLATE NOCASE", {},
                          [](const Row& r) { return r.get_text(0); });
}

}  // namespace vq::db
