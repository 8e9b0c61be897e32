/*
 * Exercises the JSON writer and reader from both ends. Sample values are written in compact form,
 * piped through a Python child and compared with what comes back. On the reading side, texts go
 * through parse_strict, or through read_text_as into a small record whose JsonRead specialization
 * pulls fields out of a Fields object and reports the error it holds. Refusals are compared as
 * literal strings, positions included, so a change of wording in the library shows up here. A
 * nesting helper builds inputs on either side of the depth limit.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

using vq::json::Fields;
using vq::json::Json;
using vq::json::JsonError;

namespace {

// Python re-reads each compact output and writes it again in both forms; the
// bytes must be ours.
TEST(JsonWriter, MatchesPythonByteForByte) {
  std::vector<Json> values;
  values.push_back(Json::object());
  values.push_back(Json::array());
  values.push_back("plain");
  // The explicit length keeps the NUL: built from a plain literal, the string would end after
  // "nul" and the escape for a zero byte would go untested.
  values.push_back(std::string("nul\0byte", 8));
  values.push_back("quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f");
  // Python escapes control characters below 0x20 but writes DEL (0x7f) raw, so the two ends of the
  // control range and the byte outside it are covered together.
  values.push_back("ctl \x01\x1f del \x7f");
  // Two, three and four byte UTF-8 sequences, then U+2028 and U+2029, which must stay raw. Those
  // last two are why the script splits its input on '\n': Python's splitlines would also break a
  // line at them.
  values.push_back("a\xC3\xB1o \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8 \xE2\x80\xA9");
  // The keys are deliberately out of alphabetical order, so an object type that sorted them would
  // fail the comparison.
  values.push_back(Json{{"z", 1}, {"a", nullptr}, {"m", true}, {"k", false}});
  values.push_back(Json{{"empty_obj", Json::object()},
                        {"empty_arr", Json::array()},
                        {"nested", Json{{"x", Json::array({1, Json::array({2, Json::object()}), "t"})}}}});
  // The lowest int64 is spelled as a subtraction because 9223372036854775808 does not fit in a
  // long long before the minus applies. The next value is the highest uint64. Both fractions are
  // exact in binary, so their shortest decimal form is not in doubt.
  values.push_back(Json::array({-9223372036854775807LL - 1, 18446744073709551615ULL, 0, -1, 0.5, -2.25}));
  values.push_back(Json{{"cl\xC3\xA1ve \"q\"", "v\n"}});

  // One value per line works because a newline inside a string is escaped in compact output. The
  // script ends each of its two renderings with the byte 0x1e, not a newline, since pretty output
  // spans several lines; within a string that byte would appear escaped, so it cannot be mistaken
  // for a separator.
  std::string input;
  for (const auto& v : values) input += vq::json::write_compact(v) + "\n";
  const auto py =
      vq::test::run_command({"/usr/bin/python3", "-c",
                             "import json,sys\n"
                             "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                             "    v=json.loads(line)\n"
                             "    sys.stdout.write(json.dumps(v,ensure_ascii=False,separators=(',',':'))+'\\x1e')\n"
                             "    sys.stdout.write(json.dumps(v,ensure_ascii=False,indent=2)+'\\x1e')\n"},
                            input);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::vector<std::string> expected;
  std::size_t start = 0;
  // Each piece ends with a separator, so the loop stops after the last one with nothing left over.
  for (std::size_t i; (i = py.out.find('\x1e', start)) != std::string::npos; start = i + 1) {
    expected.push_back(py.out.substr(start, i - start));
  }
  // The 11 values must give 22 pieces, compact at 2*i and pretty at 2*i+1. Asserted first because
  // the loop below indexes on that basis.
  ASSERT_EQ(expected.size(), values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(vq::json::write_compact(values[i]), expected[2 * i]);
    EXPECT_EQ(vq::json::write_pretty(values[i]), expected[2 * i + 1]);
  }
}

TEST(JsonReader, KeepsKeyOrderAndNumberKinds) {
  // Whitespace around the document is accepted and dropped. The keys come back as b, a, c, and -2
  // must not turn into -2.0 beside the fractional 1.5.
  auto doc = vq::json::parse_strict(" {\"b\": 1, \"a\": [1.5, -2, \"x\"], \"c\": {}} \n");
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(vq::json::write_compact(*doc), R"({"b":1,"a":[1.5,-2,"x"],"c":{}})");
}

// A record with required, defaulted, nullable and list fields, and two integer widths, so each
// kind of conversion has a field to fail on.
struct Sample {
  std::string name;
  std::int64_t count = 0;
  std::uint32_t small = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template's, hence the break
// in the unnamed namespace. It also has to come before the first read_text_as<Sample> that would
// instantiate it.
template <>
struct vq::json::JsonRead<Sample> {
  static Read<Sample> read(const Json& v) {
    // The second argument is the text that follows "expected" when the value is not an object, as
    // in "invalid type: sequence, expected struct Sample".
    Fields f(v, "struct Sample");
    Sample s;
    s.name = f.req<std::string>("name");
    s.count = f.req<std::int64_t>("count");
    s.small = f.opt<std::uint32_t>("small", 7);
    s.flag = f.opt<bool>("flag");
    s.note = f.opt<std::optional<std::string>>("note");
    s.tags = f.opt<std::vector<std::string>>("tags");
    // The field calls above return plain values, not results, so a failure is visible only in f.
    // This check must come after the last of them and before s is handed out.
    if (f.error()) return std::unexpected(*f.error());
    return s;
  }
};

namespace {

TEST(JsonReader, RecordDefaultsAndUnknownKeys) {
  // The fields are in a different order from the struct, and the unknown "extra" is skipped with
  // its nested content. "small" is absent and takes the 7 given to opt, while an explicit null for
  // "note" reads as no value.
  auto s = vq::json::read_text_as<Sample>(R"({"count": -5, "extra": {"deep": [1]}, "name": "n", "note": null})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->name, "n");
  EXPECT_EQ(s->count, -5);
  EXPECT_EQ(s->small, 7u);
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->tags.empty());
}

TEST(JsonReader, RefusalsCarryExactTexts) {
  // Each row differs from a readable record in one point. 60.0 and 6e1 are whole numbers but count
  // as floating point; 9223372036854775808 is one above the i64 maximum and 4294967296 one above
  // the u32 maximum, so they fail as values, not types. Columns count from 1: in the trailing text
  // rows the record ends at column 25, a space follows, and the stray character is at 27.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"count": 1})", "missing field `name`"},
      {R"({"name": "a", "name": "b", "count": 1})", "duplicate field `name`"},
      {R"({"name": "a", "count": 1, "x": {"k": 1, "k": 2}})", "duplicate field `k`"},
      {R"({"name": 5, "count": 1})", "invalid type: integer, expected a string"},
      {R"({"name": "a", "count": 60.0})", "invalid type: floating point, expected i64"},
      {R"({"name": "a", "count": 6e1})", "invalid type: floating point, expected i64"},
      {R"({"name": "a", "count": "6"})", "invalid type: string, expected i64"},
      {R"({"name": "a", "count": null})", "invalid type: null, expected i64"},
      {R"({"name": "a", "count": 9223372036854775808})", "invalid value: integer, expected i64"},
      {R"({"name": "a", "count": 1, "small": -1})", "invalid value: integer, expected u32"},
      {R"({"name": "a", "count": 1, "small": 4294967296})", "invalid value: integer, expected u32"},
      {R"({"name": "a", "count": 1, "flag": 1})", "invalid type: integer, expected a boolean"},
      {R"({"name": "a", "count": 1, "tags": "x"})", "invalid type: string, expected a sequence"},
      {R"({"name": "a", "count": 1, "tags": [1]})", "invalid type: integer, expected a string"},
      {R"([1, 2])", "invalid type: sequence, expected struct Sample"},
      {R"("text")", "invalid type: string, expected struct Sample"},
      {R"({"name": "a", "count": 1} x)", "trailing characters at line 1 column 27"},
      {R"({"name": "a", "count": 1} {})", "trailing characters at line 1 column 27"},
      {"{\"name\": \"a\",\n \"count\": }", "at line 2 column 11"},
      {"{\"name\": \"a\"", "EOF while parsing a value at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = vq::json::read_text_as<Sample>(text);
    ASSERT_FALSE(r) << text;
    const std::string got = r.error().display();
    // A row that starts with "at line" pins just the position at the end of the message; the
    // others must match in full.
    if (expected.rfind("at line", 0) == 0) {
      EXPECT_TRUE(got.ends_with(expected)) << text << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

// An error text reaches the user and the telemetry, and the text read may be
// anybody's file: no value, key or token of it is quoted, however long.
TEST(JsonReader, RefusalsQuoteNoByteOfTheText) {
  // 7 << 20 is 7340032 bytes. In the control character row the opening quote of the value is at
  // column 24, the 12 bytes of the secret and the long run end at 24 + 12 + 7340032 = 7340068, and
  // the control character is therefore at 7340069.
  const std::string huge(7 << 20, 'x');
  const std::string secret = "dato secreto";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name": ")" + huge + R"(", "count": "6)" + huge + R"("})", "invalid type: string, expected i64"},
      {R"({"name": "a", ")" + huge + R"(": 1, ")" + huge + R"(": 2, "count": 1})", "duplicate field"},
      {R"({"name": "a", ")" + secret + R"(": 1, ")" + secret + R"(": 2, "count": 1})", "duplicate field"},
      // The lexer's "last read" token: a text with a control character at its end.
      {R"({"name": "a", "count": ")" + secret + huge + "\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001 at line 1 column 7340069"},
      {R"({"name": "a", "count": )" + huge + "}",
       "syntax error while parsing value - invalid literal at line 1 column 24"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = vq::json::read_text_as<Sample>(text);
    // The input is left out of the failure message here, unlike in the test above, because it can
    // be megabytes long.
    ASSERT_FALSE(r);
    const std::string got = r.error().display();
    EXPECT_EQ(got, expected) << got.substr(0, 300);
  }
}

// Wraps inner in the given number of arrays or objects: 2 levels give [[1]] or {"k":{"k":1}}. The
// scalar inside adds no level, and no spaces are written, so the text equals its own compact form.
std::string nested(std::size_t levels, bool objects, std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

// The limit holds for objects, arrays and any mix; a document at the limit
// reads whole, one level more is refused with the reader's own text and no
// position, and a million levels (which a recursive copy could not survive)
// are refused the same way.
TEST(JsonReader, NestingLimit) {
  // Pins the constant because the depths and the message below are written out as literal numbers.
  ASSERT_EQ(vq::json::kMaxDepth, 256u);
  for (const bool objects : {false, true}) {
    auto at_limit = vq::json::parse_strict(nested(256, objects));
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    EXPECT_EQ(vq::json::write_compact(*at_limit), nested(256, objects));
    for (const std::size_t levels : {257, 1000, 1000000}) {
      auto r = vq::json::parse_strict(nested(levels, objects));
      ASSERT_FALSE(r) << levels;
      EXPECT_EQ(r.error().display(), "el JSON anida más de 256 niveles de objetos y listas") << levels;
    }
  }
  // Mixed levels count alike; an unknown key of a record counts too.
  EXPECT_TRUE(vq::json::parse_strict("[" + nested(127, true, nested(128, false)) + "]"));
  // The outer array counts as well: 1 + 127 + 128 = 256 is accepted above, 1 + 128 + 128 = 257 is
  // not.
  EXPECT_FALSE(vq::json::parse_strict("[" + nested(128, true, nested(128, false)) + "]"));
  auto sample = vq::json::read_text_as<Sample>("{\"name\":\"a\",\"count\":1,\"x\":" + nested(300, false) + "}");
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().display(), vq::json::kTooDeepText);
  // Deep but unfinished, or broken before the limit: the syntax error as before.
  EXPECT_TRUE(vq::json::parse_strict(std::string(100, '[')).error().display().starts_with("EOF while parsing"));
}

}  // namespace
