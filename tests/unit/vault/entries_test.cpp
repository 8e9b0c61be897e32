/*
 * Drives the entry functions of the vault against real temporary folders, from the JSON text of
 * entries and key bundles, through the encrypted envelopes that hold them, to writing, listing,
 * updating, archiving and removal. The JSON tests touch no folder and check the fast reader and
 * writer against the general tree ones; the folder tests share a fixture with a new vault for each
 * test. Files that the writers would not leave are made by hand, sealed with the vault's own key
 * where the envelope has to open. Many error texts are compared word for word, so a reworded
 * message fails here. The test clock and the test hooks outlive a single call and have to be put
 * back once used.
 */
#include "vault/entries.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <set>

#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/datetime.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "vault/dir_fd.hpp"
#include "vault/entry_scan.hpp"
#include "vault/envelope.hpp"
#include "vault_fixture.hpp"

using namespace vq;
using namespace vq::vault;
namespace fs = std::filesystem;

namespace {

// Both are 64 upper-case hexadecimal digits, the form an entry's file name must have. kFp comes
// before kFp2 in text order, which lets the sorting test tell an order by expiry from an order by
// name.
const std::string kFp = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kFp2 = "FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210";

// Puts the same fingerprint in the entry and in its metadata, so a test that needs a mismatch
// seals the result under another file name. The expiry text stays at 1 March 2030 whatever
// not_after_ts is given; tests that depend on expiry order set the number alone.
VaultEntry sample_entry(const std::string& fp, std::int64_t not_after_ts = 1900000000) {
  VaultEntry e;
  e.fingerprint = fp;
  e.snapshot = test::persona_snapshot("MARÍA PÉREZ", "2030-03-01T00:00:00Z", not_after_ts);
  e.meta.fingerprint = fp;
  e.meta.alias = "María";
  e.meta.tags = {"renta", "iva"};
  e.meta.client = "Cliente S.L.";
  e.meta.dehu_enabled = true;
  e.meta.updated_at = 1700000000;
  e.meta.updated_by = "ana@pc1";
  return e;
}

// The test framework builds a new object of this class for each test, so no entry, history file or
// remembered listing passes from one test to the next.
class EntriesTest : public ::testing::Test {
 protected:
  void SetUp() override { vault_ = std::make_unique<OpenVault>(test::write_test_vault(dir_.path(), "password1")); }
  // Runs even when an ASSERT has ended the test early, so a second fixed by one test cannot decide
  // the history names of the next.
  void TearDown() override { util::clear_test_clock(); }
  fs::path certs() const { return vault_->dir / "certs"; }
  fs::path history() const { return certs() / "history"; }
  // Gives a set, so the order in which the folder lists its files does not matter. It does not go
  // into subfolders: the history shows up only as the name "history". The iterator throws when the
  // folder is missing, so a caller that is not sure it exists has to ask first.
  std::set<std::string> names(const fs::path& d) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
    return out;
  }

  // Declared before vault_, so it is destroyed after it: the folder is still there while the open
  // vault is torn down.
  test::TempDir dir_;
  std::unique_ptr<OpenVault> vault_;
};

// Spells out the whole text, so a field that is moved, renamed or dropped shows at once. Empty
// optional texts are written as null, such as organization here, while empty plain texts such as
// notes are written as "". The text is then read back and must give an equal entry.
TEST(EntryJson, CompactFormInDeclarationOrder) {
  const VaultEntry e = sample_entry(kFp);
  EXPECT_EQ(vault_entry_json(e),
            R"({"fingerprint":")" + kFp +
                R"(","snapshot":{"holder":"MARÍA PÉREZ","nif":"12345678Z","organization":null,"organization_id":null,)"
                R"("kind":"persona-fisica","provider":"fnmt","issuer_cn":"AC FNMT Usuarios",)"
                R"("not_after":"2030-03-01T00:00:00Z","not_after_ts":1900000000},)"
                R"("meta":{"fingerprint":")" +
                kFp +
                R"(","alias":"María","issued_by":"","owner":"","notes":"","tags":["renta","iva"],)"
                R"("client":"Cliente S.L.","dehu_enabled":true,"updated_at":1700000000,"updated_by":"ana@pc1"}})");
  auto back = vault_entry_from_json(vault_entry_json(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  // The quote inside the password must come out escaped: pw"1 is written as pw\"1.
  EXPECT_EQ(pkcs12_bundle_json({"AAEC", "pw\"1"}), R"({"p12_base64":"AAEC","password":"pw\"1"})");
}

TEST(EntryJson, ReaderRules) {
  // One valid record covers several allowances: nif, organization and organization_id are absent,
  // the key "extra" is unknown, and the expiry is before 1970. The rows further down each start
  // from it and spoil one thing.
  const std::string snap =
      R"({"holder":"H","kind":"otro","provider":"otro","issuer_cn":"I","not_after":"N","not_after_ts":-5,"extra":1})";
  const std::string meta =
      R"({"fingerprint":"F","alias":"","issued_by":"","owner":"","notes":"","tags":[],"updated_at":1,"updated_by":"u"})";
  // Absent optional texts read as null; meta without client and dehu_enabled reads "" and false.
  auto ok = vault_entry_from_json(R"({"meta":)" + meta + R"(,"snapshot":)" + snap + R"(,"fingerprint":"F","x":[]})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_FALSE(ok->snapshot.nif);
  EXPECT_EQ(ok->snapshot.not_after_ts, -5);
  EXPECT_EQ(ok->meta.client, "");
  EXPECT_FALSE(ok->meta.dehu_enabled);

  // Cuts one key with its value out of a flat object. The value is taken to end at the next comma
  // or closing brace, so it must contain neither. Taking b from {"a":1,"b":2} first leaves
  // {"a":1,}, and the last step then drops the comma before the brace.
  auto without = [](std::string obj, const std::string& key) {
    const auto at = obj.find("\"" + key + "\":");
    const auto end = obj.find_first_of(",}", obj.find(':', at) + 1);
    obj.erase(at, end - at + (obj[end] == ',' ? 1 : 0));
    if (obj[obj.size() - 2] == ',') obj.erase(obj.size() - 2, 1);
    return obj;
  };
  // Takes JSON texts, not values: a string needs its own quotes, as in "\"F\"". That is what
  // allows rows to pass 1, null or [] where a string or an object belongs.
  auto entry = [](const std::string& fp, const std::string& s, const std::string& m) {
    return R"({"fingerprint":)" + fp + R"(,"snapshot":)" + s + R"(,"meta":)" + m + "}";
  };
  std::string kind_x = snap;
  // The first "otro" in the text is the value of kind, because kind stands before provider; the 6
  // is the length of the word with its quotes.
  kind_x.replace(kind_x.find("\"otro\""), 6, "\"sello\"");
  // Each text is paired with its error. The row with two fingerprint keys also lacks snapshot and
  // meta, yet the duplicate is what gets reported: it is noticed while reading, before the check
  // for missing fields.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"snapshot":)" + snap + R"(,"meta":)" + meta + "}", "missing field `fingerprint`"},
      {R"({"fingerprint":"F","meta":)" + meta + "}", "missing field `snapshot`"},
      {R"({"fingerprint":"F","snapshot":)" + snap + "}", "missing field `meta`"},
      {entry("\"F\"", snap, "null"), "invalid type: null, expected struct CertMeta"},
      {entry("\"F\"", without(snap, "holder"), meta), "missing field `holder`"},
      {entry("\"F\"", without(snap, "not_after_ts"), meta), "missing field `not_after_ts`"},
      {entry("\"F\"", snap, without(meta, "alias")), "missing field `alias`"},
      {entry("1", snap, meta), "invalid type: integer, expected a string"},
      {entry("\"F\"", "[]", meta), "invalid type: sequence, expected struct CertSnapshot"},
      {R"({"fingerprint":"F","fingerprint":"G"})", "duplicate field `fingerprint`"},
      {"[]", "invalid type: sequence, expected struct VaultEntry"},
      {entry("\"F\"", snap, meta) + " x", "trailing characters*"},
  };
  for (const auto& [text, message] : cases) {
    auto r = vault_entry_from_json(text);
    ASSERT_FALSE(r) << text;
    // An expected text that ends in * is compared as a prefix only, since the parser may add the
    // place of the error after it.
    if (message.ends_with('*')) {
      EXPECT_TRUE(r.error().display().starts_with(message.substr(0, message.size() - 1))) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), message) << text;
    }
  }
  auto bad_kind = vault_entry_from_json(entry("\"F\"", kind_x, meta));
  ASSERT_FALSE(bad_kind);
  // Only the rejected value has to appear in the message, so the rest of its wording may change
  // without breaking this check.
  EXPECT_NE(bad_kind.error().display().find("sello"), std::string::npos) << bad_kind.error().display();

  const std::vector<std::pair<std::string, std::string>> bundles = {
      {R"({"password":"p"})", "missing field `p12_base64`"},
      {R"({"p12_base64":"AA=="})", "missing field `password`"},
      {R"("x")", "invalid type: string, expected struct Pkcs12Bundle"},
  };
  for (const auto& [text, message] : bundles) {
    auto r = pkcs12_bundle_from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), message);
  }
}

