/*
 * Checks the helpers for UTF-8 text, error messages, Base64, hexadecimal, random text and the
 * clock. Characters are given as byte escapes in many places so that the tests show where a
 * multi-byte character begins and ends. Lengths passed to the cutting functions count characters,
 * while size() counts bytes. The decoders are tested from both sides, with text they must accept
 * and with near misses they must refuse.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "util/bytes.hpp"
#include "util/clock.hpp"

using namespace vq::util;

namespace {

// The name is what a failure prints, because the bytes themselves may not be printable.
struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string lossy;  // expected decoding, with \xEF\xBF\xBD for U+FFFD
};

const std::string R = "\xEF\xBF\xBD";

// A sequence that starts correctly but is cut short gives one mark for all its bytes: E2 82 gives
// one. If the second byte can never follow the first, each byte gets its own mark: E0 80 AF gives
// three.
TEST(Utf8, InvalidSequencesDecodeToOneReplacementPerMaximalSubpart) {
  const std::vector<Utf8Case> cases = {
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"two continuations", "\x80\xBF", R + R},
      {"truncated 3-byte", "\xE2\x82", R},
      {"truncated 3-byte then ascii",
       "\xE2\x82"
       "A",
       R + "A"},
      {"truncated 4-byte", "\xF0\x9F\x98", R},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead", "\xFF", R},
      {"F5 lead", "\xF5\x80", R + R},
      {"end of text", "abc\xC3", "abc" + R},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8_valid(c.bytes)) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
  }
}

TEST(Utf8, ValidTextIsKept) {
  for (const std::string& s : std::vector<std::string>{"", "plain", "a\xC3\xB1o", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                       "\xF4\x8F\xBF\xBF", std::string("nul\0inside", 10)}) {
    EXPECT_TRUE(utf8_valid(s)) << s;
    EXPECT_EQ(utf8_lossy(s), s);
  }
  // Eight bytes, but four characters: two of one byte, one of two and one of four.
  EXPECT_EQ(char_count("a\xC3\xB1o\xF0\x9F\x98\x80"), 4u);
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+00A0, U+3000, U+2029 and tabs are white space; U+200B is not.
  EXPECT_EQ(trim_white_space("\xC2\xA0\t x y \xE3\x80\x80\xE2\x80\xA9"), "x y");
  // The zero width space looks blank but does not have the white space property, so it stays.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space(" \n "), "");
  // The bytes C2 85 are U+0085, a line break in Unicode. Runs of blanks give no empty pieces. The
  // literal is split because b is a hexadecimal digit and would be read as part of the escape
  // before it.
  const auto pieces = split_white_space(
      "  a\xC2\x85"
      "b  c ");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
}

TEST(Text, TruncateNeverCutsACharacter) {
  // Two characters are three bytes here. A cut after two bytes would leave half of the ñ.
  EXPECT_EQ(text_truncate_chars("a\xC3\xB1"
                                "b",
                                2),
            "a\xC3\xB1");
  EXPECT_EQ(text_truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text_truncate_chars("abc", 0), "");
  EXPECT_EQ(text_truncate_chars("abc", 10), "abc");
}

// The mark is added only when something was cut, so a text of exactly the limit comes back
// unchanged. The limit counts the kept characters and the ellipsis comes on top.
TEST(Text, QuotedExcerptCutsLongValuesAtACharacterWithAnEllipsis) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string quoted;
  };
  const std::string eighty(80, 'x');
  const std::vector<Case> cases{
      {"", 64, ""},
      {eighty, 80, eighty},  // at the limit: whole, no mark
      {eighty + "y", 80, eighty + "\u2026"},
      {"a\xC3\xB1\xC3\xB1"
       "b",
       2, "a\xC3\xB1\u2026"},  // never inside the two bytes of ñ
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80\u2026"},
      {"abc", 0, "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_excerpt(c.text, c.max), c.quoted) << c.text;
  // Seven MiB come back as 80 characters and the mark.
  const std::string huge(7 * 1024 * 1024, 'a');
  // Called without a limit, the function keeps 80 characters.
  EXPECT_EQ(quoted_excerpt(huge), std::string(80, 'a') + "\u2026");
  // The ellipsis takes three bytes in UTF-8, hence the 3 on top of the one-byte letters.
  EXPECT_EQ(quoted_excerpt(huge, kQuotedPathMaxChars).size(), kQuotedPathMaxChars + 3);
}

TEST(Text, ReplaceCharAndAsciiCase) {
  // An empty replacement deletes the character wherever it occurs.
  EXPECT_EQ(text_replace_char("12:AB:C3", U':', ""), "12ABC3");
  EXPECT_EQ(text_replace_char("a\xC3\xB1"
                              "a",
                              U'\u00F1', "n"),
            "ana");
  EXPECT_EQ(text_replace_char("abc", U'x', "y"), "abc");
  // Only a to z change. The two bytes of ñ stay as they are, so the result is still valid UTF-8.
  EXPECT_EQ(ascii_uppercase("ab\xC3\xB1z09"), "AB\xC3\xB1Z09");
  EXPECT_TRUE(ascii_eq_ignore_case("AbCdEf", "aBcDeF"));
  EXPECT_FALSE(ascii_eq_ignore_case("\xC3\xB1", "\xC3\x91"));  // ñ and Ñ differ outside ASCII
  EXPECT_FALSE(ascii_eq_ignore_case("abc", "abcd"));
}

TEST(Text, ErrnoMessageIsTheCLibrarysText) {
  // strerror's text (in the locale's language), for an unknown number too.
  for (const int err : {0, ENOENT, EACCES, EROFS, ENOSPC, 99999}) {
    // Adds the error number to a failure message, which would otherwise show only two texts.
    SCOPED_TRACE(err);
    EXPECT_EQ(errno_message(err), std::string(std::strerror(err)));
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    const auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // Holds each byte value once. 256 is 85 groups of three and one byte left over, so the round
  // trip covers padding too.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

TEST(Base64, StrictDecodingRefuses) {
  // Zh== is refused although its first eight bits spell f, as in Zg==: the bits left over must be
  // zero, so each value has exactly one encoding. Missing or misplaced padding, white space and
  // the URL alphabet with - and _ are refused too.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zm9v\n", " Zm9v", "Zm9v YmFy",
                          "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v=", "Z=g="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Hex, LowerCaseAndStrictDecoding) {
  const Bytes b = {0x00, 0xAB, 0x10, 0xFF};
  EXPECT_EQ(hex_lower(b), "00ab10ff");
  EXPECT_EQ(hex_upper(b), "00AB10FF");
  // Decoding takes upper and lower case, even mixed, while an odd number of digits or another
  // letter is an error.
  EXPECT_EQ(*hex_decode("00Ab10fF"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Random, HexIsFreshAndLowerCase) {
  const std::string a = random_hex(4), b = random_hex(4);
  // The argument counts bytes, and each gives two digits.
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Freshness is compared on 16 bytes, where two equal values are practically impossible. Four
  // bytes could coincide once in about four thousand million runs.
  EXPECT_NE(random_hex(16), random_hex(16));
  (void)b;
}

TEST(Clock, TestClockAndPre1970) {
  set_test_clock_seconds(1'700'000'000);
  EXPECT_EQ(system_time_unix_seconds(), 1'700'000'000);
  // One nanosecond before 1970 reads as 0, not as -1, unlike unix_day, which rounds down.
  set_test_clock_nanos(-1);
  EXPECT_EQ(system_time_unix_seconds(), 0);
  // The fixed time applies until it is cleared, and the last check needs the real clock, which
  // must be past the value set above.
  clear_test_clock();
  EXPECT_GT(system_time_unix_seconds(), 1'700'000'000);
}

}  // namespace
