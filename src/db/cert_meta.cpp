#include "db/cert_meta.hpp"

#include <array>
#include <utility>

#include "db/prepared_write.hpp"
#include "util/datetime.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"

namespace vq::db {

CertMetaField cert_meta_field_index(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, CertMetaField>, 10> kKeys{{
      {"fingerprint", CertMetaField::Fingerprint},
      {"alias", CertMetaField::Alias},
      {"issued_by", CertMetaField::IssuedBy},
      {"owner", CertMetaField::Owner},
      {"notes", CertMetaField::Notes},
      {"tags", CertMetaField::Tags},
      {"client", CertMetaField::Client},
      {"dehu_enabled", CertMetaField::DehuEnabled},
      {"updated_at", CertMetaField::UpdatedAt},
      {"updated_by", CertMetaField::UpdatedBy},
  }};
  for (const auto& [name, field] : kKeys) {
    if (name == key) return field;
  }
  return CertMetaField::Skip;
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
  std::vector<std::string> kept;
  for (const auto& tag : tags) {
    const std::string_view trimmed = util::trim_white_space(tag);
    if (trimmed.empty()) continue;
    bool repeated = false;
    for (const auto& k : kept) {
      if (util::ascii_eq_ignore_case(k, trimmed)) {
        repeated = true;
        break;
      }
    }
    if (!repeated) kept.emplace_back(trimmed);
  }
  return kept;
}

std::string tags_join(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    out += tags[i];
  }
  return out;
}

json::Json cert_meta_to_json(const CertMeta& meta) {
  json::Json o = json::Json::object();
  o["fingerprint"] = meta.fingerprint;
  o["alias"] = meta.alias;
  o["issued_by"] = meta.issued_by;
  o["owner"] = meta.owner;
  o["notes"] = meta.notes;
  o["tags"] = meta.tags;
  o["client"] = meta.client;
  o["dehu_enabled"] = meta.dehu_enabled;
  o["updated_at"] = meta.updated_at;
  o["updated_by"] = meta.updated_by;
  return o;
}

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
  using vq::db::CertMetaField;
  if (!v.is_object()) return std::unexpected(invalid_type(v, vq::db::cert_meta_expecting));
  vq::db::CertMeta m;
  std::array<bool, 10> seen{};
  std::optional<JsonError> error;
  for (const auto& [key, value] : v.items()) {
    const CertMetaField field = vq::db::cert_meta_field_index(key);
    if (field == CertMetaField::Skip) continue;
    const auto index = static_cast<std::size_t>(field);
    if (seen[index]) return std::unexpected(JsonError{"duplicate field `" + util::quoted_excerpt(key) + "`", {}, {}});
    seen[index] = true;
    bool ok = true;
    switch (field) {
      case CertMetaField::Fingerprint:
        ok = take(value, m.fingerprint, error);
        break;
      case CertMetaField::Alias:
        ok = take(value, m.alias, error);
        break;
      case CertMetaField::IssuedBy:
        ok = take(value, m.issued_by, error);
        break;
      case CertMetaField::Owner:
        ok = take(value, m.owner, error);
        break;
      case CertMetaField::Notes:
        ok = take(value, m.notes, error);
        break;
      case CertMetaField::Tags:
        ok = take(value, m.tags, error);
        break;
      case CertMetaField::Client:
        ok = take(value, m.client, error);
        break;
      case CertMetaField::DehuEnabled:
        ok = take(value, m.dehu_enabled, error);
        break;
      case CertMetaField::UpdatedAt:
        ok = take(value, m.updated_at, error);
        break;
      case CertMetaField::UpdatedBy:
        ok = take(value, m.updated_by, error);
        break;
      case CertMetaField::Skip:
        break;
    }
    if (!ok) return std::unexpected(std::move(*error));
  }
  static constexpr std::array<std::pair<CertMetaField, std::string_view>, 8> kRequired{{
      {CertMetaField::Fingerprint, "fingerprint"},
      {CertMetaField::Alias, "alias"},
      {CertMetaField::IssuedBy, "issued_by"},
      {CertMetaField::Owner, "owner"},
      {CertMetaField::Notes, "notes"},
      {CertMetaField::Tags, "tags"},
      {CertMetaField::UpdatedAt, "updated_at"},
      {CertMetaField::UpdatedBy, "updated_by"},
  }};
  for (const auto& [field, name] : kRequired) {
    if (!seen[static_cast<std::size_t>(field)]) {
      return std::unexpected(JsonError{"missing field `" + std::string(name) + "`", {}, {}});
    }
  }
  if (m.updated_at > util::kLatestStamp)
    return std::unexpected(JsonError{util::stamp_too_late_text("updated_at", m.updated_at), {}, {}});
  return m;
}

}  // namespace vq::json

// ------------------------------------------------------------ database