// The entry reader reads what the writers leave without a tree and anything
// else through the tree reader: for every text the result is the tree
// reader's, record or error text.
TEST(EntryJson, EveryTextReadsAsTheTreeReaderReadsIt) {
  const std::string written = vault_entry_json(sample_entry(kFp));
  // Changes the first place where the given text occurs. If a changed format makes that text
  // disappear, find returns npos and replace throws, so a stale row stops the test instead of
  // comparing the unchanged entry with itself.
  const auto swap = [&](const std::string& from, const std::string& to) {
    std::string t = written;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The rows say nothing about whether a text is valid, only that both readers must agree on it.
  // Numbers sit on both sides of the limits: -9223372036854775808 is the lowest signed 64-bit
  // value and the row after it is one lower, while 18446744073709551616 is one above the highest
  // unsigned one.
  const std::vector<std::string> texts = {
      written,
      swap(R"("organization":null)", R"("organization":"Gestoría")"),
      swap(R"("nif":"12345678Z",)", ""),
      swap(R"("tags":["renta","iva"])", R"("tags":[])"),
      swap(R"("tags":["renta","iva"])", R"("tags":["a",1])"),
      swap(R"("kind":"persona-fisica")", R"("kind":{"persona-fisica":null})"),
      swap(R"("kind":"persona-fisica")", R"("kind":"nada")"),
      swap(R"("provider":"fnmt")", R"("provider":null)"),
      swap(R"("updated_at":1700000000)", R"("updated_at":253402300799)"),
      swap(R"("updated_at":1700000000)", R"("updated_at":253402300800)"),
      swap(R"("updated_at":1700000000)", R"("updated_at":18446744073709551615)"),
      swap(R"("updated_at":1700000000)", R"("updated_at":17e8)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":-1)"),
      swap(R"("dehu_enabled":true)", R"("dehu_enabled":1)"),
      swap(R"("client":"Cliente S.L.",)", ""),
      swap(R"("alias":"María",)", R"("alias":"María","alias":"Otra",)"),
      swap(R"("holder":"MARÍA PÉREZ",)", R"("holder":"MARÍA PÉREZ","extra":{"a":[1,{}]},)"),
      swap(R"("holder":"MARÍA PÉREZ",)", R"("extra":{"a":1,"a":2},"holder":"MARÍA PÉREZ",)"),
      swap(R"("updated_by":"ana@pc1")", R"("updated_by":"ana@pc1","otro":true)"),
      swap(R"("meta":{)", R"("meta":{"fingerprint":"X",)"),
      written.substr(0, written.size() - 1),
      written + "{}",
      // What a scan of the plain text leaves to the general parser.
      json::write_pretty(json::parse_strict(written).value()),
      " \t\r\n" + written + "\n",
      "\xEF\xBB\xBF" + written,
      swap(R"("alias":"María")", R"("alias":"Mar\u00eda \"la\" \\ ")"),
      swap(R"("alias":"María")", "\"alias\":\"Mar\ta\""),
      swap(R"("alias":"María")", "\"alias\":\"Mar\xC3\""),
      swap(R"("alias":"María")",
           "\"alias\":\"Mar\xED\xA0\x80"
           "a\""),
      swap(R"("alias":"María")",
           "\"alias\":\"Mar\xF0\x9F\x98\x80"
           "a\""),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":-0)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":01)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":1.0)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":-)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":-9223372036854775808)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":-9223372036854775809)"),
      swap(R"("not_after_ts":1900000000)", R"("not_after_ts":18446744073709551616)"),
      swap(R"("dehu_enabled":true)", R"("dehu_enabled":tru)"),
      swap(R"("tags":["renta","iva"])", R"("tags":["renta",])"),
      swap(R"("tags":["renta","iva"])", R"("tags" : [ "renta" , "iva" ] )"),
      swap(R"("tags":["renta","iva"])", R"("tags":[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]])"),
      swap(R"("issued_by":"")", R"("issued_by":'')"),
  };
  for (const std::string& text : texts) {
    auto tree = json::parse_strict(text);
    // A text that does not parse keeps the parser's error; one that parses may still fail in
    // read_as with a field error. Either way the result has the type the entry reader gives, so
    // the two can be compared directly.
    const json::Read<VaultEntry> want = tree ? json::read_as<VaultEntry>(*tree) : std::unexpected(tree.error());
    const auto got = vault_entry_from_json(text);
    // Has to be an ASSERT: the lines below read the value or the error of both results, which is
    // only valid once both are known to be in the same state.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got)
      EXPECT_EQ(*got, *want) << text;
    else
      EXPECT_EQ(got.error().display(), want.error().display()) << text;
  }
}

