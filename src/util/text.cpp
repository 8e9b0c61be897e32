/*
 * Decodes, repairs, trims, splits and cuts UTF-8 text, and handles ASCII case byte by byte. The
 * code point walks rest on decode_one, whose sign tells a character from an ill-formed run and
 * whose size tells how far to move; most reach it through utf8_next. Since a step always moves at
 * least one byte, these loops end on broken input too. Positions are byte offsets, and the
 * functions that return views point into the caller's text, which must outlive them.
 */
#include "util/text.hpp"

#include <cstring>

#include "util/bytes.hpp"

namespace vq::util {

namespace {

// Length of the well-formed prefix of a sequence starting at bytes[pos], and
// its code point. Returns 0 when bytes[pos] cannot start a sequence; for a
// truncated or broken sequence, returns the negated length of its maximal
// ill-formed subpart (at least 1).
int decode_one(std::string_view s, std::size_t pos, char32_t& cp) {
  // Plain char may be signed, which would make bytes from 0x80 up negative in the comparisons
  // below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  int need;
  // Bounds for the first continuation byte; later ones use 0x80 to 0xBF. The narrowed cases refuse
  // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above: one byte to skip.
    return -1;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // Cut off by the end of the text: E2 82 alone gives -2.
    if (i >= s.size()) return -static_cast<int>(i - pos);
    const unsigned char c = b(i);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it is decoded afresh: E2 41 gives -1 and the 'A'
    // survives.
    if (c < l || c > h) return -static_cast<int>(i - pos);
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view bytes) {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    const int n = decode_one(bytes, pos, cp);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  char32_t cp = 0;
  // Reads the byte at pos without a check, so callers must keep pos below the size.
  const int n = decode_one(text, pos, cp);
  if (n > 0) {
    pos += static_cast<std::size_t>(n);
    return cp;
  }
  pos += static_cast<std::size_t>(-n);
  return 0xFFFD;
}

void utf8_append(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so a bad value comes out as the three bytes of U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and then A9 (0x80 | 0x29).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  char32_t cp;
  while (pos < bytes.size()) {
    const int n = decode_one(bytes, pos, cp);
    if (n > 0) {
      // Well-formed bytes are copied as they are, not encoded again.
      out.append(bytes.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text: "%41" has size 3 and is decoded, while "%4" stays as
    // it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes the whole escape, and its result is not scanned
        // again: "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Repaired only once all bytes are there, since a character may span escapes: "%C3%A9" is one
  // character, but either half alone is ill-formed.
  return utf8_lossy(out);
}

std::size_t char_count(std::string_view text) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size()) {
    // An ill-formed run counts as one, matching the single U+FFFD it would become.
    utf8_next(text, pos);
    ++n;
  }
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    // Decoding moves the position, so a copy is used and start stays on the first character that
    // is not white space.
    std::size_t next = start;
    if (!is_white_space(utf8_next(text, next))) break;
    start = next;
  }
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    // UTF-8 is read forwards, so end follows the last character that is not white space: for "a b
    // " it goes to 1, then 3. Text of white space alone leaves end at start, an empty view.
    if (!is_white_space(utf8_next(text, pos))) end = pos;
  }
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, piece_start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    // The position before decoding, so a piece ends ahead of the white space that closes it.
    const std::size_t here = pos;
    const bool ws = is_white_space(utf8_next(text, pos));
    if (ws && in_piece) {
      pieces.push_back(text.substr(piece_start, here - piece_start));
      in_piece = false;
    } else if (!ws && !in_piece) {
      piece_start = here;
      in_piece = true;
    }
  }
  // A piece that runs to the end of the text has no white space to close it.
  if (in_piece) pieces.push_back(text.substr(piece_start));
  return pieces;
}

// Bytes outside the ASCII letters pass unchanged, so multi-byte UTF-8 characters stay intact.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_eq_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string text_truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

std::string quoted_excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < max_chars && pos < text.size(); ++k) utf8_next(text, pos);
  // Text of exactly max_chars characters ends here too and gets no ellipsis.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

std::string text_replace_char(std::string_view text, char32_t ch, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t cp = utf8_next(text, pos);
    // Ill-formed bytes decode as U+FFFD, so they are replaced when that is the character sought;
    // otherwise they are copied untouched.
    if (cp == ch) {
      out.append(replacement);
    } else {
      out.append(text.substr(here, pos - here));
    }
  }
  return out;
}

std::string errno_message(int err) {
  // The result is copied into the returned string before buf goes out of scope.
  char buf[256];
  // GNU strerror_r returns the message (possibly a static text, not buf).
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace vq::util
