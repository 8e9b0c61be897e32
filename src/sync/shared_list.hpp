// The rules the shared list files of the vault folder have in common: how a
// decrypted file becomes a list of records (each record on its own: one that
// does not read costs no other), when the file is behind the local table, and
// how the whole list is written back (with the records this PC did not read,
// as they were).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/bytes.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vq::sync {

// The decrypted bytes as UTF-8 text, every ill-formed sequence replaced by
// U+FFFD.
inline std::string shared_text(const util::Bytes& content) { return util::utf8_lossy(util::as_text(content)); }

// The decrypted content as one JSON document by the strict parser, or nullopt
// when it does not parse (a syntax error, a key twice in one object, text
// after the value).
inline std::optional<json::Json> shared_document(const util::Bytes& content) {
  auto doc = json::parse_strict(shared_text(content));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The records of one list of a shared file, each read on its own by the strict
// reader of Row: those that read, in file order, and the others as the file
// holds them. A PC that rewrites the file writes those others back beside its
// own rows, so that a record this PC cannot read (damaged, or of a later
// version of the program) is never lost by it.
template <class Row>
struct SharedRows {
  std::vector<Row> rows;
  std::vector<json::Json> unread;
  // Per row, what a newer version wrote beside the keys this one knows
  // (json::unknown_members; null for none).
  std::vector<json::Json> unknown;
};

// The list's records, `known` the keys of Row's JSON form; nullopt when the
// value is not a list.
template <class Row>
std::optional<SharedRows<Row>> shared_rows_read(const json::Json& list, std::span<const std::string_view> known) {
  if (!list.is_array()) return std::nullopt;
  SharedRows<Row> out;
  out.rows.reserve(list.size());
  out.unknown.reserve(list.size());
  for (const json::Json& item : list) {
    auto row = json::read_as<Row>(item);
    if (row) {
      out.rows.push_back(std::move(*row));
      out.unknown.push_back(json::unknown_members(item, known));
    } else {
      out.unread.push_back(item);
    }
  }
  return out;
}

// The keys that a newer version wrote into records of a shared file, by the
// key of the record that holds them (`key(row)`, as the local table keys
// it); a key that occurs more than once gives its last occurrence's, as
// file_behind judges it. A PC that writes the file again writes them after
// the keys of its own version of the record (with_unknown), so a field added
// by a newer version outlives the edits of the older PCs.
using UnknownByKey = std::unordered_map<std::string, json::Json>;

template <class Row, class KeyFn>
UnknownByKey unknown_by_key(const SharedRows<Row>& file, KeyFn key) {
  UnknownByKey out;
  for (std::size_t i = 0; i < file.rows.size(); ++i) {
    if (file.unknown[i].is_null())
      out.erase(std::string(key(file.rows[i])));
    else
      out.insert_or_assign(std::string(key(file.rows[i])), file.unknown[i]);
  }
  return out;
}

// The record's compact text (`text` ends with its closing brace) with the
// keys kept for `row_key` after its own.
inline void with_unknown(std::string& text, const UnknownByKey& unknown, const std::string& row_key) {
  if (unknown.empty()) return;
  if (const auto it = unknown.find(row_key); it != unknown.end()) json::append_members(text, it->second);
}

// What the report of a pass says of a shared file that this PC could not read
// at all (it does not open with the vault's key, or its content does not
// parse): nothing of it was taken and it was left as it is.
inline std::string shared_file_unreadable_text(std::string_view file_name) {
  return "no se ha podido leer el fichero " + std::string(file_name) +
         " de la bóveda (está dañado o no es de esta bóveda): no se ha tomado nada de él y se conserva tal como está";
}

// What it says of a shared file with `count` records that do not read: the
// others were taken, and those stay in the file as they are.
inline std::string shared_records_unread_text(std::string_view file_name, std::size_t count) {
  const bool one = count == 1;
  return "el fichero " + std::string(file_name) + " de la bóveda tiene " + std::to_string(count) +
         (one ? " registro que no se puede leer" : " registros que no se pueden leer") +
         ": se han tomado los demás y " + (one ? "ese registro se conserva" : "esos registros se conservan") +
         " tal como está" + (one ? "" : "n");
}

// True when the file lacks a local row or holds an earlier version of one:
// `later(local_row, file_row)` says whether the local version is the later.
// The file's rows are indexed by key (byte for byte); a key that occurs more
// than once is judged by its last occurrence. The scan stops at the first
// local row that makes the file behind.
template <class Row, class KeyFn, class LaterFn>
bool file_behind(const std::vector<Row>& file_rows, const std::vector<Row>& local_rows, KeyFn key, LaterFn later) {
  std::unordered_map<std::string_view, const Row*> index;
  index.reserve(file_rows.size());
  for (const Row& row : file_rows) index.insert_or_assign(std::string_view(key(row)), &row);
  for (const Row& row : local_rows) {
    const auto it = index.find(std::string_view(key(row)));
    if (it == index.end() || later(row, *it->second)) return true;
  }
  return false;
}

// "[" + the compact JSON of each row, then of each kept value (records of the
// file that this PC does not take in), comma separated + "]", without building
// one JSON tree for the whole list.
template <class Row, class WriteFn>
std::string write_json_list(const std::vector<Row>& rows, WriteFn write_one, const std::vector<json::Json>& kept = {}) {
  std::string out = "[";
  bool first = true;
  for (const Row& row : rows) {
    if (!first) out += ',';
    first = false;
    out += write_one(row);
  }
  for (const json::Json& value : kept) {
    if (!first) out += ',';
    first = false;
    out += json::write_compact(value);
  }
  out += ']';
  return out;
}

// The same text appended to `out`, each row by `append_one(out, row)`, with
// room made first for the whole list and `room_after` more bytes:
// `size_one(row)` is at least what a row adds when none of its texts needs
// an escape (a row that does makes the string grow on its own).
template <class Row, class AppendFn, class SizeFn>
void append_json_list(std::string& out, const std::vector<Row>& rows, AppendFn append_one, SizeFn size_one,
                      const std::vector<json::Json>& kept = {}, std::size_t room_after = 0) {
  std::vector<std::string> kept_texts;
  kept_texts.reserve(kept.size());
  std::size_t size = 2 + rows.size() + kept.size() + room_after;
  for (const Row& row : rows) size += size_one(row);
  for (const json::Json& value : kept) size += kept_texts.emplace_back(json::write_compact(value)).size();
  out.reserve(out.size() + size);
  out += '[';
  bool first = true;
  for (const Row& row : rows) {
    if (!first) out += ',';
    first = false;
    append_one(out, row);
  }
  for (const std::string& text : kept_texts) {
    if (!first) out += ',';
    first = false;
    out += text;
  }
  out += ']';
}

}  // namespace vq::sync
