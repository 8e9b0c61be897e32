// The records of the local store in their JSON forms: exact writers, strict
// readers and their refusals, tag normalisation, client keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/cert_meta.hpp"
#include "db/clients.hpp"
#include "db/dehu_downloads.hpp"
#include "db/dehu_realizadas.hpp"
#include "db/dehu_seen.hpp"
#include "db/dehu_status.hpp"
#include "db/prepared_write.hpp"
#include "db/record_fields.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

using namespace vq::db;

namespace {

using Tags = std::vector<std::string>;

// Every comma separates two pieces, so n commas give n + 1 pieces. Empty text therefore gives one
// empty piece, not an empty list, and blanks are left for tags_normalize to trim.
TEST(Tags, SplitKeepsEveryPiece) {
  const std::vector<std::pair<std::string, Tags>> cases = {
      {"", {""}},          {"a", {"a"}},
      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},     {" a , b ", {" a ", " b "}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tags_split(text), want) << text;
}

// Of several tags that differ only in ASCII case, the first one is kept as it was written: "
// Renta  " comes before "renta" and "RENTA", so "Renta" remains.
TEST(Tags, NormalizeTrimsDropsEmptyAndRepeatsIgnoringAsciiCase) {
  const std::vector<std::pair<Tags, Tags>> cases = {
      {{"  Renta  ", "renta", "", "IVA", "RENTA"}, {"Renta", "IVA"}},
      {{}, {}},
      {{" ", "\t", "\xE2\x80\x83"}, {}},  // blanks only, U+2003 included
      {{"\xC2\xA0"
        "a\xC2\xA0"},
       {"a"}},                                                   // no-break space trimmed
      {{"\xC3\x91u", "\xC3\xB1u"}, {"\xC3\x91u", "\xC3\xB1u"}},  // non-ASCII letters compare exactly
      {{"b", "a", "B"}, {"b", "a"}},                             // order of first appearance
      {{"a b", "A B"}, {"a b"}},                                 // inner blanks stay
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tags_normalize(in), want);
    // The same in a long list (blanks added), which is looked up by folded form.
    Tags long_list = in;
    // The 40 added tags are a single blank each and trim to nothing, so the expected result stays
    // the same while the list grows long.
    long_list.resize(in.size() + 40, " ");
    EXPECT_EQ(tags_normalize(long_list), want);
  }
  // A tag holding a comma is joined unchanged and comes back as two tags.
  EXPECT_EQ(tags_normalize(tags_split(tags_join(tags_normalize({"x,y"})))), (Tags{"x", "y"}));
}

// Keys must match byte for byte. Another case, a trailing blank or an unknown name gives Skip,
// which lets the reader pass over the key without an error.
TEST(CertMetaJson, FieldIndexIsExact) {
  const std::vector<std::pair<std::string, CertMetaField>> cases = {
      {"fingerprint", CertMetaField::Fingerprint},
      {"alias", CertMetaField::Alias},
      {"issued_by", CertMetaField::IssuedBy},
      {"owner", CertMetaField::Owner},
      {"notes", CertMetaField::Notes},
      {"tags", CertMetaField::Tags},
      {"client", CertMetaField::Client},
      {"dehu_enabled", CertMetaField::DehuEnabled},
      {"updated_at", CertMetaField::UpdatedAt},
      {"updated_by", CertMetaField::UpdatedBy},
      {"Alias", CertMetaField::Skip},
      {"", CertMetaField::Skip},
      {"alias ", CertMetaField::Skip},
      {"archived", CertMetaField::Skip},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(cert_meta_field_index(key), want) << key;
}

TEST(CertMetaJson, WritesEveryKeyInOrder) {
  // The members are given by position, so reordering them in CertMeta would break this line or
  // change its meaning. The values exercise quotes, a line break, a non-ASCII letter and a
  // negative time.
  CertMeta m{"AB01", "Mi \"alias\"", "Ana", "Luis", "l\xC3\xADnea\n2", {"a", "b"}, "Cli", true, -5, "u@h"};
  // Quotes and the line break are escaped, while the letter í stays as its two UTF-8 bytes. The
  // comparison is on the whole text, so a change in key order fails here as well.
  EXPECT_EQ(cert_meta_json(m),
            R"({"fingerprint":"AB01","alias":"Mi \"alias\"","issued_by":"Ana","owner":"Luis",)"
            "\"notes\":\"l\xC3\xADnea\\n2\",\"tags\":[\"a\",\"b\"],\"client\":\"Cli\",\"dehu_enabled\":true,"
            R"("updated_at":-5,"updated_by":"u@h"})");
  auto back = cert_meta_parse(cert_meta_json(m));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
}

