// The office's own facts about each certificate (alias, issuer contact,
// owner, notes, tags, agency client, notification watch), kept in the table
// cert_meta, one row per fingerprint. Rows are never deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vq::db {

struct CertMeta {
  std::string fingerprint;  // upper-cased on every write and lookup
  std::string alias;
  std::string issued_by;
  std::string owner;
  std::string notes;
  std::vector<std::string> tags;  // normalised (tags_normalize)
  std::string client;             // "" for none
  bool dehu_enabled = false;
  std::int64_t updated_at = 0;  // Unix seconds
  std::string updated_by;       // user identity of the last change

  bool operator==(const CertMeta&) const = default;
};

// The key names of the JSON form, in declaration order.
enum class CertMetaField {
  Fingerprint,
  Alias,
  IssuedBy,
  Owner,
  Notes,
  Tags,
  Client,
  DehuEnabled,
  UpdatedAt,
  UpdatedBy,
  Skip,  // a key the record does not define
};

// Which field a JSON key names (exact, case-sensitive); any other key is Skip.
CertMetaField cert_meta_field_index(std::string_view key);

// The stored tags text cut at every ","; "" gives one empty piece.
std::vector<std::string> tags_split(std::string_view text);
// Trims Unicode white space, drops empty tags and tags equal to an earlier
// kept one ignoring ASCII case; keeps the order and case of first appearance.
std::vector<std::string> tags_normalize(const std::vector<std::string>& tags);
// The normalised tags joined with ",".
std::string tags_join(const std::vector<std::string>& tags);

inline CertMeta cert_meta_clone(const CertMeta& meta) { return meta; }

// JSON form: the ten keys in declaration order; tags an array of strings.
json::Json cert_meta_to_json(const CertMeta& meta);
// The compact JSON text of the record.
std::string cert_meta_json(const CertMeta& meta);

// What a type-mismatch message names as expected.
inline constexpr std::string_view cert_meta_expecting = "struct CertMeta";

// Reads one JSON text as a CertMeta (strict: see JsonRead<CertMeta>).
json::Read<CertMeta> cert_meta_parse(std::string_view text);

}  // namespace vq::db

namespace vq::json {
// fingerprint, alias, issued_by, owner, notes, tags, updated_at and updated_by
// are required ("missing field `k`"); client "" and dehu_enabled false when
// absent; unknown keys skipped; a value of another kind is an error.
template <>
struct JsonRead<vq::db::CertMeta> {
  static Read<vq::db::CertMeta> read(const Json& v);
};
}  // namespace vq::json
