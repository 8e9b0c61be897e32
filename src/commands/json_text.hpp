// Reply texts written piece by piece instead of through a JSON tree, with the
// same bytes as the compact writer: the writer puts each key with the
// punctuation before it ("{" for an object's first key, "," for the others)
// and each value as the compact writer would. A reply is written twice: once
// into SizeOut to size the string, then into TextOut.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vq::commands {

struct TextOut {
  std::string text;
  void put(std::string_view piece) { text += piece; }
  void put_string(std::string_view value) { json::append_json_string(text, value); }
};

struct SizeOut {
  std::size_t size = 0;
  void put(std::string_view piece) { size += piece.size(); }
  void put_string(std::string_view value) { size += json::json_string_size(value); }
};

template <class Out>
class JsonTextWriter {
 public:
  Out out;

  void key(std::string_view punctuation_and_key) {
    out.put(punctuation_and_key);
    out.put(":");
  }
  void text(std::string_view v) { out.put_string(v); }
  void text(const std::string& v) { out.put_string(v); }
  void text(const std::optional<std::string>& v) {
    if (v)
      text(std::string_view(*v));
    else
      out.put("null");
  }
  void boolean(bool v) { out.put(v ? "true" : "false"); }
  void integer(std::int64_t v) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;
    out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  void integer(const std::optional<std::int64_t>& v) {
    if (v)
      integer(*v);
    else
      out.put("null");
  }
};

}  // namespace vq::commands
