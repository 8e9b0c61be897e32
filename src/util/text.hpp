// Text helpers: UTF-8 validation and decoding, Unicode white space, ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::util {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Decodes bytes as UTF-8, putting one U+FFFD in place of each maximal
// ill-formed subsequence (the Unicode recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes (a "%" and two hexadecimal digits of either case, not
// at the very end of the text); anything else is kept as it is, and invalid
// UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// Decodes the code point that starts at `pos` of valid UTF-8 text and moves
// `pos` past it. Ill-formed input yields U+FFFD and advances by the ill-formed
// subsequence, so a loop over any text always ends.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a code point (U+FFFD for a surrogate or a
// value above U+10FFFF).
void utf8_append(std::string& out, char32_t cp);

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// The pieces of the text between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

char ascii_upper(char c);
char ascii_lower(char c);
std::string ascii_uppercase(std::string_view text);
std::string ascii_lowercase(std::string_view text);
bool ascii_eq_ignore_case(std::string_view a, std::string_view b);
bool ascii_starts_with_ignore_case(std::string_view text, std::string_view prefix);

// The first n characters of the text (all of it when shorter); never cuts
// inside a character.
std::string text_truncate_chars(std::string_view text, std::size_t n);

// How much of an outside value an error text quotes: a value, and a path
// (a path's last components are what the user needs, and no file name the
// system accepts is longer than this).
inline constexpr std::size_t kQuotedValueMaxChars = 80;
inline constexpr std::size_t kQuotedPathMaxChars = 1024;

// The value to quote in an error text: all of it up to `max_chars`
// characters, else its first `max_chars` characters followed by "…". Never
// cuts inside a character. Every error text that embeds a value from outside
// (an argument, a name read from a file) takes it through here, so that a huge
// argument never comes back whole.
std::string quoted_excerpt(std::string_view text, std::size_t max_chars = kQuotedValueMaxChars);

// Every occurrence of the character replaced by the replacement text (an empty
// replacement removes it).
std::string text_replace_char(std::string_view text, char32_t ch, std::string_view replacement);

// The C library's message for an error number, in the user's language: the
// text of strerror, without its shared buffer, so that any thread may ask.
std::string errno_message(int err);

}  // namespace vq::util