// The list reads each entry with the scan in front of the tree reader: every
// entry the writer leaves must be taken by the scan, to the same entry, or
// every list falls back to the slower reader unnoticed (a field added to the
// metadata's table without the scan's case, texts of a kind it gives up on).
TEST(EntryJson, TheScanTakesEveryEntryTheWriterLeaves) {
  std::vector<VaultEntry> entries;
  // Each call starts from a fresh sample and changes only what it names, so a failure points at
  // that change.
  const auto with = [&](const std::function<void(VaultEntry&)>& change) {
    VaultEntry e = sample_entry(kFp);
    change(e);
    entries.push_back(std::move(e));
  };
  with([](VaultEntry&) {});
  with([](VaultEntry& e) {
    // Gathers what the writer has to escape or pass through: quotes, backslash, line breaks,
    // control bytes, the byte 0x7F and a four-byte UTF-8 character. The numbers are at their ends
    // too, with the latest stamp allowed and the lowest 64-bit expiry.
    e.snapshot.nif.reset();
    e.snapshot.organization = "Gestoría \"Ruiz\"\n\tS.L. \\ /";
    e.snapshot.organization_id = std::string("B\x01\x1f\x7f", 4) + "\xF0\x9F\x98\x80";
    e.meta.notes = "línea 1\r\nlínea 2\b\f";
    e.meta.tags = {};
    e.meta.client = "";
    e.meta.dehu_enabled = false;
    e.meta.updated_at = util::kLatestStamp;
    e.snapshot.not_after_ts = INT64_MIN;
  });
  // Goes through the kinds by number and relies on Otro being the last one, without gaps before
  // it; the loop over providers does the same. A value declared after Otro would not be tried
  // here.
  for (int k = 0; k <= static_cast<int>(x509::CertKind::Otro); ++k)
    with([&](VaultEntry& e) { e.snapshot.kind = static_cast<x509::CertKind>(k); });
  for (int p = 0; p <= static_cast<int>(x509::CertProvider::Otro); ++p)
    with([&](VaultEntry& e) { e.snapshot.provider = static_cast<x509::CertProvider>(p); });
  for (const VaultEntry& e : entries) {
    const std::string text = vault_entry_json(e);
    VaultEntry scanned;
    // Calls the scan itself. Going through vault_entry_from_json would prove nothing, because the
    // tree reader would quietly take any text the scan gives up on.
    ASSERT_TRUE(detail::entry_scan(text, scanned)) << text;
    EXPECT_EQ(scanned, e) << text;
  }
}

// Keys that a newer version wrote into an entry stay in it, as they were and
// after the known ones of their object, when this PC writes the entry again.
TEST(EntryJson, KeysOfANewerVersionAreWrittenBackAfterTheKnownOnes) {
  const std::string written = vault_entry_json(sample_entry(kFp));
  // Puts the new text in front of the first occurrence of the given one, on a copy, so the written
  // text remains available to build the expected result from.
  const auto insert = [](std::string t, const std::string& before, const std::string& what) {
    t.insert(t.find(before), what);
    return t;
  };
  // One unknown key goes into each of the three objects, ahead of known keys: firma in the entry,
  // pais in the snapshot and futuro in the metadata. Since they start out in the middle, finding
  // them at the end afterwards shows that they were placed there by the writer.
  std::string newer = insert(written, R"("meta":)", R"("firma":{"v":2,"k":["a",null]},)");
  newer = insert(newer, R"("kind":)", R"("pais":"ES",)");
  newer = insert(newer, R"("alias":)", R"("futuro":{"movil":"600"},)");
  auto read = vault_entry_from_json(newer);
  ASSERT_TRUE(read) << read.error().display();
  // Changing two known fields forces a text built from the record; handing back the text that was
  // read would not match.
  read->meta.alias = "Otra";
  read->meta.updated_at += 1;
  const std::string again = vault_entry_json(*read);
  std::string want = written;
  const std::string alias = R"("alias":"María")";
  want.replace(want.find(alias), alias.size(), R"("alias":"Otra")");
  want.replace(want.find("1700000000"), 10, "1700000001");
  // The brace in this pattern closes the snapshot, so text put before it becomes the snapshot's
  // last key.
  want = insert(want, R"(},"meta":)", R"(,"pais":"ES")");
  // Must come before firma is added. At this point the first }} closes the metadata and the entry;
  // once firma's object stands at the end, the first }} would be the end of firma, and futuro
  // would land inside it.
  want = insert(want, R"(}})", R"(,"futuro":{"movil":"600"})");
  want.insert(want.size() - 1, R"(,"firma":{"v":2,"k":["a",null]})");
  EXPECT_EQ(again, want);
  auto back = vault_entry_from_json(again);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *read);
}

// A key bundle is written as the tree writes it and read as the tree reader
// reads it, for every text: the record or the error text.
TEST(EntryJson, BundlesWrittenAndReadAsTheTreeDoes) {
  // The reference writer: builds the object as a generic tree and writes it compactly. The bundle
  // writer has to give the same bytes for any password, including those that need escapes.
  const auto tree_text = [](const Pkcs12Bundle& b) {
    json::Json o = json::Json::object();
    o["p12_base64"] = b.p12_base64;
    o["password"] = b.password;
    return json::write_compact(o);
  };
  // 3000 bytes give 4000 base64 characters without padding, a long value with nothing to escape.
  // The rows below add the values that do need care: a line break inside the base64, a control
  // byte, and \xC3 followed by a bracket, which is not valid UTF-8.
  const std::string p12 = util::base64_encode(util::random_bytes(3000));
  for (const Pkcs12Bundle& b :
       {Pkcs12Bundle{p12, "clave"}, Pkcs12Bundle{"", ""},
        Pkcs12Bundle{p12,
                     "contrase\xC3\xB1"
                     "a"},
        Pkcs12Bundle{p12, "pw\"1\\"}, Pkcs12Bundle{"AA\n==", "\x01"}, Pkcs12Bundle{p12, "\xC3("}}) {
    EXPECT_EQ(pkcs12_bundle_json(b), tree_text(b)) << b.password;
  }
  const std::string written = pkcs12_bundle_json({p12, "clave"});
  const std::vector<std::string> texts = {
      written,
      R"({"password":"x","p12_base64":"AAEC"})",
      R"({ "p12_base64" : "AAEC" , "password" : "x" })",
      R"({"p12_base64":"AAEC","password":"x","extra":1})",
      R"({"p12_base64":"AAEC","password":"x","password":"y"})",
      R"({"p12_base64":"AAEC"})",
      R"({"p12_base64":"AA\u0045C","password":"p\"w"})",
      R"({"p12_base64":1,"password":"x"})",
      R"({"p12_base64":"AAEC","password":null})",
      R"(["AAEC","x"])",
      R"({"p12_base64":"AAEC","password":"x"} x)",
      R"({"p12_base64":"AAEC","password":"x")",
      "{\"p12_base64\":\"AAEC\",\"password\":\"\xC3\"}",
      "",
  };
  for (const std::string& text : texts) {
    auto tree = json::parse_strict(text);
    const json::Read<Pkcs12Bundle> want = tree ? json::read_as<Pkcs12Bundle>(*tree) : std::unexpected(tree.error());
    const auto got = pkcs12_bundle_from_json(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got)
      EXPECT_EQ(*got, *want) << text;
    else
      EXPECT_EQ(got.error().display(), want.error().display()) << text;
  }
}

TEST_F(EntriesTest, WriteReadAndCaseOfTheFingerprint) {
  const VaultEntry e = sample_entry(kFp);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), e));
  // The bundle is written under the lower-case fingerprint and the metadata under the upper-case
  // one. Both must land on upper-case file names, or one certificate would be split over two
  // names.
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), util::ascii_lowercase(kFp), {"AAECAw==", "secreto"}));
  EXPECT_EQ(names(certs()), (std::set<std::string>{kFp + ".meta.enc", kFp + ".p12.enc"}));  // no history yet

  const std::string lower = util::ascii_lowercase(kFp);
  auto read = read_meta_entry(*vault_, lower);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, e);
  auto bundle = read_bundle(*vault_, lower);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(*bundle, (Pkcs12Bundle{"AAECAw==", "secreto"}));
  EXPECT_TRUE(vault_bundle_exists(vault_->dir, lower));
  EXPECT_FALSE(vault_bundle_exists(vault_->dir, kFp2));

  // The envelope name is the upper-cased fingerprint.
  auto raw = test::read_file(certs() / (kFp + ".meta.enc"));
  EXPECT_TRUE(envelope_decrypt(vault_->key, "meta", kFp, util::as_bytes(raw)));
  // The name is part of what the envelope protects, letter case included: the right key with the
  // lower-case name does not open it. A reader must therefore upper-case the fingerprint for the
  // envelope as well as for the path.
  EXPECT_FALSE(envelope_decrypt(vault_->key, "meta", lower, util::as_bytes(raw)));

  auto missing = read_meta_entry(*vault_, kFp2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no se ha encontrado el certificado " + kFp2 + " en la bóveda");
}