TEST(CertMetaJson, ReaderDefaultsAndRefusals) {
  // Holds every required key but no braces, so that a case can add further keys before closing the
  // object. It leaves out client and dehu_enabled, the two keys that may be absent.
  const std::string base =
      R"("fingerprint":"F","alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_at":7,"updated_by":"x")";
  // Optional keys missing, unknown keys skipped.
  auto ok = cert_meta_parse("{" + base + R"(,"extra":{"deep":[1,2]}})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->client, "");
  EXPECT_FALSE(ok->dehu_enabled);
  EXPECT_EQ(ok->updated_at, 7);

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text breaks one rule. An optional key may be absent but not null, as the client case
  // shows; a number does not stand in for a truth value, 7.5 is not cut down to 7, and tags must
  // be a JSON list and not comma-joined text.
  const std::vector<Case> cases = {
      {R"({"fingerprint":"F","alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_by":"x"})",
       "missing field `updated_at`"},
      {R"({"alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_at":7,"updated_by":"x"})",
       "missing field `fingerprint`"},
      {"{" + base + R"(,"alias":"again"})", "duplicate field `alias`"},
      {"{" + base + R"(,"dehu_enabled":1})", "invalid type: integer, expected a boolean"},
      {"{" + base + R"(,"client":null})", "invalid type: null, expected a string"},
      {R"({"fingerprint":"F","alias":"","issued_by":"","owner":"","notes":"","tags":"a,b","updated_at":7,"updated_by":"x"})",
       "invalid type: string, expected a sequence"},
      {R"({"fingerprint":"F","alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_at":7.5,"updated_by":"x"})",
       "invalid type: floating point, expected i64"},
      {"[1]", "invalid type: sequence, expected struct CertMeta"},
      {"\"F\"", "invalid type: string, expected struct CertMeta"},
      {"{" + base + "} x", "trailing characters at line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = cert_meta_parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start of the message is compared, as long as the expected text, so the column
    // number after "trailing characters" is left open.
    EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.text;
  }
}

// An item with descripcion left out and `seen` set to true; the tests below use it for writing,
// for the round trip and for the marks.
DehuItem sample_item() {
  return DehuItem{"ID-1", "E0001",    DehuTipo::Comunicacion, "Aviso \xC3\xA1", std::nullopt,
                  "AEAT", "Hacienda", "2024-05-01T10:00:00",  1714557600,       1715000000,
                  true};
}

TEST(DehuItems, WriterIsCompactWithElevenKeys) {
  EXPECT_EQ(dehu_item_write_json({}), "[]");
  // A missing descripcion is written as null and not left out, so each item carries the same keys.
  EXPECT_EQ(dehu_item_write_json({sample_item()}),
            "[{\"identificador\":\"ID-1\",\"codigo_origen\":\"E0001\",\"tipo\":\"comunicacion\","
            "\"concepto\":\"Aviso \xC3\xA1\",\"descripcion\":null,\"emisor\":\"AEAT\",\"emisor_raiz\":\"Hacienda\","
            "\"puesta_disposicion\":\"2024-05-01T10:00:00\",\"puesta_disposicion_ts\":1714557600,"
            "\"plazo_hasta_ts\":1715000000,\"seen\":true}]");
}

TEST(DehuItems, ParseTable) {
  // The smallest item the reader accepts: it has the six required keys and none of the other five.
  const std::string item =
      R"({"identificador":"A","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5})";
  struct Case {
    std::string text;
    bool readable;
  };
  // The empty list is readable, but empty text, null and an object are not. A wrong type, an
  // unknown tipo, a repeated key or a missing identificador each make the whole text unreadable,
  // and so does null for `seen`, although that key may be absent.
  const std::vector<Case> cases = {
      {"[]", true},
      {" [ ] \n", true},
      {"[" + item + "]", true},
      {"[" + item + "," + item + "]", true},
      {"", false},
      {"null", false},
      {"{}", false},
      {"[" + item, false},
      {"[" + item + "] x", false},
      {R"([{"identificador":"A","tipo":"aviso","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])",
       false},
      {R"([{"identificador":"A","tipo":"notificacion","concepto":null,"emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])",
       false},
      {R"([{"identificador":"A","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":"5"}])",
       false},
      {R"([{"identificador":"A","identificador":"B","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])",
       false},
      {R"([{"tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5}])",
       false},
      {R"([{"identificador":"A","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5,"seen":null}])",
       false},
      // One bad item spoils the whole list.
      {"[" + item + R"(,{"identificador":"B"}])", false},
  };
  std::vector<Case> all = cases;
  // Unknown keys with nested values are skipped, but a repeated key inside
  // them still spoils the text; a known key never takes a nested value.
  const std::string head = item.substr(0, item.size() - 1);
  // `head` is the item without its closing brace, so each case adds keys and closes the item
  // itself.
  all.push_back({"[" + head + R"(,"x":{"a":[1,{"b":null}],"c":{}}}])", true});
  all.push_back({"[" + head + R"(,"x":[[],[{}]],"y":-1.5e3}])", true});
  all.push_back({"[" + head + R"(,"x":{"a":1,"a":2}}])", false});
  all.push_back({"[" + head + R"(,"x":1,"x":1}])", false});
  all.push_back({"[" + head + R"(,"emisor_raiz":{}}])", false});
  all.push_back({"[" + head + R"(,"descripcion":["d"]}])", false});
  // This is 2^63, one more than a signed 64-bit integer holds, and must be refused rather than
  // wrapped. The next case, -2^63, still fits. Then 1.0 is refused because a fraction part makes
  // it a floating-point number, even with a whole value.
  all.push_back({"[" + head + R"(,"plazo_hasta_ts":9223372036854775808}])", false});
  all.push_back({"[" + head + R"(,"plazo_hasta_ts":-9223372036854775808}])", true});
  all.push_back({"[" + head + R"(,"plazo_hasta_ts":1.0}])", false});
  all.push_back({"[" + head + R"(,"seen":1}])", false});
  all.push_back({"[[" + item + "]]", false});
  all.push_back({"[1]", false});
  all.push_back({"[" + item + "][]", false});
  all.push_back({"[" + item + ",]", false});
  // Skipped values count toward the nesting limit of every reader: the list
  // and the item are two levels, so 254 more are the most an unknown key holds.
  all.push_back({"[" + head + R"(,"x":)" + std::string(254, '[') + std::string(254, ']') + "}]", true});
  // One level more than the case above: 2 + 255 = 257 levels, where 256 are allowed. The million
  // brackets that follow must end in the same ordinary refusal and not exhaust the stack.
  all.push_back({"[" + head + R"(,"x":)" + std::string(255, '[') + std::string(255, ']') + "}]", false});
  all.push_back({"[" + head + R"(,"x":)" + std::string(1000000, '[') + std::string(1000000, ']') + "}]", false});
  for (const auto& c : all) {
    // The deep cases are up to two million characters long, so a failure message shows only the
    // first 400.
    EXPECT_EQ(dehu_items_parse(c.text).has_value(), c.readable) << c.text.substr(0, 400);
    // The streaming reader agrees with the tree reader.
    EXPECT_EQ(vq::json::read_text_as<std::vector<DehuItem>>(c.text).has_value(), c.readable) << c.text.substr(0, 400);
  }
  // The 300 brackets are never closed, so the text is malformed as well as too deep. The depth
  // error must be the one reported, which means that reading stops at the limit and does not go on
  // to the mismatch.
  EXPECT_EQ(dehu_items_parse("[" + head + R"(,"x":)" + std::string(300, '[') + "}]").error().message,
            vq::json::kTooDeepText);

  auto r = dehu_items_parse(
      R"([{"identificador":"A","tipo":"notificacion","concepto":"c","descripcion":null,"emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":5,"plazo_hasta_ts":null,"nuevo":[{"x":1}]}])");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // A reference into `r`, used again in the round trip below, so `r` has to stay alive and
  // unchanged until then.
  const DehuItem& d = r->front();
  // Absent keys get different defaults: codigo_origen becomes an empty text, `seen` becomes false,
  // and emisor_raiz stays without a value. An explicit null for descripcion or plazo_hasta_ts also
  // reads as no value.
  EXPECT_EQ(d.codigo_origen, "");
  EXPECT_FALSE(d.seen);
  EXPECT_EQ(d.descripcion, std::nullopt);
  EXPECT_EQ(d.emisor_raiz, std::nullopt);
  EXPECT_EQ(d.plazo_hasta_ts, std::nullopt);
  EXPECT_EQ(d.tipo, DehuTipo::Notificacion);

  // Pairs a nearly full item with a minimal one, so that both set and unset optional members have
  // to survive writing and reading.
  auto round = dehu_items_parse(dehu_item_write_json({sample_item(), d}));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, (std::vector<DehuItem>{sample_item(), d}));
  // The texts also lack required keys, but the bad tipo is met first and is the error reported,
  // ahead of any missing field.
  EXPECT_EQ(vq::json::read_text_as<DehuItem>(R"({"identificador":"A","tipo":5})").error().message,
            "invalid type: integer, expected variant identifier");
  EXPECT_EQ(vq::json::read_text_as<DehuItem>(R"({"identificador":"A","tipo":"aviso"})").error().message,
            "unknown variant `aviso`, expected `comunicacion` or `notificacion`");
}

