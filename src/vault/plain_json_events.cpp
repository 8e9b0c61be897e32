#include "vault/plain_json_events.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::vault::detail {

using json::Json;

namespace {

// The scanner of plain_json_events_run, over one text.
class PlainJsonEvents {
 public:
  PlainJsonEvents(std::string_view text, nlohmann::json_sax<Json>& sax)
      : at_(text.data()), end_(text.data() + text.size()), sax_(sax) {}
  // The last text read may be a secret (a bundle's password): no byte of it
  // is left in the buffer, however much of it the reader took.
  ~PlainJsonEvents() {
    text_.resize(text_.capacity());
    util::secure_zero(text_);
  }
  PlainJsonEvents(const PlainJsonEvents&) = delete;
  PlainJsonEvents& operator=(const PlainJsonEvents&) = delete;
  PlainJsonEvents(PlainJsonEvents&&) = delete;
  PlainJsonEvents& operator=(PlainJsonEvents&&) = delete;

  bool run() {
    white();
    if (!value(0)) return false;
    white();
    return at_ == end_;
  }

 private:
  // Deeper than any record of ours; the reader refuses far earlier.
  static constexpr int kMaxDepth = 16;

  void white() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // The string after its opening quote, into text_.
  bool string() {
    const char* start = at_;
    bool ascii = true;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c == '\\') return escaped_string(start, ascii);
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (at_ == end_) return false;
    const std::string_view content(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    if (!ascii && !util::utf8_valid(content)) return false;
    text_.assign(content);
    return true;
  }
  // The rest of a string from its first escape on (at_), the part before it
  // from `start`: the escapes decoded as the general parser decodes them.
  bool escaped_string(const char* start, bool ascii) {
    text_.assign(start, static_cast<std::size_t>(at_ - start));
    std::size_t checked = 0;  // text_ up to here holds only bytes checked as UTF-8
    if (!ascii && !util::utf8_valid(text_)) return false;
    checked = text_.size();
    bool raw_ascii = true;
    for (; at_ != end_; ++at_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return raw_ascii || util::utf8_valid(std::string_view(text_).substr(checked));
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        if (c >= 0x80) raw_ascii = false;
        text_.push_back(static_cast<char>(c));
        continue;
      }
      // The raw bytes so far are checked before an escape adds its own.
      if (!raw_ascii && !util::utf8_valid(std::string_view(text_).substr(checked))) return false;
      raw_ascii = true;
      if (++at_ == end_ || !escape()) return false;
      checked = text_.size();
    }
    return false;
  }
  // One escape after its backslash (at_ on its letter), appended to text_;
  // at_ left on its last character.
  bool escape() {
    if (*at_ != 'u') {
      // The letter of each one-character escape and the character it stands for.
      static constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                           {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
      for (const auto& [letter, c] : kEscapes) {
        if (*at_ != letter) continue;
        text_.push_back(c);
        return true;
      }
      return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - at_ < 3 || at_[1] != '\\' || at_[2] != 'u') return false;
      at_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    util::utf8_append(text_, static_cast<char32_t>(code));
    return true;
  }
  // Four hexadecimal digits after at_, which is left on the last of them.
  bool hex4(std::uint32_t& out) {
    if (end_ - at_ < 5) return false;
    for (int i = 0; i < 4; ++i) {
      const int digit = util::hex_digit_value(*++at_);
      if (digit < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }
  bool number() {
    const bool negative = take('-');
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    std::uint64_t v = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      for (; at_ != end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
      }
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E' || (*at_ >= '0' && *at_ <= '9'))) return false;
    if (!negative) return sax_.number_unsigned(v);
    if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    return sax_.number_integer(v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                              : -static_cast<std::int64_t>(v));
  }
  // The members of an object or the elements of an array, after its opening
  // and that event: each read by `item`, comma after comma, up to `close`,
  // whose event ends it.
  template <class Item>
  bool items(char close, Item item) {
    const auto closed = [&] { return close == '}' ? sax_.end_object() : sax_.end_array(); };
    white();
    if (take(close)) return closed();
    for (;;) {
      if (!item()) return false;
      white();
      if (take(close)) return closed();
      if (!take(',')) return false;
      white();
    }
  }
  bool value(int depth) {
    if (at_ == end_ || depth > kMaxDepth) return false;
    switch (*at_) {
      case '{':
        ++at_;
        if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
        return items('}', [&] {
          if (!take('"') || !string() || !sax_.key(text_)) return false;
          white();
          if (!take(':')) return false;
          white();
          return value(depth + 1);
        });
      case '[':
        ++at_;
        if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
        return items(']', [&] { return value(depth + 1); });
      case '"':
        ++at_;
        return string() && sax_.string(text_);
      case 't':
        return word("true") && sax_.boolean(true);
      case 'f':
        return word("false") && sax_.boolean(false);
      case 'n':
        return word("null") && sax_.null();
      default:
        return number();
    }
  }

  const char* at_;
  const char* end_;
  nlohmann::json_sax<Json>& sax_;
  std::string text_;
};

}  // namespace

bool plain_json_events_run(std::string_view text, nlohmann::json_sax<Json>& sax) {
  return PlainJsonEvents(text, sax).run();
}

}  // namespace vq::vault::detail
