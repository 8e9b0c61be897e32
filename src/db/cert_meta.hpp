// The office's own facts about each certificate (alias, issuer contact,
// owner, notes, tags, agency client, notification watch), kept in the table
// cert_meta, one row per fingerprint. Rows are never deleted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"
#include "util/static_text.hpp"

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

// The keys of the JSON form, in declaration order (also the columns of table cert_meta).
extern const std::array<std::string_view, 10> kCertMetaKeys;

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

// The order of versions of the record's fields as they are (see
// fields::version_order: the stamp, the author, then every other field but
// the fingerprint in the table's order, the tags as a list); the caller
// brings both records to their stored forms first where they may differ.
bool cert_meta_version_greater(const CertMeta& a, const CertMeta& b);

// Which field a JSON key names (exact, case-sensitive); any other key is Skip.
CertMetaField cert_meta_field_index(std::string_view key);

// The stored tags text cut at every ","; "" gives one empty piece.
std::vector<std::string> tags_split(std::string_view text);
// Trims Unicode white space, drops empty tags and tags equal to an earlier
// kept one ignoring ASCII case; keeps the order and case of first appearance.
std::vector<std::string> tags_normalize(const std::vector<std::string>& tags);
// The normalised tags joined with ",".
std::string tags_join(const std::vector<std::string>& tags);

// The bounds of a record: at most kMaxTags tags and kMaxMetaTextBytes bytes
// of text in all (alias, issued_by, owner, notes, tags, client, updated_by).
// An office uses a handful of tags and a few lines of notes; a record beyond
// the bounds is refused when saved, and a shared copy beyond them is damaged.
inline constexpr std::size_t kMaxTags = 100;
inline constexpr std::size_t kMaxMetaTextBytes = 64 * 1024;
inline constexpr std::string_view kMetaTooLargeText = util::static_text<[] {
  return util::TextBuilder{} << "los datos del certificado son demasiado largos: como mucho " << kMaxTags
                             << " etiquetas y " << kMaxMetaTextBytes / 1024 << " KiB de texto";
}>;
bool cert_meta_within_bounds(const CertMeta& meta);

// JSON form: the ten keys in declaration order; tags an array of strings.
json::Json cert_meta_to_json(const CertMeta& meta);
// The compact JSON text of the record.
std::string cert_meta_json(const CertMeta& meta);

// What a type-mismatch message names as expected.
inline constexpr std::string_view cert_meta_expecting = "struct CertMeta";

// Reads one JSON text as a CertMeta (strict: see JsonRead<CertMeta>).
json::Read<CertMeta> cert_meta_parse(std::string_view text);

// ------------------------------------------------------------ database

// Every row, in the database's own order.
DbResult<std::vector<CertMeta>> cert_meta_select(Db& db);
// Every row, keyed by its fingerprint: the same rows without a list of them
// all built first (a vault of thousands of certificates reads it at every
// list).
DbResult<std::unordered_map<std::string, CertMeta>> cert_meta_select_by_fingerprint(Db& db);
// The row of one certificate (the fingerprint is upper-cased first), or none.
DbResult<std::optional<CertMeta>> cert_meta_get(Db& db, std::string_view fingerprint);
// Maps a row of fingerprint, alias, issued_by, owner, notes, tags, updated_at,
// updated_by, client, dehu_enabled.
DbResult<CertMeta> cert_meta_row_read(const Row& row);

// Saves the user's edit: fingerprint upper-cased, tags normalised, the texts
// trimmed, updated_by the given identity and updated_at now, or one second
// past the stored row's stamp when that is not earlier (whatever the record
// carried), all in one transaction. Returns the row as read back.
DbResult<CertMeta> cert_meta_upsert(Db& db, CertMeta meta, std::string_view updated_by);
// The row of a certificate, made first when there is none: an empty record
// (every text empty, no tags, no client, no watch) stamped now by
// `updated_by`. Inserted only when the table holds no row of the fingerprint
// (upper-cased), checked and written in one transaction, so a row saved
// meanwhile is never replaced; returns the row as it then stands.
DbResult<CertMeta> cert_meta_insert_if_absent(Db& db, std::string_view fingerprint, std::string_view updated_by);
// Stores a record received from elsewhere as it is (fingerprint upper-cased and
// tags normalised only; its own updated_at and updated_by). Replaces the row
// unconditionally: deciding which side is newer is the caller's task.
DbResult<void> cert_meta_put(Db& db, const CertMeta& meta);

// Whether `incoming` replaces `stored` (both in their stored forms).
using MetaLater = std::function<bool(const CertMeta& incoming, const CertMeta& stored)>;
// Stores records received from elsewhere, in one transaction: each replaces
// the row only when there is none or `later` says it is later than the row as
// it stands inside the transaction, so a row edited meanwhile is never
// replaced by an earlier copy. Returns how many were written. The first
// failure ends it; the records before it stay written.
DbResult<std::int64_t> cert_meta_put_if_later(Db& db, const std::vector<CertMeta>& metas, const MetaLater& later);

// Sets the client (trimmed) / the notification watch of many certificates in
// one transaction, creating missing rows, each stamped as cert_meta_upsert
// stamps; returns the number of fingerprints given (repeats included).
DbResult<std::int64_t> meta_set_client_batch(Db& db, const std::vector<std::string>& fingerprints,
                                             std::string_view client, std::string_view updated_by);
DbResult<std::int64_t> meta_set_dehu_batch(Db& db, const std::vector<std::string>& fingerprints, bool enabled,
                                           std::string_view updated_by);

// The client names in use, distinct (exactly), ordered ignoring case, never "".
DbResult<std::vector<std::string>> cert_meta_client_names(Db& db);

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
