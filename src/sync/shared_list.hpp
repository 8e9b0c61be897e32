// The rules the shared list files of the vault folder have in common: how a
// decrypted file becomes a list of records, when the file is behind the local
// table, and how the whole list is written back.
#pragma once

#include <optional>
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

// Reads a whole shared file as T by the strict reader; nullopt when the file
// is absent or its content does not read (a key twice, a missing required
// key, a wrong kind, text after the value: all of it counts as no content).
template <class T>
std::optional<T> shared_decode(const std::optional<util::Bytes>& content) {
  if (!content) return std::nullopt;
  auto read = json::read_text_as<T>(shared_text(*content));
  if (!read) return std::nullopt;
  return std::move(*read);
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

// "[" + the compact JSON of each row, comma separated + "]", without building
// one JSON tree for the whole list.
template <class Row, class WriteFn>
std::string write_json_list(const std::vector<Row>& rows, WriteFn write_one) {
  std::string out = "[";
  bool first = true;
  for (const Row& row : rows) {
    if (!first) out += ',';
    first = false;
    out += write_one(row);
  }
  out += ']';
  return out;
}

}  // namespace vq::sync
