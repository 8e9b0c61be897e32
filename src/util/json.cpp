/*
 * Turns JSON text into a tree and back, and reads typed values out of that tree. Parsing runs the
 * library's event parser into StrictSax, which builds the tree as events arrive and stops at a
 * repeated key or at too much nesting; parse_strict then turns the recorded cause into a
 * JsonError. Writing goes through one dump helper, with a shortcut for strings and integers that
 * appends straight to a buffer. Record readers take the parsed tree through Fields and the
 * JsonRead converters, and unknown_members with append_members carries unrecognised keys from a
 * read to the next write.
 */
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>

#include "util/text.hpp"

namespace vq::json {

namespace {

std::string dump(const Json& value, int indent) {
  // The replace handler writes U+FFFD for ill-formed UTF-8, where the library's default handler
  // would throw. An indent of -1 puts everything on one line.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the document while refusing a key that an object already holds.
class StrictSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Keeps a reference, so the root must outlive the parse.
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) {
    // Tested before the push: with kMaxDepth at 256, the 256th open container is accepted and the
    // 257th stops the parse.
    if (stack_.size() >= kMaxDepth) return too_deep();
    Json* obj = put_container(Json::object());
    stack_.push_back(obj);
    keys_.emplace_back();
    return true;
  }
  // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} stops at the
  // second key.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    // Moved only after the set has taken its copy. The next value uses it up at once, so a nested
    // object is already attached before its own keys overwrite this member.
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    stack_.push_back(put_container(Json::array()));
    // An array has no keys, but its empty set keeps keys_ level with stack_, so that back() in
    // key() is the set of the innermost object.
    keys_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_message_ = ex.what();
    return false;
  }

  // Why the parse stopped. A handler that returns false ends it without a parse_error call, so
  // parse_strict looks at the first two before the position and message.
  std::optional<std::string> duplicate_;
  bool too_deep_ = false;
  std::optional<std::size_t> error_position_;
  std::string error_message_;

 private:
  bool too_deep() {
    too_deep_ = true;
    return false;
  }
  bool put(Json v) {
    put_container(std::move(v));
    return true;
  }
  Json* put_container(Json v) {
    // With nothing open, the value is the whole document, which may be a bare scalar.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* parent = stack_.back();
    if (parent->is_object()) {
      // The key is known to be new: append without the ordered map's linear search.
      using Base = std::vector<Json::object_t::value_type, Json::object_t::allocator_type>;
      auto& entries = static_cast<Base&>(parent->get_ref<Json::object_t&>());
      entries.emplace_back(std::move(pending_key_), std::move(v));
      return &entries.back().second;
    }
    auto& items = parent->get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }

  Json& root_;
  // The open containers, outermost first. New items go only into the last one, so the vectors
  // holding the outer ones do not reallocate and these pointers stay good.
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::string pending_key_;
};