TEST_F(EntriesTest, CopiedUnderAnotherNameOrKindIsTampered) {
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  // Both copies are genuine bytes sealed with the right key. They fail because the envelope is
  // tied to the fingerprint and to the kind: one copy changes only the fingerprint, the other is
  // offered as a key bundle as well.
  fs::copy_file(certs() / (kFp + ".meta.enc"), certs() / (kFp2 + ".meta.enc"));
  fs::copy_file(certs() / (kFp + ".meta.enc"), certs() / (kFp2 + ".p12.enc"));
  auto a = read_meta_entry(*vault_, kFp2);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "el fichero " + kFp2 + ".meta.enc está dañado o ha sido manipulado");
  auto b = read_bundle(*vault_, kFp2);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "el fichero " + kFp2 + ".p12.enc está dañado o ha sido manipulado");
  // This listing is strict: a single damaged entry fails all of it, although the entry of kFp is
  // intact. list_readable_vault_entries instead returns the entries it can read and names the
  // others.
  auto listed = list_vault_entries(*vault_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, VaultError::Kind::Tampered);
}

TEST_F(EntriesTest, EveryByteOfAnEntryIsProtected) {
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  const auto path = certs() / (kFp + ".meta.enc");
  const std::string good = test::read_file(path);
  // Samples the file at offsets 0, 7, 14 and so on. Flipping the top bit always changes the byte,
  // so each round holds a really different file, and the message must be the same wherever the
  // damage lies.
  for (std::size_t i = 0; i < good.size(); i += 7) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x80);
    test::write_file(path, bad);
    auto r = read_meta_entry(*vault_, kFp);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().display(), "el fichero " + kFp + ".meta.enc está dañado o ha sido manipulado") << i;
  }
}

TEST_F(EntriesTest, ContentThatIsNoRecordIsUnknownFormat) {
  // Seals any text under the vault's key, so the envelope opens and only the content is wrong.
  // That is what separates UnknownFormat from the damaged-file error, which covers envelopes that
  // do not open.
  auto put = [&](const std::string& fp, const std::string& plain) {
    const auto env = envelope_encrypt(vault_->key, "meta", fp, plain);
    test::write_file(certs() / (fp + ".meta.enc"), std::string(util::as_text(env)));
  };
  put(kFp, "{\"fingerprint\":\"" + kFp + "\"}");
  auto r = read_meta_entry(*vault_, kFp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "formato de bóveda no reconocido: missing field `snapshot`");
  put(kFp, "{\"fingerprint\":\n 5");
  auto pos = read_meta_entry(*vault_, kFp);
  ASSERT_FALSE(pos);
  EXPECT_TRUE(pos.error().display().ends_with(" at line 2 column 2")) << pos.error().display();
}

TEST_F(EntriesTest, HistoryKeepsEveryVersionWithinOneSecond) {
  util::set_test_clock_seconds(1750000000);
  VaultEntry e = sample_entry(kFp);
  std::vector<std::string> versions;
  // versions[i] is the file as it was just before write i. The first write finds nothing to
  // archive, so four writes leave three history files, and the plain name holds versions[1], the
  // text with note 0. The later ones take -1 and -2 because the clock stands still.
  for (int i = 0; i < 4; ++i) {
    e.meta.notes = "versión " + std::to_string(i);
    versions.push_back(test::read_file(certs() / (kFp + ".meta.enc")));
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), e));
  }
  const std::string base = kFp + ".meta.enc.1750000000";
  EXPECT_EQ(names(history()), (std::set<std::string>{base, base + "-1", base + "-2"}));
  EXPECT_EQ(test::read_file(history() / base), versions[1]);
  EXPECT_EQ(test::read_file(history() / (base + "-1")), versions[2]);
  EXPECT_EQ(test::read_file(history() / (base + "-2")), versions[3]);
  util::set_test_clock_seconds(1750000001);
  // The content has not changed since the last write, yet the file it replaces is archived all the
  // same, under the new second and without a suffix.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), e));
  EXPECT_TRUE(fs::exists(history() / (kFp + ".meta.enc.1750000001")));
  EXPECT_EQ(read_meta_entry(*vault_, kFp)->meta.notes, "versión 3");
}

// Another PC archiving the same entry in the same second: its copies stay
// untouched, ours takes the next free name; a symbolic link is no free name.
TEST_F(EntriesTest, HistoryNeverReplacesAVersionOfAnotherPc) {
  util::set_test_clock_seconds(1750000000);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  fs::create_directories(history());
  const std::string base = kFp + ".meta.enc.1750000000";
  test::write_file(history() / base, "other PC");
  // The target does not exist, so a check that follows links would call this name free and the
  // copy would then be created outside the history. The name must be judged by the link itself.
  fs::create_symlink(dir_ / "outside", history() / (base + "-1"));
  ASSERT_TRUE(archive_previous_version(test::writable(*vault_), kFp, "meta"));
  EXPECT_EQ(test::read_file(history() / base), "other PC");
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
  EXPECT_EQ(test::read_file(history() / (base + "-2")), test::read_file(certs() / (kFp + ".meta.enc")));
  // Nothing to archive: no file, or a folder in its place.
  ASSERT_TRUE(archive_previous_version(test::writable(*vault_), kFp2, "meta"));
  fs::create_directory(certs() / (kFp2 + ".p12.enc"));
  ASSERT_TRUE(archive_previous_version(test::writable(*vault_), kFp2, "p12"));
  // The three are the other PC's file, the link and our copy with -2; the two calls with nothing
  // to archive have added none.
  EXPECT_EQ(names(history()).size(), 3u);
}

// A link planted in place of an entry file: replacing the entry must not
// copy the file it points at into the shared history.
TEST_F(EntriesTest, ALinkInPlaceOfAnEntryIsNotCopiedIntoTheHistory) {
  test::write_file(dir_ / "private.txt", "secreto local");
  fs::create_symlink(dir_ / "private.txt", certs() / (kFp + ".meta.enc"));
  // The write puts a new file in place of the link instead of writing through it. As the link was
  // the only thing there, nothing is archived and the history folder is not even created.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  EXPECT_FALSE(fs::exists(history()));
  EXPECT_FALSE(fs::is_symlink(certs() / (kFp + ".meta.enc")));
  EXPECT_TRUE(read_meta_entry(*vault_, kFp));
  EXPECT_EQ(test::read_file(dir_ / "private.txt"), "secreto local");
}