TEST(DehuStatusJson, KeysInOrderAndMarks) {
  // The members are given by position; the 0 after "fallo" is `archived`, which the marking call
  // below has to fill in.
  DehuStatus s{"ABC", "12345678Z", 100, 3, 0, std::nullopt, {sample_item()}, "fallo", 0, std::nullopt, 90};
  DehuItem second = sample_item();
  second.identificador = "ID-2";
  second.seen = true;
  s.items.push_back(second);
  // The marks replace the `seen` values stored in the items. ID-1 is set, and ID-2 is cleared
  // although it was stored as true. ID-9 belongs to no item, so `archived` becomes 1, the number
  // of marked items, and not 2, the number of marks.
  dehu_items_mark_seen(s, SeenIds{"ID-1", "ID-9"});
  EXPECT_TRUE(s.items[0].seen);
  EXPECT_FALSE(s.items[1].seen);  // stored true, but no mark
  EXPECT_EQ(s.archived, 1u);
  const std::string text = dehu_status_json(s);
  EXPECT_TRUE(text.starts_with(
      R"({"fingerprint":"ABC","nif":"12345678Z","checked_at":100,"notificaciones":3,"comunicaciones":0,)"))
      << text;
  EXPECT_NE(text.find(R"("oldest_ts":null,"items":[{"identificador":"ID-1")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("seen":false}],"error":"fallo","archived":1,"via":null,"known_at":90})")) << text;
  // An empty set clears earlier marks as well: the call recomputes `seen` and `archived` from
  // nothing, and does not add to what a previous call left.
  dehu_items_mark_seen(s, SeenIds{});
  EXPECT_EQ(s.archived, 0u);
  EXPECT_FALSE(s.items[0].seen);
}

