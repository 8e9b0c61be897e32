// A streaming reader for records whose fields are all scalars (texts,
// integers, booleans, optional ones): the item lists of statuses and the
// delivered items, read straight into records without building a JSON tree.
// The rules are those of the tree reader (util/json.hpp with Fields): unknown
// keys are skipped with their values, a key given twice anywhere, a missing
// required key, a value of the wrong kind or anything after the value make
// the whole text unreadable.
#pragma once

#include <bitset>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "db/record_fields.hpp"
#include "util/json.hpp"

namespace vq::db::detail {

// One scalar value as the parser delivers it.
struct Scalar {
  enum class Type { Null, Bool, Int, Unsigned, Float, Text } type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string text;
};

// Field readers used by the record descriptions.
inline bool scalar_text(Scalar& s, std::string& out) {
  if (s.type != Scalar::Type::Text) return false;
  out = std::move(s.text);
  return true;
}
inline bool scalar_opt_text(Scalar& s, std::optional<std::string>& out) {
  if (s.type == Scalar::Type::Null) {
    out.reset();
    return true;
  }
  if (s.type != Scalar::Type::Text) return false;
  out = std::move(s.text);
  return true;
}
inline bool scalar_int(const Scalar& s, std::int64_t& out) {
  if (s.type == Scalar::Type::Int) {
    out = s.i;
    return true;
  }
  if (s.type == Scalar::Type::Unsigned && s.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(s.u);
    return true;
  }
  return false;
}
inline bool scalar_opt_int(const Scalar& s, std::optional<std::int64_t>& out) {
  if (s.type == Scalar::Type::Null) {
    out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!scalar_int(s, v)) return false;
  out = v;
  return true;
}
inline bool scalar_bool(const Scalar& s, bool& out) {
  if (s.type != Scalar::Type::Bool) return false;
  out = s.b;
  return true;
}

// A value into a member of its type; false when the value is of another kind.
inline bool scalar_into(Scalar& s, std::string& out) { return scalar_text(s, out); }
inline bool scalar_into(Scalar& s, std::optional<std::string>& out) { return scalar_opt_text(s, out); }
inline bool scalar_into(Scalar& s, std::int64_t& out) { return scalar_int(s, out); }
inline bool scalar_into(Scalar& s, std::optional<std::int64_t>& out) { return scalar_opt_int(s, out); }
inline bool scalar_into(Scalar& s, bool& out) { return scalar_bool(s, out); }
// A named value (an enum) is the text its JSON reader takes.
template <class T>
requires std::is_enum_v<T>
bool scalar_into(Scalar& s, T& out) {
  if (s.type != Scalar::Type::Text) return false;
  auto value = json::JsonRead<T>::read(json::Json(s.text));
  if (!value) return false;
  out = *value;
  return true;
}

// The description of a record given by its field table (db/record_fields.hpp):
// its keys, which of them are required, and each member read by its type.
// Absent optional keys keep the record's initialisers.
template <const auto& Table>
struct TableSpec {
  using Fields = std::decay_t<decltype(Table)>;
  using Record = typename std::tuple_element_t<0, Fields>::Record;
  static constexpr auto kKeys = fields::keys(Table);
  static constexpr auto kNeeds = fields::needs(Table);
  static_assert(kKeys.size() <= 32, "the reader marks the keys seen in 32 bits");

  static int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }
  static bool set(Record& r, int field, Scalar& v) {
    bool ok = false;
    fields::visit_at(Table, static_cast<std::size_t>(field),
                     [&](const auto& f) { ok = scalar_into(v, r.*(f.member)); });
    return ok;
  }
  static std::optional<std::string_view> missing(const std::bitset<32>& seen) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kNeeds[i] == fields::Need::Required && !seen.test(i)) return kKeys[i];
    }
    return std::nullopt;
  }
  static void defaults(Record&) {}
};

// Spec describes one record type:
//   using Record = ...;
//   static constexpr std::size_t kFields;
//   static int field_index(std::string_view key);          // -1: unknown key
//   static bool set(Record&, int field, Scalar& value);     // false: wrong kind
//   static std::optional<std::string_view> missing(const std::bitset<32>& seen);  // first required key absent
//   static void defaults(Record&);                          // values of absent optional keys
template <class Spec>
class FlatRecordSax {
 public:
  using Record = typename Spec::Record;
  using number_integer_t = json::Json::number_integer_t;
  using number_unsigned_t = json::Json::number_unsigned_t;
  using number_float_t = json::Json::number_float_t;
  using string_t = json::Json::string_t;
  using binary_t = json::Json::binary_t;

  // as_list: the text is one array of records; otherwise one record.
  explicit FlatRecordSax(bool as_list) : as_list_(as_list) {}

  std::vector<Record> records;
  std::optional<std::string> failure;