TEST_F(EntriesTest, APipeOrDeviceInPlaceOfAnEntryIsRefusedWithoutHanging) {
  // A plain open for reading waits on a pipe until someone writes to it, and /dev/zero has no end,
  // so the reader must find out what kind of file it has before it waits or reads on. Both are
  // reported as access errors, not as damaged entries.
  ASSERT_EQ(mkfifo((certs() / (kFp + ".meta.enc")).c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", certs() / (kFp2 + ".meta.enc"));
  for (const auto& fp : {kFp, kFp2}) {
    auto r = read_meta_entry(*vault_, fp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaultError::Kind::Io);
  }
  EXPECT_FALSE(list_vault_entries(*vault_));
}

TEST_F(EntriesTest, FingerprintsThatWouldLeaveTheFolderAreRefused) {
  // Backslashes are refused too, although they are ordinary characters in a Linux file name. The
  // text with a zero byte is given its length of 5, or it would be cut to "AB" and become a
  // harmless name.
  const std::vector<std::string> bad = {"../../vault", "..\\..\\x", std::string("AB\0CD", 5), "a/b", "/etc/passwd"};
  fs::create_directories(certs() / "sub");
  for (const auto& fp : bad) {
    VaultEntry e = sample_entry(fp);
    auto w = write_meta_entry(test::writable(*vault_), e);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, VaultError::Kind::UnknownFormat);
    EXPECT_FALSE(write_bundle_entry(test::writable(*vault_), fp, {"AA==", "x"}));
    EXPECT_FALSE(archive_previous_version(test::writable(*vault_), fp, "meta"));
    EXPECT_FALSE(vault_entry_remove(test::writable(*vault_), fp));
    // A read with such a text answers as if the certificate did not exist, whereas the write above
    // reports UnknownFormat; callers see a different kind of error for the same text.
    auto r = read_meta_entry(*vault_, fp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaultError::Kind::NotFound);
    EXPECT_FALSE(read_bundle(*vault_, fp));
    EXPECT_FALSE(vault_bundle_exists(vault_->dir, fp));
  }
  EXPECT_EQ(names(vault_->dir), (std::set<std::string>{"certs", "vault.json"}));
  EXPECT_EQ(names(certs()), (std::set<std::string>{"sub"}));
  // Genuine fingerprints in either case pass.
  EXPECT_TRUE(fingerprint_file_safe(kFp));
  EXPECT_TRUE(fingerprint_file_safe(util::ascii_lowercase(kFp)));
}

// An entry that names another certificate inside than its file name would be
// written back over that other certificate's entry: it is refused on reading.
TEST_F(EntriesTest, EntryWhoseInnerFingerprintDiffersFromItsFileIsTampered) {
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp2)));
  const std::string victim = test::read_file(certs() / (kFp2 + ".meta.enc"));
  // The envelope is made for kFp and opens properly; only the fingerprint inside is another one.
  // Decryption cannot notice that, so the reader has to compare the inner fingerprint with the
  // file's.
  for (const std::string& inner : {kFp2, std::string("../../vault")}) {
    test::write_file(
        certs() / (kFp + ".meta.enc"),
        std::string(util::as_text(envelope_encrypt(vault_->key, "meta", kFp, vault_entry_json(sample_entry(inner))))));
    auto r = read_meta_entry(*vault_, kFp);
    ASSERT_FALSE(r) << inner;
    EXPECT_EQ(r.error().display(), "el fichero " + kFp + ".meta.enc está dañado o ha sido manipulado");
    EXPECT_FALSE(list_vault_entries(*vault_));
  }
  EXPECT_EQ(test::read_file(certs() / (kFp2 + ".meta.enc")), victim);
  // Letter case alone is no difference.
  test::write_file(certs() / (kFp + ".meta.enc"),
                   std::string(util::as_text(envelope_encrypt(
                       vault_->key, "meta", kFp, vault_entry_json(sample_entry(util::ascii_lowercase(kFp)))))));
  auto lower = read_meta_entry(*vault_, kFp);
  ASSERT_TRUE(lower);
  // The fingerprint comes back as it was stored, in lower case, so code that compares it with a
  // file name has to bring both to one case first.
  EXPECT_EQ(lower->fingerprint, util::ascii_lowercase(kFp));
}

TEST_F(EntriesTest, ListingSkipsForeignNamesAndSorts) {
  // The expiries run against the names: kFp gets 300 and kFp2 gets -10. Sorting must put kFp2
  // first, which neither the name order nor the order of writing would do.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp, 300)));
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp2, -10)));
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp, 300)));  // makes a history folder
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
  test::write_file(certs() / (kFp + ".meta.tmp-0a1b2c3d"), "interrupted");
  test::write_file(certs() / (kFp + ".META.ENC"), "not ours");
  test::write_file(certs() / "notes.txt", "foreign");
  test::write_file(certs() / "a\\b.meta.enc", "foreign");
  auto listed = list_vault_entries(*vault_);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  vault_entry_sort(*listed);
  EXPECT_EQ((*listed)[0].fingerprint, kFp2);
  EXPECT_EQ((*listed)[1].fingerprint, kFp);

  // Entries with equal expiry keep the order they came in: C with -1 goes first, then A, B and D,
  // all with 5, as given. An unstable sort could shuffle those three.
  std::vector<VaultEntry> same = {sample_entry("A", 5), sample_entry("B", 5), sample_entry("C", -1),
                                  sample_entry("D", 5)};
  vault_entry_sort(same);
  std::string order;
  for (const auto& e : same) order += e.fingerprint;
  EXPECT_EQ(order, "CABD");
}

TEST_F(EntriesTest, ListingEdges) {
  // Only bundles, temporaries and the history folder: empty.
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
  // The second write of the same bundle archives the first, which is what creates the history
  // folder this listing has to pass over.
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "y"}));
  test::write_file(certs() / "X.meta.tmp-00000000", "");
  auto empty = list_vault_entries(*vault_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The file named only by the suffix is no entry.
  test::write_file(
      certs() / ".meta.enc",
      std::string(util::as_text(envelope_encrypt(vault_->key, "meta", "", vault_entry_json(sample_entry(""))))));
  auto none_yet = list_vault_entries(*vault_);
  ASSERT_TRUE(none_yet) << none_yet.error().display();
  EXPECT_TRUE(none_yet->empty());
  // An entry with an unknown kind fails the whole listing.
  std::string text = vault_entry_json(sample_entry(kFp2));
  text.replace(text.find("persona-fisica"), 14, "persona-rara");
  test::write_file(certs() / (kFp2 + ".meta.enc"),
                   std::string(util::as_text(envelope_encrypt(vault_->key, "meta", kFp2, text))));
  auto failed = list_vault_entries(*vault_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, VaultError::Kind::UnknownFormat);
  // No certs folder at all.
  fs::remove_all(certs());
  // With no certs folder the listing is an error, since an empty result would look like a vault
  // without certificates. Asking for one certificate still answers NotFound, as the last check
  // shows.
  auto none = list_vault_entries(*vault_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "error de acceso a la carpeta de la bóveda: No such file or directory (os error 2)");
  EXPECT_FALSE(vault_bundle_exists(vault_->dir, kFp));
  EXPECT_EQ(read_meta_entry(*vault_, kFp).error().kind, VaultError::Kind::NotFound);
}

