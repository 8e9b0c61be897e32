// Reading vault records written as arrays: the fields in order, without their
// keys.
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

}  // namespace vq::vault::detail