  bool null() { return scalar(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.type = Scalar::Type::Bool;
    s.b = v;
    return scalar(std::move(s));
  }
  bool number_integer(number_integer_t v) {
    Scalar s;
    s.type = Scalar::Type::Int;
    s.i = v;
    return scalar(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) {
    Scalar s;
    s.type = Scalar::Type::Unsigned;
    s.u = v;
    return scalar(std::move(s));
  }
  bool number_float(number_float_t, const string_t&) {
    Scalar s;
    s.type = Scalar::Type::Float;
    return scalar(std::move(s));
  }
  bool string(string_t& v) {
    Scalar s;
    s.type = Scalar::Type::Text;
    s.text = std::move(v);
    return scalar(std::move(s));
  }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) {
    if (++depth_ > json::kMaxDepth) return fail(std::string(json::kTooDeepText));
    if (!skip_.empty()) {
      skip_.push_back(Level{true, {}});
      return true;
    }
    if (in_record_) {
      if (pending_ >= 0) return fail("invalid type: map, expected a scalar");
      skip_.push_back(Level{true, {}});
      return true;
    }
    if (as_list_ && !in_list_) return fail("invalid type: map, expected a sequence");
    if (!as_list_ && done_) return fail("trailing characters");
    in_record_ = true;
    current_ = Record{};
    Spec::defaults(current_);
    seen_.reset();
    // Let go of the table, not only its keys: a record after one of many
    // unknown keys does not clear all its buckets again.
    if (!unknown_keys_.empty()) unknown_keys_ = {};
    return true;
  }

  bool end_object() {
    --depth_;
    if (!skip_.empty()) return end_skipped();
    in_record_ = false;
    if (const auto missing = Spec::missing(seen_)) return fail("missing field `" + std::string(*missing) + "`");
    records.push_back(std::move(current_));
    if (!as_list_) done_ = true;
    return true;
  }

  bool start_array(std::size_t) {
    if (++depth_ > json::kMaxDepth) return fail(std::string(json::kTooDeepText));
    if (!skip_.empty()) {
      skip_.push_back(Level{false, {}});
      return true;
    }
    if (in_record_) {
      if (pending_ >= 0) return fail("invalid type: sequence, expected a scalar");
      skip_.push_back(Level{false, {}});
      return true;
    }
    if (!as_list_) return fail("invalid type: sequence, expected a map");
    if (in_list_ || done_) return fail("invalid type: sequence, expected a map");
    in_list_ = true;
    return true;
  }

  bool end_array() {
    --depth_;
    if (!skip_.empty()) return end_skipped();
    in_list_ = false;
    done_ = true;
    return true;
  }

  bool key(string_t& k) {
    if (!skip_.empty()) {
      if (!skip_.back().keys.insert(k).second) return fail(json::duplicate_field(k).message);
      return true;
    }
    const int index = Spec::field_index(k);
    if (index >= 0) {
      if (seen_.test(static_cast<std::size_t>(index))) return fail(json::duplicate_field(k).message);
      seen_.set(static_cast<std::size_t>(index));
    } else if (!unknown_keys_.insert(k).second) {
      return fail(json::duplicate_field(k).message);
    }
    pending_ = index;
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(json::parse_error_text(ex.what()));
  }

 private:
  // An object or array being skipped; an object's keys seen so far, each
  // looked up once (a text may carry many thousands).
  struct Level {
    bool object;
    std::unordered_set<std::string> keys;
  };

  bool scalar(Scalar s) {
    if (!skip_.empty()) return true;
    if (!in_record_) return fail("invalid type: scalar, expected a map");
    if (pending_ < 0) return true;  // the value of an unknown key
    const int field = pending_;
    pending_ = -1;
    if (!Spec::set(current_, field, s)) return fail("invalid type for field `" + pending_key_ + "`");
    return true;
  }

  bool end_skipped() {
    skip_.pop_back();
    if (skip_.empty()) pending_ = -1;
    return true;
  }

  bool fail(std::string message) {
    if (!failure) failure = std::move(message);
    return false;
  }

  bool as_list_;
  bool in_list_ = false;
  bool in_record_ = false;
  bool done_ = false;
  Record current_{};
  std::bitset<32> seen_;
  std::unordered_set<std::string> unknown_keys_;
  int pending_ = -1;
  std::string pending_key_;
  std::vector<Level> skip_;
  std::size_t depth_ = 0;  // objects and arrays open
};

// Parses the text with the reader; the error names the first fault.
template <class Spec>
json::Read<std::vector<typename Spec::Record>> read_flat_records(std::string_view text, bool as_list) {
  FlatRecordSax<Spec> sax(as_list);
  const bool ok =
      json::Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || sax.failure) {
    return std::unexpected(json::JsonError{sax.failure.value_or("unreadable"), {}, {}});
  }
  return std::move(sax.records);
}

}  // namespace vq::db::detail