// Another PC changes the folder between this PC's read of the folder and its
// reads of the entry files: a certificate it removed is simply not listed, but
// a folder that went away is the folder's error, not a missing certificate.
TEST_F(EntriesTest, ChangesBetweenTheFolderReadAndTheFileReads) {
  const std::string kFp3 = std::string(64, 'C');
  const std::string gone = "error de acceso a la carpeta de la bóveda: No such file or directory (os error 2)";
  // The step in meanwhile runs between the two halves of a listing. An empty error means the read
  // must succeed with exactly the fingerprints in listed, which may be none at all.
  struct Case {
    std::string what;
    std::function<void(const OpenVault&)> meanwhile;
    std::vector<std::string> listed;  // empty with an error
    std::string error;
  };
  auto certs_of = [](const OpenVault& v) { return v.dir / "certs"; };
  const std::vector<Case> cases = {
      {"nothing changed", [](const OpenVault&) {}, {kFp, kFp2, kFp3}, ""},
      {"one certificate removed by another PC",
       [&](const OpenVault& v) { ASSERT_TRUE(vault_entry_remove(test::writable(v), kFp2)); },
       {kFp, kFp3},
       ""},
      {"only its metadata file removed",
       [&](const OpenVault& v) { fs::remove(certs_of(v) / (kFp + ".meta.enc")); },
       {kFp2, kFp3},
       ""},
      {"every certificate removed",
       [&](const OpenVault& v) {
         for (const auto& fp : {kFp, kFp2, kFp3}) ASSERT_TRUE(vault_entry_remove(test::writable(v), fp));
       },
       {},
       ""},
      {"the certs folder removed", [&](const OpenVault& v) { fs::remove_all(certs_of(v)); }, {}, gone},
      {"the share moved away",
       [&](const OpenVault& v) { fs::rename(v.dir.parent_path(), v.dir.parent_path().string() + "-fuera"); },
       {},
       gone},
      {"a file in place of the certs folder",
       [&](const OpenVault& v) {
         fs::remove_all(certs_of(v));
         test::write_file(certs_of(v), "");
       },
       {},
       "error de acceso a la carpeta de la bóveda: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The index in the folder name comes from the address of c inside the vector, so the loop must
    // keep taking c by reference. Each case needs a share of its own because some of them delete
    // the certs folder or move the share away.
    const fs::path share = dir_ / ("share-" + std::to_string(&c - cases.data()));
    const OpenVault v = test::write_test_vault(share, "password1");
    for (const auto& fp : {kFp, kFp2, kFp3}) {
      ASSERT_TRUE(write_meta_entry(test::writable(v), sample_entry(fp)));
      ASSERT_TRUE(write_bundle_entry(test::writable(v), fp, {"AA==", "x"}));
    }
    // The two halves of a listing are called separately, first the names and then the files, so
    // that the change can be made in between at a known moment.
    auto fingerprints = vault_entry_fingerprints(v);
    ASSERT_TRUE(fingerprints) << fingerprints.error().display();
    ASSERT_EQ(fingerprints->size(), 3u);
    c.meanwhile(v);
    auto read = read_meta_entries(v, *fingerprints);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    std::set<std::string> listed;
    for (const auto& e : *read) listed.insert(e.fingerprint);
    EXPECT_EQ(listed, std::set<std::string>(c.listed.begin(), c.listed.end()));
  }
}

// A name the folder lists whose file cannot be opened for want of a file (a
// dangling link, the same moment frozen) is left out of the whole listing;
// one that is there but unreadable still fails it.
TEST_F(EntriesTest, ListingLeavesOutANameWithoutAFile) {
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  fs::create_symlink(dir_ / "removed.enc", certs() / (kFp2 + ".meta.enc"));
  auto listed = list_vault_entries(*vault_);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].fingerprint, kFp);
  // Writing the target gives the dangling link a file to lead to. The name now has content that is
  // no envelope, so it can no longer be passed over as a certificate removed meanwhile.
  test::write_file(dir_ / "removed.enc", "no envelope");
  auto damaged = list_vault_entries(*vault_);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().kind, VaultError::Kind::NotFound);
}

TEST_F(EntriesTest, RemovalArchivesBothFiles) {
  util::set_test_clock_seconds(1750000000);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
  ASSERT_TRUE(vault_entry_remove(test::writable(*vault_), util::ascii_lowercase(kFp)));
  EXPECT_EQ(names(certs()), (std::set<std::string>{"history"}));
  EXPECT_EQ(names(history()), (std::set<std::string>{kFp + ".meta.enc.1750000000", kFp + ".p12.enc.1750000000"}));
  // Removing twice succeeds, so two PCs that delete the same certificate both get a good answer.
  ASSERT_TRUE(vault_entry_remove(test::writable(*vault_), kFp));  // already gone: no error
}

// A push of metadata replaces an entry that is there and never brings back
// one that was removed, on a folder that swaps files in one step and on one
// that cannot (a network share).
TEST_F(EntriesTest, AnUpdateReplacesTheEntryButNeverCreatesIt) {
  util::set_test_clock_seconds(1750000000);
  for (const bool can_swap : {true, false}) {
    SCOPED_TRACE(can_swap ? "folder that swaps" : "folder without swaps");
    // Makes this machine's folder behave like one that cannot swap two files in one step, so both
    // ways of replacing an entry are exercised with the same expectations.
    platform::set_exchange_unsupported_for_tests(!can_swap);
    ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
    VaultEntry edited = sample_entry(kFp);
    edited.meta.alias = "editado";
    // The result has three outcomes: true when the entry was replaced, false when there was no
    // entry to replace, and an error when the folder could not be used. Callers must not take
    // false for a failure.
    auto updated = update_meta_entry(test::writable(*vault_), edited);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_TRUE(*updated);
    EXPECT_EQ(read_meta_entry(*vault_, kFp).value().meta.alias, "editado");
    // No temporary file is left, and the version replaced is in the history.
    EXPECT_EQ(names(certs()), (std::set<std::string>{kFp + ".meta.enc", kFp + ".p12.enc", "history"}));

    ASSERT_TRUE(vault_entry_remove(test::writable(*vault_), kFp));
    // Noted after the removal, so the check below can show that an update which finds no entry
    // adds nothing to the history either.
    const auto archived = names(history());
    updated = update_meta_entry(test::writable(*vault_), edited);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_FALSE(*updated);
    EXPECT_EQ(names(certs()), (std::set<std::string>{"history"}));
    EXPECT_EQ(names(history()), archived);
    EXPECT_EQ(read_meta_entry(*vault_, kFp).error().kind, VaultError::Kind::NotFound);
  }
  // Put back by hand: the fixture's TearDown only resets the clock, and later tests would
  // otherwise run without swaps.
  platform::set_exchange_unsupported_for_tests(false);
  // The folder itself gone (a share cut off) is the folder's error, not a removal.
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp2)));
  // The folder is moved away just for the one call and moved back before the checks. An answer of
  // false here would tell the caller that the certificate had been removed, when in fact the whole
  // folder was out of reach.
  fs::rename(certs(), vault_->dir / "fuera");
  auto cut = update_meta_entry(test::writable(*vault_), sample_entry(kFp2));
  fs::rename(vault_->dir / "fuera", certs());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, VaultError::Kind::Io);
}

