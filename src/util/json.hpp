// Strict JSON: compact and pretty writers that keep keys in insertion order,
// and a reader for records that refuses repeated keys, wrong kinds, inexact
// integers and anything after the value.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/static_text.hpp"

namespace vq::json {

using Json = nlohmann::ordered_json;

// One line, no spaces: the same bytes as Python's
// json.dumps(v, ensure_ascii=False, separators=(",", ":")).
std::string write_compact(const Json& value);
// Two-space indentation, ": " after keys (json.dumps(v, ensure_ascii=False, indent=2)).
std::string write_pretty(const Json& value);

// Appends a text as the compact writer writes a string value (quotation
// marks included), for replies written piece by piece instead of as one tree.
void append_json_string(std::string& out, std::string_view text);
// True when the compact writer writes the text as it is between its
// quotation marks (append_json_string then copies it and nothing else).
bool json_string_plain(std::string_view text);
// The number of bytes append_json_string adds for the text.
std::size_t json_string_size(std::string_view text);
// Appends an integer as the compact writer writes it; at most
// kJsonIntegerMaxSize bytes.
void append_json_integer(std::string& out, std::int64_t value);
inline constexpr std::size_t kJsonIntegerMaxSize = 20;  // "-9223372036854775808"

struct JsonError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;

  // The message, followed by " at line {} column {}" when the position is known.
  std::string display() const;
};

template <class T>
using Read = std::expected<T, JsonError>;

// The deepest nesting of objects and arrays that a reader accepts. Nothing the
// program writes or reads comes near it (its records are a few levels deep),
// and every recursive walk of a document (copy, comparison, writing) stays far
// from the end of a thread's stack below it; the readers themselves keep their
// levels on the heap.
inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::string_view kTooDeepText = util::static_text<[] {
  return util::TextBuilder{} << "el JSON anida más de " << kMaxDepth << " niveles de objetos y listas";
}>;

// Parses one JSON document. A syntax error carries its position; a key given
// twice in one object is duplicate_field; anything but white space after
// the value is "trailing characters"; objects and arrays nested deeper than
// kMaxDepth are kTooDeepText (without a position).
Read<Json> parse_strict(std::string_view text);

// Describes a value for a type-mismatch message by its kind alone: `string`,
// `integer`, `floating point`, `boolean`, `null`, `map`, `sequence`. No error
// of a reader carries bytes of what it read (a value, a token): its texts
// reach the user and the telemetry, and a file may be anybody's.
std::string describe_value(const Json& v);
// The message of the parser's error, without its code and without the token
// it stopped in: "syntax error while parsing value - invalid literal",
// "EOF while parsing a value", "trailing characters".
std::string parse_error_text(const std::string& what);
// "duplicate field `{}`" naming the key when it is a plain word (letters,
// digits, '_' and '-', at most 64), else "duplicate field".
JsonError duplicate_field(std::string_view key);
JsonError invalid_type(const Json& found, std::string_view expected);

// Converters from a JSON value to a field type. Specialise for records.
template <class T, class Enable = void>
struct JsonRead;

template <>
struct JsonRead<std::string> {
  static Read<std::string> read(const Json& v);
};
template <>
struct JsonRead<bool> {
  static Read<bool> read(const Json& v);
};
template <>
struct JsonRead<double> {
  static Read<double> read(const Json& v);
};
template <>
struct JsonRead<Json> {
  static Read<Json> read(const Json& v) { return v; }
};

// Whole numbers only, in the range of the type; 60.0 and 6e1 are refused.
Read<std::int64_t> read_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view type_name);
Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name);

template <class T>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else
    return "integer";
}

template <class T>
struct JsonRead<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Read<T> read(const Json& v) {
    if constexpr (std::is_signed_v<T>) {
      auto r = read_integer(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_type_name<T>());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r = read_unsigned(v, std::numeric_limits<T>::max(), integer_type_name<T>());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

// null is absent; anything else is read as T.
template <class T>
struct JsonRead<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = JsonRead<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonRead<std::vector<T>> {
  static Read<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = JsonRead<T>::read(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T>
Read<T> read_as(const Json& v) {
  return JsonRead<T>::read(v);
}

// Parses text and reads it as T in one step.
template <class T>
Read<T> read_text_as(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return JsonRead<T>::read(*doc);
}

// The members of an object whose keys are not among `known`, in the
// object's order: what a newer version of the program wrote into a record
// that this one reads. A record keeps them and its writer puts them back
// after its own keys (append_members), so a PC that rewrites the record
// loses none of them. Null for none, and for a value that is no object.
Json unknown_members(const Json& object, std::span<const std::string_view> known);
// Writes the members of `members` (an object, or null for none) into the
// compact text of an object, after the members it has: `object_text` ends
// with that object's closing brace.
void append_members(std::string& object_text, const Json& members);

// Reads the fields of one JSON object into a record. The first failure is
// kept and every later call returns a default value, so that a reader is
// written as a straight list of fields followed by one check of error().
// Unknown keys are never looked at, so they are skipped.
class Fields {
 public:
  // `expected` names the record in a type-mismatch message ("struct CertMeta").
  Fields(const Json& object, std::string_view expected);

  template <class T>
  T req(std::string_view key) {
    if (error_) return T{};
    const Json* v = find(key);
    if (!v) {
      error_ = JsonError{"missing field `" + std::string(key) + "`", {}, {}};
      return T{};
    }
    return take<T>(*v);
  }

  // An absent key gives the default; a present one (null included) must read as T.
  template <class T>
  T opt(std::string_view key, T fallback = T{}) {
    if (error_) return fallback;
    const Json* v = find(key);
    if (!v) return fallback;
    return take<T>(*v, std::move(fallback));
  }

  bool has(std::string_view key) const { return find(key) != nullptr; }
  const Json* find(std::string_view key) const;
  void fail(JsonError e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<JsonError>& error() const { return error_; }
  bool ok() const { return !error_; }

 private:
  template <class T>
  T take(const Json& v, T fallback = T{}) {
    auto r = JsonRead<T>::read(v);
    if (!r) {
      error_ = std::move(r.error());
      return fallback;
    }
    return std::move(*r);
  }

  const Json* object_;
  std::optional<JsonError> error_;
};

}  // namespace vq::json