TEST(RealizadaJson, RoundTripAndRequiredOrigin) {
  // receptor and csv are left without a value and must come out as null, between and after keys
  // that do have one.
  Realizada r{"R1", "O1", DehuTipo::Notificacion, "c", "d", "e", "p", 9, "Aceptada", std::nullopt, "ref", std::nullopt};
  EXPECT_EQ(realizada_write_json(r),
            R"({"identificador":"R1","codigo_origen":"O1","tipo":"notificacion","concepto":"c","descripcion":"d",)"
            R"("emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":9,"estado":"Aceptada","receptor":null,)"
            R"("referencia_acuse":"ref","csv":null})");
  auto back = realizada_parse(realizada_write_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // Unlike DehuItem, where a missing codigo_origen reads as empty text, this record refuses to be
  // read without it.
  EXPECT_EQ(
      realizada_parse(
          R"({"identificador":"R1","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":9,"estado":"x"})")
          .error()
          .message,
      "missing field `codigo_origen`");
  const std::string text = realizada_write_json(r);
  const std::string head = text.substr(0, text.size() - 1);
  // Built on the written form, which already contains "receptor":null; adding a receptor with a
  // value is therefore a repeated key and is refused. The last case leaves out descripcion,
  // receptor and referencia_acuse and is still readable.
  const std::vector<std::pair<std::string, bool>> cases = {
      {text, true},
      {" \n" + text + "\t", true},
      {head + R"(,"nuevo":{"k":[1,2]}})", true},
      {head + R"(,"receptor":"Ana"})", false},  // given twice
      {head + R"(,"z":1,"z":2})", false},
      {"[]", false},
      {"[" + text + "]", false},
      {text + "{}", false},
      {text + "x", false},
      {"", false},
      {"null", false},
      {R"({"identificador":"R1","codigo_origen":"O1","tipo":"aviso","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":9,"estado":"x"})",
       false},
      {R"({"identificador":"R1","codigo_origen":null,"tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":9,"estado":"x"})",
       false},
      {R"({"identificador":"R1","codigo_origen":"O1","tipo":"notificacion","concepto":"c","emisor":"e","puesta_disposicion":"p","puesta_disposicion_ts":9,"estado":"x","csv":null})",
       true},
  };
  for (const auto& [t, readable] : cases) {
    EXPECT_EQ(realizada_parse(t).has_value(), readable) << t;
    // The streaming reader has to accept and refuse the same texts as realizada_parse.
    EXPECT_EQ(vq::json::read_text_as<Realizada>(t).has_value(), readable) << t;
  }
}

TEST(ClientJson, ReaderAndWriter) {
  // The three flags are true, false, true, so a writer or reader that mixed up enabled with one of
  // its neighbours would fail the comparison.
  AgencyClient c{"B12345678", "Cl\xC3\xADnica SL", true, false, true, 44, "u@h"};
  EXPECT_EQ(dehu_client_json(c),
            "{\"nif\":\"B12345678\",\"nombre\":\"Cl\xC3\xADnica SL\",\"entidad\":true,\"enabled\":false,"
            "\"deleted\":true,\"updated_at\":44,\"updated_by\":\"u@h\"}");
  auto back = vq::json::read_text_as<AgencyClient>(dehu_client_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // A client without the `deleted` key reads as not deleted. The next check shows that `enabled`
  // has no such default and must be given.
  auto no_deleted = vq::json::read_text_as<AgencyClient>(
      R"({"nif":"X","nombre":"n","entidad":false,"enabled":true,"updated_at":1,"updated_by":""})");
  ASSERT_TRUE(no_deleted);
  EXPECT_FALSE(no_deleted->deleted);
  EXPECT_EQ(
      vq::json::read_text_as<AgencyClient>(R"({"nif":"X","nombre":"n","entidad":false,"updated_at":1,"updated_by":""})")
          .error()
          .message,
      "missing field `enabled`");
}

TEST(MarkJson, SeenAndDownloadMarks) {
  DehuSeenMark s{"I1", "FP", false, 12, "a@b"};
  EXPECT_EQ(dehu_seen_mark_json(s), R"({"identificador":"I1","fingerprint":"FP","seen":false,"at":12,"by":"a@b"})");
  // fingerprint and by may be absent and become empty text, but `seen` may not: a mark has to say
  // which way it goes. DownloadMark is stricter and requires `by`, as the last check of this test
  // shows.
  auto minimal = vq::json::read_text_as<DehuSeenMark>(R"({"identificador":"I1","seen":true,"at":3})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (DehuSeenMark{"I1", "", true, 3, ""}));
  EXPECT_EQ(vq::json::read_text_as<DehuSeenMark>(R"({"identificador":"I1","at":3})").error().message,
            "missing field `seen`");

  // The C++ literal holds one backslash, which the JSON text must write as two. Parentheses,
  // blanks and the dot need no escape.
  DownloadMark d{"I2", "12345678Z", "Ana (123)\\x.pdf", 7, "u@h"};
  EXPECT_EQ(download_mark_json(d),
            R"({"identificador":"I2","nif":"12345678Z","rel_path":"Ana (123)\\x.pdf","at":7,"by":"u@h"})");
  auto back = vq::json::read_text_as<DownloadMark>(download_mark_json(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(
      vq::json::read_text_as<DownloadMark>(R"({"identificador":"I2","nif":"n","rel_path":"r","at":7})").error().message,
      "missing field `by`");
}

// The marks written straight from the record give the tree's compact bytes,
// for every kind of text, and their size bound holds.
TEST(MarkJson, WrittenStraightAsTheTreeWritesThem) {
  // Besides plain and empty text there are quotes and a backslash, control characters, a broken
  // UTF-8 sequence (0xC3 followed by a bracket) and characters of three and four bytes. The last
  // ones contain nothing that needs an escape.
  const std::vector<std::string> texts = {
      "",
      "NOTIF-2026-1",
      "ana@PC-OFICINA-1",
      "Mu\xC3\xB1oz \"el\" \\ / ok",
      "l\xC3\xADnea\nnueva\ttab\x01",
      "\xC3(",
      "\xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  const std::vector<std::int64_t> stamps = {0, 1'700'000'000, -1, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    // Each text is paired with the one three places on, wrapping around, so a record mixes two
    // kinds of text. For i = 6 the euro text meets texts[9 % 7], which is "ana@PC-OFICINA-1", and
    // the stamp is stamps[6 % 5], which is 1'700'000'000.
    const std::string& u = texts[(i + 3) % texts.size()];
    const std::int64_t at = stamps[i % stamps.size()];
    // A text that needs no escape takes its own bytes plus two quotes. The exact size is checked
    // only when this holds for both texts of the pair.
    const bool plain = vq::json::json_string_size(t) == t.size() + 2 && vq::json::json_string_size(u) == u.size() + 2;
    const DehuSeenMark seen{t, u, i % 2 == 0, at, t};
    const std::string seen_text = dehu_seen_mark_json(seen);
    EXPECT_EQ(seen_text, vq::json::write_compact(dehu_seen_mark_to_json(seen))) << t;
    // Starts with a character already in it, to show that the append function adds to the string
    // and does not replace it.
    std::string appended = "x";
    dehu_seen_mark_json_append(appended, seen);
    EXPECT_EQ(appended, "x" + seen_text);
    const std::size_t digits = std::to_string(at).size();
    if (plain) {
      // The size counts the integer at its longest, whatever its value, so it exceeds the real
      // text by the digits not used. For 1'700'000'000, which has 10 digits, that is
      // kJsonIntegerMaxSize - 10 bytes.
      EXPECT_EQ(dehu_seen_mark_json_size(seen), seen_text.size() + vq::json::kJsonIntegerMaxSize - digits);
    }

    const DownloadMark download{u, t, t + "/" + u, at, u};
    const std::string download_text = download_mark_json(download);
    EXPECT_EQ(download_text, vq::json::write_compact(download_mark_to_json(download))) << t;
    if (plain) {
      EXPECT_EQ(download_mark_json_size(download), download_text.size() + vq::json::kJsonIntegerMaxSize - digits);
    }
  }
}

// A record of every kind of member a field table holds: texts, integers and
// truth values written straight, anything else through its JSON value.
struct CompactSample {
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  std::string other;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  int small = 0;
};

// Ties each JSON key to a member and says whether a reader may do without it. The tree writer, the
// direct writer and the size count below all take this same table, so their results can be
// compared.
constexpr auto kCompactSampleFields = std::tuple{
    fields::required("text", &CompactSample::text),   fields::required("number", &CompactSample::number),
    fields::required("flag", &CompactSample::flag),   fields::optional("other", &CompactSample::other),
    fields::optional("note", &CompactSample::note),   fields::required("tags", &CompactSample::tags),
    fields::required("small", &CompactSample::small),
};

// The compact form written from the field table gives the tree's bytes, and
// its size counts as many, the integer at its longest, when no text needs an
// escape.
TEST(FieldTable, CompactFormWrittenStraightIsTheTreesBytes) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    CompactSample record;
    bool plain;  // no text of the record needs an escape
  };
  // `plain` is set by hand and has to match the texts: a record with a quote, a backslash or a
  // control character must say false, since the size check holds only without escapes. A slash and
  // multi-byte characters do not count as escapes.
  const std::vector<Case> cases = {
      {{"", 0, false, "", std::nullopt, {}, 0}, true},
      {{"NOTIF-2026-1", 1'700'000'000, true, "ana@PC-1", "nota", {"a", ""}, -7}, true},
      {{"Mu\xC3\xB1oz \xE2\x82\xAC \xF0\x9F\x98\x80", kMax, false, "/ ok", std::nullopt, {"x"}, 1}, true},
      {{"\"comillas\" y \\ barra", -1, true, "l\xC3\xADnea\nnueva\ttab\x01\x1F", "\x7F", {"\"", "\n"}, 0}, false},
      {{"\xC3(", kMin, false, "\xFF", "", {"\xE2\x82"}, 2'147'483'647}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.text);
    const std::string tree = vq::json::write_compact(fields::to_json(c.record, kCompactSampleFields));
    // The bracket stands for text already in the buffer, which the append must leave in place.
    std::string appended = "[";
    fields::append_compact(appended, c.record, kCompactSampleFields);
    EXPECT_EQ(appended, "[" + tree);
    // Exact but for the integer, counted at its longest.
    const std::size_t digits = std::to_string(c.record.number).size();
    // Only `number` is counted at its longest. `small` must be counted exactly, as must the tags,
    // the flag and the note: for 1'700'000'000 and small = -7 the only surplus is the part of the
    // integer bound beyond 10 digits.
    if (c.plain) {
      EXPECT_EQ(fields::compact_size(c.record, kCompactSampleFields),
                tree.size() + vq::json::kJsonIntegerMaxSize - digits);
    }
  }
}

TEST(StampBound, ARecordStampedPastTheEndOf9999IsRefused) {
  // The last second of 9999 reads; one second later, or the largest 64-bit
  // time, is a stamp no PC of the office wrote.
  const auto client = [](const std::string& at) {
    // The time is passed as text and put in without quotes, so the reader sees a JSON number with
    // exactly these digits, here and in the two helpers below.
    return R"({"nif":"X","nombre":"n","entidad":false,"enabled":true,"updated_at":)" + at + R"(,"updated_by":""})";
  };
  const auto seen = [](const std::string& at) { return R"({"identificador":"I1","seen":true,"at":)" + at + "}"; };
  const auto download = [](const std::string& at) {
    return R"({"identificador":"I2","nif":"n","rel_path":"r","at":)" + at + R"(,"by":"u"})";
  };
  // 253402300799 is 9999-12-31 23:59:59 UTC, the highest value accepted. All three records must
  // share this limit, because the cases below refuse the next second in each of them.
  EXPECT_EQ(vq::json::read_text_as<AgencyClient>(client("253402300799")).value().updated_at, 253'402'300'799);
  EXPECT_EQ(vq::json::read_text_as<DehuSeenMark>(seen("253402300799")).value().at, 253'402'300'799);
  EXPECT_EQ(vq::json::read_text_as<DownloadMark>(download("253402300799")).value().at, 253'402'300'799);
  // The second value is the largest signed 64-bit number. It parses as an integer, so it is the
  // check on the date that refuses it, and the message names the key concerned.
  for (const std::string at : {"253402300800", "9223372036854775807"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(vq::json::read_text_as<AgencyClient>(client(at)).error().message,
              "la fecha `updated_at` es posterior al año 9999");
    EXPECT_EQ(vq::json::read_text_as<DehuSeenMark>(seen(at)).error().message, "la fecha `at` es posterior al año 9999");
    EXPECT_EQ(vq::json::read_text_as<DownloadMark>(download(at)).error().message,
              "la fecha `at` es posterior al año 9999");
  }
}

TEST(StampBound, AnOwnEditNeverRunsPastTheEndOf9999) {
  constexpr std::int64_t kLast9999 = 253'402'300'799;
  // Fixes the current time for code that reads this clock. The setting outlives the test unless
  // cleared, which is why the checks use EXPECT: a failure still reaches the clear call at the
  // end.
  vq::util::set_test_clock_seconds(1'700'000'000);
  struct Case {
    std::optional<std::int64_t> stored;
    std::int64_t want;
  };
  // Without a stored stamp the edit takes the clock. If the stored one equals the clock, the edit
  // gets one second more, so that it is newer than what it replaces. At the end of 9999 the result
  // stops growing, and a stored INT64_MAX comes down to that limit; adding one to it first would
  // overflow.
  const Case cases[] = {{std::nullopt, 1'700'000'000},
                        {1'700'000'000, 1'700'000'001},
                        {kLast9999 - 1, kLast9999},
                        {kLast9999, kLast9999},
                        {INT64_MAX, kLast9999}};
  for (const Case& c : cases) EXPECT_EQ(detail::own_edit_stamp(c.stored), c.want) << c.stored.value_or(-1);
  vq::util::clear_test_clock();
}

TEST(ClientKey, NormalisesNifAndPicksServiceNif) {
  // Blanks around the text are trimmed, U+00A0 and U+2003 included, and ASCII letters become
  // capitals. Hyphens, dots and blanks inside stay, so "b-1234.5 6" and "B123456" give different
  // keys. Empty text still yields the bare prefix.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {" 12345678z\t", "NIF:12345678Z"},    {"b-1234.5 6", "NIF:B-1234.5 6"},
      {"\xC2\xA0x1\xE2\x80\x83", "NIF:X1"}, {"", "NIF:"},
      {"\xC3\xB1", "NIF:\xC3\xB1"},  // non-ASCII letters untouched
  };
  for (const auto& [nif, want] : keys) EXPECT_EQ(client_status_key(nif), want) << nif;

  using O = std::optional<std::string>;
  // With true as first argument the third argument is preferred, with false the second. Where the
  // preferred one has no value the other is returned, and the result has no value only if both are
  // missing.
  EXPECT_EQ(cert_dehu_nif(true, O("11111111H"), O("B22222222")), O("B22222222"));
  EXPECT_EQ(cert_dehu_nif(true, O("11111111H"), std::nullopt), O("11111111H"));
  EXPECT_EQ(cert_dehu_nif(false, O("11111111H"), O("B22222222")), O("11111111H"));
  EXPECT_EQ(cert_dehu_nif(false, std::nullopt, O("B22222222")), O("B22222222"));
  EXPECT_EQ(cert_dehu_nif(false, std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