// On a folder that cannot swap files, another PC's removal may land between
// a push's last look at the entry and its rename: whichever of the two comes
// last takes the entry out again, so no removal is undone and no entry is
// left without its bundle.
TEST_F(EntriesTest, ARemovalBesideAPushOnAFolderWithoutSwapsStands) {
  util::set_test_clock_seconds(1750000000);
  platform::set_exchange_unsupported_for_tests(true);
  VaultEntry edited = sample_entry(kFp);
  edited.meta.alias = "editado";
  struct Case {
    const char* what;
    std::function<std::expected<bool, VaultError>()> race;
  };
  const std::vector<Case> cases{
      {"the whole removal between the push's last look and its rename",
       [&]() {
         // The hook runs inside update_meta_entry, when it has already seen the entry and is about
         // to rename its new file into place. The removal completes at that point, so the rename
         // brings the entry back; the push has to notice, take it out again and answer false.
         platform::set_before_unswapped_rename_for_tests(
             [&] { ASSERT_TRUE(vault_entry_remove(test::writable(*vault_), kFp)); });
         auto pushed = update_meta_entry(test::writable(*vault_), edited);
         platform::set_before_unswapped_rename_for_tests({});
         return pushed;
       }},
      {"the push's rename after the removal took the files, before its last look",
       [&]() -> std::expected<bool, VaultError> {
         // Here the write inside the removal stands for the late rename of a push: it puts the
         // metadata back after the removal has taken the files. The removal must look once more
         // and take that out too.
         set_removal_step_for_tests([&] { ASSERT_TRUE(write_meta_entry(test::writable(*vault_), edited)); });
         auto removed = vault_entry_remove(test::writable(*vault_), kFp);
         set_removal_step_for_tests({});
         if (!removed) return std::unexpected(removed.error());
         // There is no push result in this case; false is given so that the shared check in the
         // loop below holds for both cases.
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
    auto pushed = c.race();
    ASSERT_TRUE(pushed) << pushed.error().display();
    EXPECT_FALSE(*pushed);
    // Neither the metadata nor the bundle may be left. Metadata alone would be a listed
    // certificate without its key.
    EXPECT_EQ(names(certs()), (std::set<std::string>{"history"}));
  }
  platform::set_exchange_unsupported_for_tests(false);
}

TEST_F(EntriesTest, RemovalTakesOnlyACertificateDigest) {
  // Files that texts of other shapes would name stay where they are.
  for (const std::string& odd :
       std::vector<std::string>{"ABC", "", std::string(63, 'A'), std::string(65, 'A'), std::string(64, 'G')}) {
    // Writing accepts these texts, since they are fit for a file name, but removal wants exactly
    // 64 hexadecimal digits. The lengths 63 and 65 lie just outside, and 64 times G has the right
    // length with wrong digits.
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(odd)));
    auto r = vault_entry_remove(test::writable(*vault_), odd);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().display(),
              "formato de bóveda no reconocido: huella de certificado no válida: deben ser 64 dígitos hexadecimales");
    EXPECT_TRUE(fs::exists(certs() / (odd + ".meta.enc"))) << odd;
  }
  // The refusal comes before any archiving, so not even the history folder has been made.
  EXPECT_FALSE(fs::exists(history()));
}

// The names another program leaves beside the entries: only the entry form
// (the upper-case fingerprint the program writes) is read; every other file,
// whatever it holds, is no entry and is named nowhere.
TEST_F(EntriesTest, OnlyNamesOfTheEntryFormAreEntries) {
  const std::string lower = util::ascii_lowercase(kFp2);
  // Some names come close on purpose: dropping a digit gives 63 and adding one gives 65, while the
  // row with \xff\xfe has 62 digits and two other bytes, 64 in all, so checking the length alone
  // would let it pass.
  const struct {
    std::string name;
    bool entry;
  } cases[] = {
      {kFp + ".meta.enc", true},
      {"~$" + kFp + ".meta.enc", false},                // an office program's lock file
      {kFp + " (copia en conflicto).meta.enc", false},  // a cloud drive's conflict copy
      {kFp + ".meta.sync-conflict-20260101-101010-ABCDEFG.enc", false},
      {".syncthing." + kFp + ".meta.enc.tmp", false},
      {".~tmp" + kFp + ".meta.enc", false},
      {lower + ".meta.enc", false},  // not as the program writes it
      {kFp.substr(1) + ".meta.enc", false},
      {kFp + "0.meta.enc", false},
      {".meta.enc", false},
      {kFp.substr(2) + "\xff\xfe.meta.enc", false},  // not UTF-8
      {kFp + ".p12.enc", false},
  };
  for (const auto& c : cases) {
    const auto fp = entry_fingerprint_of_name(c.name);
    EXPECT_EQ(fp.has_value(), c.entry) << c.name;
    if (fp) {
      EXPECT_EQ(*fp, kFp);
    }
  }
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
  for (const auto& c : cases) {
    // The other files really exist and hold plain text. If one of their names were taken for an
    // entry, it would appear among the unread ones, which must stay empty.
    if (!c.entry) test::write_file(certs() / c.name, "no es una entrada");
  }
  auto listed = list_readable_vault_entries(*vault_);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].fingerprint, kFp);
  EXPECT_TRUE(listed->unread.empty()) << listed->unread[0].text();
  EXPECT_EQ(vault_entry_fingerprints(*vault_).value(), std::vector<std::string>{kFp});
}

// A file that another PC or a sync program is still writing: empty, or a
// newer version half written in place. It is read again at the next listing
// and the certificate stays listed as last read whole; only a file that stays
// unreadable is named.
TEST_F(EntriesTest, AnEntryStillArrivingKeepsItsLastWholeVersion) {
  const std::string kFp3 = std::string(64, 'C');
  VaultEntry first = sample_entry(kFp);
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), first));
  ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp2)));
  // This listing is needed for what follows: it is where the vault reads kFp whole, and that
  // version is what the later listings give back under earlier.
  ASSERT_TRUE(list_readable_vault_entries(*vault_));

  const auto file = certs() / (kFp + ".meta.enc");
  VaultEntry newer = first;
  newer.meta.alias = "Nueva";
  const util::Bytes whole = envelope_encrypt(vault_->key, "meta", kFp, vault_entry_json(newer));
  test::write_file(file, std::string(util::as_text(whole)).substr(0, whole.size() / 2));
  // This certificate has never been read whole, so there is no earlier version to show. While its
  // empty file is new, it appears in none of the three lists.
  test::write_file(certs() / (kFp3 + ".meta.enc"), "");

  auto arriving = list_readable_vault_entries(*vault_);
  ASSERT_TRUE(arriving) << arriving.error().display();
  ASSERT_EQ(arriving->entries.size(), 1u);
  EXPECT_EQ(arriving->entries[0].fingerprint, kFp2);
  EXPECT_TRUE(arriving->unread.empty()) << arriving->unread[0].text();
  EXPECT_EQ(arriving->earlier, std::vector<VaultEntry>{first});

  // Still half written a minute later: damaged, named, and still listed as it was.
  const timespec long_ago[2] = {{::time(nullptr) - 2 * kArrivingSeconds, 0},
                                {::time(nullptr) - 2 * kArrivingSeconds, 0}};
  // The age of the file's last change decides between a file still arriving and a damaged one.
  // Dating it back by twice the waiting time moves it past the limit without the test having to
  // wait.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);
  auto stuck = list_readable_vault_entries(*vault_);
  ASSERT_TRUE(stuck);
  ASSERT_EQ(stuck->unread.size(), 1u);
  EXPECT_EQ(stuck->unread[0].text(), "el fichero " + kFp + ".meta.enc está dañado o ha sido manipulado");
  EXPECT_EQ(stuck->earlier, std::vector<VaultEntry>{first});

  // Once whole, the file is read as usual and its remembered version is no longer needed. The
  // empty file of kFp3 is still recent, so it goes on being left out without being named.
  test::write_file(file, std::string(util::as_text(whole)));
  auto arrived = list_readable_vault_entries(*vault_);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->entries.size(), 2u);
  EXPECT_TRUE(arrived->unread.empty());
  EXPECT_TRUE(arrived->earlier.empty());
}

