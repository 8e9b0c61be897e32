#include "db/cert_meta.hpp"

#include <array>
#include <utility>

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
    if (seen[index]) return std::unexpected(JsonError{"duplicate field `" + key + "`", {}, {}});
    seen[index] = true;
    bool ok = true;
    switch (field) {
      case CertMetaField::Fingerprint: ok = take(value, m.fingerprint, error); break;
      case CertMetaField::Alias: ok = take(value, m.alias, error); break;
      case CertMetaField::IssuedBy: ok = take(value, m.issued_by, error); break;
      case CertMetaField::Owner: ok = take(value, m.owner, error); break;
      case CertMetaField::Notes: ok = take(value, m.notes, error); break;
      case CertMetaField::Tags: ok = take(value, m.tags, error); break;
      case CertMetaField::Client: ok = take(value, m.client, error); break;
      case CertMetaField::DehuEnabled: ok = take(value, m.dehu_enabled, error); break;
      case CertMetaField::UpdatedAt: ok = take(value, m.updated_at, error); break;
      case CertMetaField::UpdatedBy: ok = take(value, m.updated_by, error); break;
      case CertMetaField::Skip: break;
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
  return m;
}

}  // namespace vq::json
