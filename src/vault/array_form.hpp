// Reading vault records that may be written either as objects (the fields by
// their keys) or as arrays (the fields in order, without their keys).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace vq::vault::detail {

// The error of an array form with the wrong number of elements; `fields`
// says how many the record takes ("5", "2 or 3").
inline json::JsonError invalid_length(std::size_t n, std::string_view record, std::string_view fields) {
  return json::JsonError{"invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
                             std::string(fields) + " elements",
                         {},
                         {}};
}

// Reads one element of an array form; the first failure is kept.
template <class T>
T element(const json::Json& array, std::size_t i, std::optional<json::JsonError>& error) {
  if (error) return T{};
  auto r = json::read_as<T>(array[i]);
  if (!r) {
    error = std::move(r.error());
    return T{};
  }
  return std::move(*r);
}

// One field of a record: where it goes and its key in the object form.
template <class T, class M>
struct FieldOf {
  M T::*member;
  std::string_view key;
};

template <class T, class M>
constexpr FieldOf<T, M> field(M T::*member, std::string_view key) {
  return {member, key};
}

// A record of exactly these fields, all required, in either form: an array
// takes them in the order given, an object by their keys. The first failure
// is the error ("invalid length 4, expected struct Kdf with 5 elements",
// "missing field `salt`", ...).
template <class T, class... M>
json::Read<T> read_record(const json::Json& v, std::string_view name, FieldOf<T, M>... fields) {
  T out{};
  if (v.is_array()) {
    constexpr std::size_t n = sizeof...(M);
    if (v.size() != n) return std::unexpected(invalid_length(v.size(), name, std::to_string(n)));
    std::optional<json::JsonError> err;
    std::size_t i = 0;
    ((out.*(fields.member) = element<M>(v, i++, err)), ...);
    if (err) return std::unexpected(*err);
    return out;
  }
  json::Fields f(v, "struct " + std::string(name));
  ((out.*(fields.member) = f.template req<M>(fields.key)), ...);
  if (f.error()) return std::unexpected(*f.error());
  return out;
}

}  // namespace vq::vault::detail