namespace vq::db {

namespace {

constexpr std::string_view kSelect =
    "SELECT fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client, dehu_enabled FROM "
    "cert_meta";

constexpr const char* kSelectOne =
    "SELECT fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client, dehu_enabled FROM "
    "cert_meta WHERE fingerprint = ?1";

constexpr std::string_view kUpsert =
    "INSERT INTO cert_meta (fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client, "
    "dehu_enabled)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "             ON CONFLICT(fingerprint) DO UPDATE SET alias = excluded.alias, issued_by = excluded.issued_by,\n"
    "               owner = excluded.owner, notes = excluded.notes, tags = excluded.tags,\n"
    "               updated_at = excluded.updated_at, updated_by = excluded.updated_by, client = excluded.client,\n"
    "               dehu_enabled = excluded.dehu_enabled";

constexpr std::string_view kSetClient =
    "INSERT INTO cert_meta (fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client)\n"
    "                 VALUES (?1, '', '', '', '', '', ?2, ?3, ?4)\n"
    "                 ON CONFLICT(fingerprint) DO UPDATE SET client = excluded.client,\n"
    "                   updated_at = " VQ_OWN_EDIT_STAMP_SQL("cert_meta") ", updated_by = excluded.updated_by";

constexpr std::string_view kSetDehu =
    "INSERT INTO cert_meta (fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client, "
    "dehu_enabled)\n"
    "                 VALUES (?1, '', '', '', '', '', ?2, ?3, '', ?4)\n"
    "                 ON CONFLICT(fingerprint) DO UPDATE SET dehu_enabled = excluded.dehu_enabled,\n"
    "                   updated_at = " VQ_OWN_EDIT_STAMP_SQL("cert_meta") ", updated_by = excluded.updated_by";

DbResult<void> write_meta(Connection& c, const CertMeta& m) {
  const std::string tags = tags_join(m.tags);
  auto r = c.execute(kUpsert, {m.fingerprint, m.alias, m.issued_by, m.owner, m.notes, tags, m.updated_at, m.updated_by,
                               m.client, m.dehu_enabled});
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

template <class Value>
DbResult<std::int64_t> batch(Db& db, std::string_view sql, const std::vector<std::string>& fingerprints,
                             std::string_view updated_by, const Value& value) {
  const std::int64_t now = detail::edit_now();
  return db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::int64_t count = 0;
    for (const auto& fp : fingerprints) {
      const std::string key = detail::key_upper(fp);
      auto n = detail::run_change(*stmt, {key, now, updated_by, value});
      if (!n) return std::unexpected(std::move(n.error()));
      count += *n;
    }
    return count;
  });
}

}  // namespace

DbResult<CertMeta> cert_meta_row_read(const Row& row) {
  CertMeta m;
  auto fp = row.get_text(0);
  if (!fp) return std::unexpected(fp.error());
  m.fingerprint = std::move(*fp);
  for (auto [index, field] : {std::pair{1, &m.alias}, std::pair{2, &m.issued_by}, std::pair{3, &m.owner},
                              std::pair{4, &m.notes}, std::pair{7, &m.updated_by}, std::pair{8, &m.client}}) {
    auto t = row.get_text(index);
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  auto tags = row.get_text(5);
  if (!tags) return std::unexpected(tags.error());
  m.tags = tags_normalize(tags_split(*tags));
  auto at = row.get_int64(6);
  if (!at) return std::unexpected(at.error());
  m.updated_at = *at;
  auto enabled = row.get_bool(9);
  if (!enabled) return std::unexpected(enabled.error());
  m.dehu_enabled = *enabled;
  return m;
}

DbResult<std::vector<CertMeta>> cert_meta_select(Db& db) {
  auto conn = db.lock();
  return conn->query_rows(kSelect, {}, cert_meta_row_read);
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
    auto inserted = c.execute(
        "INSERT INTO cert_meta (fingerprint, alias, issued_by, owner, notes, tags, updated_at, updated_by, client, "
        "dehu_enabled) VALUES (?1, '', '', '', '', '', ?2, ?3, '', 0) ON CONFLICT(fingerprint) DO NOTHING",
        {key, detail::edit_now(), std::string(updated_by)});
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
  std::optional<DbError> failed;
  auto done = db.transaction([&](Connection& c) -> DbResult<std::int64_t> {
    auto stmt = c.prepare(kUpsert);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto lookup = c.prepare(kSelectOne);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    std::int64_t written = 0;
    for (const CertMeta& meta : metas) {
      CertMeta m = meta;
      m.fingerprint = detail::key_upper(m.fingerprint);
      m.tags = tags_normalize(m.tags);
      auto stored = stored_row(*lookup, m.fingerprint);
      if (!stored) {
        failed = std::move(stored.error());
        break;
      }
      if (*stored && !later(m, **stored)) continue;
      auto n = detail::run_change(*stmt, {m.fingerprint, m.alias, m.issued_by, m.owner, m.notes, tags_join(m.tags),
                                          m.updated_at, m.updated_by, m.client, m.dehu_enabled});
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
  return batch(db, kSetClient, fingerprints, updated_by, Param(trimmed_client));
}

DbResult<std::int64_t> meta_set_dehu_batch(Db& db, const std::vector<std::string>& fingerprints, bool enabled,
                                           std::string_view updated_by) {
  return batch(db, kSetDehu, fingerprints, updated_by, Param(enabled));
}

DbResult<std::vector<std::string>> cert_meta_client_names(Db& db) {
  auto conn = db.lock();
  return conn->query_rows("SELECT DISTINCT client FROM cert_meta WHERE client <> '' ORDER BY client COLLATE NOCASE", {},
                          [](const Row& r) { return r.get_text(0); });
}

}  // namespace vq::db