// Bounds that fit what the program writes: a file or a record beyond them is
// damaged, found without reading the file whole.
TEST_F(EntriesTest, FilesAndRecordsBeyondTheBoundsAreDamaged) {
  // The envelope is valid, so what gets these records refused is their size and not a failed
  // decryption.
  const auto sealed = [&](const VaultEntry& e) {
    return std::string(util::as_text(envelope_encrypt(vault_->key, "meta", kFp, vault_entry_json(e))));
  };
  VaultEntry many_tags = sample_entry(kFp);
  many_tags.meta.tags.clear();
  // Running up to and including kMaxTags gives one tag too many, the smallest excess possible; the
  // notes below are likewise one byte over.
  for (std::size_t i = 0; i <= db::kMaxTags; ++i) many_tags.meta.tags.push_back("etiqueta " + std::to_string(i));
  VaultEntry long_notes = sample_entry(kFp);
  long_notes.meta.notes.assign(db::kMaxMetaTextBytes + 1, 'n');
  const auto file = certs() / (kFp + ".meta.enc");
  const std::function<void()> cases[] = {
      [&] { test::write_file(file, sealed(many_tags)); },
      [&] { test::write_file(file, sealed(long_notes)); },
      [&] {
        // Sparse: nothing of it is on the disk, nor read.
        test::write_file(file, "");
        fs::resize_file(file, (1ULL << 30) - 1);
      },
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cases[i]();
    auto listed = list_readable_vault_entries(*vault_);
    ASSERT_TRUE(listed) << i;
    // The files were written a moment ago and are named at once all the same: the waiting time for
    // files still arriving does not apply to content beyond the bounds.
    ASSERT_EQ(listed->unread.size(), 1u) << i;
    EXPECT_EQ(listed->unread[0].text(), "el fichero " + kFp + ".meta.enc está dañado o ha sido manipulado") << i;
  }
  test::write_file(certs() / (kFp + ".p12.enc"), "");
  fs::resize_file(certs() / (kFp + ".p12.enc"), kMaxBundleFileBytes + 1);
  EXPECT_EQ(read_bundle(*vault_, kFp).error().display(),
            "el fichero " + kFp + ".p12.enc está dañado o ha sido manipulado");
  // At the bounds, the record reads.
  VaultEntry full = sample_entry(kFp);
  full.meta.tags.clear();
  // Exactly kMaxTags tags, the largest number allowed, so a bound checked one too low would fail
  // here.
  for (std::size_t i = 0; i < db::kMaxTags; ++i) full.meta.tags.push_back(std::to_string(i));
  EXPECT_TRUE(db::cert_meta_within_bounds(full.meta));
  test::write_file(file, sealed(full));
  EXPECT_EQ(read_meta_entry(*vault_, kFp).value(), full);
}

// An entry file past its bound in the way of a write: it is not copied into
// the history (a sparse gigabyte would cost every write its read) nor written
// over; the write is refused naming it, and nothing else is touched.
TEST_F(EntriesTest, AWriteOverAnEntryPastItsBoundIsRefusedNamingIt) {
  for (const auto& [suffix, bound] : {std::pair{std::string(".meta.enc"), kMaxEntryFileBytes},
                                      std::pair{std::string(".p12.enc"), kMaxBundleFileBytes}}) {
    const auto file = certs() / (kFp + suffix);
    test::write_file(file, "");
    // One byte past the bound is enough for refusal. The file is made sparse by resizing, so the
    // test does not have to write that much.
    fs::resize_file(file, static_cast<std::uintmax_t>(bound) + 1);
    auto written = suffix == ".meta.enc" ? write_meta_entry(test::writable(*vault_), sample_entry(kFp))
                                         : write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"});
    ASSERT_FALSE(written) << suffix;
    EXPECT_EQ(written.error().display(), "el fichero " + kFp + suffix + " está dañado o ha sido manipulado");
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(bound) + 1) << suffix;
    // The history folder may have been created by the refused write, but it must hold nothing.
    // Existence is asked first because listing a missing folder would throw.
    EXPECT_FALSE(fs::exists(history()) && !names(history()).empty()) << suffix;
    fs::remove(file);
  }
}

// The certs folder or its history folder made a link (to a folder of this
// PC that holds files of the entries' names): no write, update, removal or
// listing of the vault goes through it; each is refused, naming the link,
// and the folder it leads to stays as it was.
TEST_F(EntriesTest, NoWriteRemovalOrListingGoesThroughALinkInPlaceOfItsFolders) {
  const std::string refused_tail = std::string(kVaultFolderLinkText);
  // Brings every call to the same result type, dropping the values of those that return one, since
  // only the refusal matters. The metadata write uses kFp2, which has no earlier version to
  // archive: it must be refused even when only the history is a link it would not have needed.
  const std::vector<std::pair<std::string, std::function<std::expected<void, VaultError>()>>> calls = {
      {"write_meta_entry", [&] { return write_meta_entry(test::writable(*vault_), sample_entry(kFp2)); }},
      {"write_bundle_entry",
       [&] {
         return write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"});
       }},
      {"update_meta_entry",
       [&]() -> std::expected<void, VaultError> {
         auto r = update_meta_entry(test::writable(*vault_), sample_entry(kFp));
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"vault_entry_remove", [&] { return vault_entry_remove(test::writable(*vault_), kFp); }},
      {"list_readable_vault_entries",
       [&]() -> std::expected<void, VaultError> {
         auto r = list_readable_vault_entries(*vault_);
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  // The text is the path of the link inside the vault and is also what the error must quote. Its
  // length, 13 or 5, gives each round a separate folder for the link to lead to.
  for (const std::string linked : {"certs/history", "certs"}) {
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));
    ASSERT_TRUE(write_bundle_entry(test::writable(*vault_), kFp, {"AA==", "x"}));
    ASSERT_TRUE(write_meta_entry(test::writable(*vault_), sample_entry(kFp)));  // a version in the history
    const fs::path victim = dir_ / ("victim-" + std::to_string(linked.size()));
    fs::create_directories(victim);
    // The linked folder gets real copies of the entry's files, so a call that followed the link
    // would find something to replace, remove or list.
    for (const auto& name : {kFp + ".meta.enc", kFp + ".p12.enc"}) fs::copy_file(certs() / name, victim / name);
    const fs::path place = vault_->dir / linked;
    const fs::path kept = vault_->dir / "apartada";
    fs::rename(place, kept);
    fs::create_symlink(victim, place);
    const auto before = names(victim);
    for (const auto& [what, call] : calls) {
      auto r = call();
      ASSERT_FALSE(r) << linked << " " << what;
      EXPECT_EQ(r.error().display(), "error de acceso a la carpeta de la bóveda: «" + linked + "» " + refused_tail)
          << what;
      // Checked after each call, not just at the end, so a file added or removed through the link
      // is blamed on the call that did it.
      EXPECT_EQ(names(victim), before) << linked << " " << what;
    }
    // Removes only the link, not the folder it leads to. The real folder then goes back in its
    // place, because the next round starts by writing through it.
    fs::remove(place);
    fs::rename(kept, place);
  }
}

}  // namespace