// Line and column (both from 1) of the byte before `position` (nlohmann
// counts positions from 1 past the offending character).
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t position) {
  std::size_t line = 1, column = 0;
  // The position of an error at the end of input can lie past the text, hence the clamp.
  const std::size_t end = std::min(position, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

std::string parse_error_text(const std::string& what) {
  // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while ..."
  const auto colon = what.find(": ", what.find("parse error"));
  // The search for "parse error" with a space skips the bracketed code, which has an underscore,
  // and the next ": " ends the position part. Without such a marker the message stays whole.
  std::string m = colon == std::string::npos ? what : what.substr(colon + 2);
  // The lexer quotes the token it stopped in: bytes of the text, which an
  // error never carries (it reaches the user and the telemetry), so the
  // position alone says where.
  constexpr std::string_view kLastRead = "; last read: '";
  if (const auto at = m.find(kLastRead); at != std::string::npos) {
    // What the parser expected follows the token: the last such tail is its own.
    constexpr std::string_view kExpected = "'; expected ";
    const auto tail = m.rfind(kExpected);
    if (tail != std::string::npos && tail + 1 >= at + kLastRead.size()) {
      // Erases through the token's closing quote: "invalid literal; last read: 'trx'; expected
      // ']'" becomes "invalid literal; expected ']'".
      m.erase(at, tail + 1 - at);
    } else {
      m.resize(at);
    }
  }
  // This test must come first, because "unexpected end of input" also contains "expected end of
  // input" and would otherwise be reported as trailing characters.
  if (m.find("unexpected end of input") != std::string::npos) return "EOF while parsing a value";
  if (m.find("expected end of input") != std::string::npos) return "trailing characters";
  return m;
}

std::string write_compact(const Json& value) { return dump(value, -1); }
std::string write_pretty(const Json& value) { return dump(value, 2); }

namespace {

// True for text that the compact writer writes as it is between quotation
// marks: printable ASCII other than the quotation mark and the backslash, and
// well-formed UTF-8 above it.
bool json_plain(std::string_view text) {
  // Eight bytes at a time while a word is surely printable ASCII without
  // either mark; from the first word that may hold another byte (the test
  // errs only that way) the bytes are looked at one by one.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // Sets the top bit of a zero byte. The subtraction's borrow may also mark a byte above a zero
  // one, which merely sends the word to the slower loop.
  const auto has_zero_byte = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t w;
    // Copied rather than read through a cast pointer, since the text may start at an address not
    // aligned for a 64-bit word.
    std::memcpy(&w, text.data() + at, 8);
    // Marks control bytes: 0x0A - 0x20 wraps to 0xEA, whose top bit survives the mask, while 'A'
    // gives 0x21 and is not marked.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    // The XOR turns a byte equal to the mark into zero, so one zero test serves for both marks.
    if ((w & kHighs) | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'))) break;
  }
  bool ascii = true;
  // Also covers the last bytes, up to seven, that do not fill a word.
  for (const char ch : text.substr(at)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    if (c >= 0x80) ascii = false;
  }
  // The words passed over were ASCII, so the flag speaks for the whole text, and the costlier
  // UTF-8 check runs only when a high byte was seen.
  return ascii || util::utf8_valid(text);
}

}  // namespace

bool json_string_plain(std::string_view text) { return json_plain(text); }

void append_json_string(std::string& out, std::string_view text) {
  if (json_plain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Text that needs escapes or U+FFFD goes through the real writer, so both paths give the same
  // bytes.
  out += dump(Json(std::string(text)), -1);
}

std::size_t json_string_size(std::string_view text) {
  // Must choose its path by the same test as append_json_string, or the size would not match what
  // is appended. The 2 is the quotation marks; a"b takes the other path and gives 6.
  if (json_plain(text)) return text.size() + 2;
  return dump(Json(std::string(text)), -1).size();
}

void append_json_integer(std::string& out, std::int64_t value) {
  char digits[kJsonIntegerMaxSize];
  // Cannot run out of room: the longest value is a minus sign and 19 digits, exactly 20 bytes. No
  // terminator is written, so the append below uses the end pointer.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.append(digits, end);
}

std::string JsonError::display() const {
  if (line && column) {
    return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
  }
  return message;
}

Read<Json> parse_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // The two flags demand that the whole input be consumed and make comments a syntax error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (ok) return root;
  if (sax.duplicate_) return std::unexpected(duplicate_field(*sax.duplicate_));
  if (sax.too_deep_) return std::unexpected(JsonError{std::string(kTooDeepText), {}, {}});
  const std::size_t pos = sax.error_position_.value_or(text.size());
  auto [line, column] = line_column(text, pos);
  return std::unexpected(JsonError{parse_error_text(sax.error_message_), line, column});
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

JsonError duplicate_field(std::string_view key) {
  // A key is named only when it is a plain word, as the program's own keys
  // are; any other is bytes of the text.
  constexpr std::size_t kMaxNamedKey = 64;
  // The test for an empty key is needed because all_of holds for an empty range.
  const bool plain = !key.empty() && key.size() <= kMaxNamedKey && std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!plain) return JsonError{"duplicate field", {}, {}};
  return JsonError{"duplicate field `" + std::string(key) + "`", {}, {}};
}

JsonError invalid_type(const Json& found, std::string_view expected) {
  return JsonError{"invalid type: " + describe_value(found) + ", expected " + std::string(expected), {}, {}};
}

Read<std::string> JsonRead<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> JsonRead<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<double> JsonRead<double>::read(const Json& v) {
  // Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded.
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Read<std::int64_t> read_integer(const Json& v, std::int64_t min, std::int64_t max, std::string_view type_name) {
  // Must precede the signed branch: is_number_integer() is also true for unsigned storage, and a
  // value above the int64 maximum would turn negative there. The parser stores non-negative
  // integers as unsigned.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Relies on max not being negative, and on min being at most 0, as it is not tested here. For
    // i32, 3000000000 exceeds 2147483647 and is refused.
    if (u > static_cast<std::uint64_t>(max)) {
      return std::unexpected(
          JsonError{"invalid value: " + describe_value(v) + ", expected " + std::string(type_name), {}, {}});
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) {
      return std::unexpected(
          JsonError{"invalid value: " + describe_value(v) + ", expected " + std::string(type_name), {}, {}});
    }
    return i;
  }
  return std::unexpected(invalid_type(v, type_name));
}

Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
  // A tree built in code may hold a non-negative number in signed storage, which counts as well.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) {
      return std::unexpected(
          JsonError{"invalid value: " + describe_value(v) + ", expected " + std::string(type_name), {}, {}});
    }
    return u;
  }
  // A negative number is the right kind with a wrong value, so it gives "invalid value"; 60.0
  // falls through to "invalid type".
  if (v.is_number_integer()) {
    return std::unexpected(
        JsonError{"invalid value: " + describe_value(v) + ", expected " + std::string(type_name), {}, {}});
  }
  return std::unexpected(invalid_type(v, type_name));
}

// Keeps the object's address, so the document must outlive this reader. The error set here makes
// later req and opt calls return defaults.
Fields::Fields(const Json& object, std::string_view expected) : object_(&object) {
  if (!object.is_object()) error_ = invalid_type(object, expected);
}

const Json* Fields::find(std::string_view key) const {
  // has() and find() can be called without looking at error(), so the kind is tested again here.
  if (!object_->is_object()) return nullptr;
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Json unknown_members(const Json& object, std::span<const std::string_view> known) {
  Json out;
  if (!object.is_object()) return out;
  for (const auto& member : object.items()) {
    const std::string& key = member.key();
    bool is_known = false;
    for (const std::string_view k : known) {
      if (k == key) {
        is_known = true;
        break;
      }
    }
    // The first assignment turns the null result into an object; with nothing unknown it stays
    // null.
    if (!is_known) out[key] = member.value();
  }
  return out;
}

void append_members(std::string& object_text, const Json& members) {
  if (!members.is_object() || members.empty() || object_text.empty() || object_text.back() != '}') return;
  object_text.pop_back();
  // With its brace removed, "{}" leaves "{" and needs no comma, while {"a":1} leaves a value and
  // does.
  const bool had_members = object_text.empty() || object_text.back() != '{';
  bool first = !had_members;
  for (const auto& member : members.items()) {
    if (!first) object_text += ',';
    first = false;
    // Repeats are not looked for: a key already in the text would appear twice, and parse_strict
    // would refuse the result.
    append_json_string(object_text, member.key());
    object_text += ':';
    object_text += write_compact(member.value());
  }
  object_text += '}';
}

}  // namespace vq::json
