// Transfer files: the text form and its strict reader, export and import
// between vaults, the checks an outside file must pass, and files exchanged
// with the independent python reader and writer.
#include "vault/transfer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "cert_maker.hpp"
#include "store/store.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "vault/entries.hpp"
#include "vault_fixture.hpp"
#include "x509/certificate.hpp"

using namespace vq;
using namespace vq::vault;
namespace fs = std::filesystem;

namespace {

// SetUp derives file_key from this password and file_kdf, so a text from export_a opens with this
// password and with neither vault's own.
const std::string kFilePassword = "clave-del-fichero";

// 32 random bytes give 64 upper-case hexadecimal digits, the form fingerprint_is_sha256_hex
// accepts. As the values are random, a test can't foresee how the fingerprints sort, so it finds
// records by fingerprint and not by position.
std::string random_fp() { return util::hex_upper(util::random_bytes(32)); }

// The fingerprint is written both on the entry and inside its metadata, and updated_at is what an
// import compares when both vaults hold the entry. The snapshot is the same for every entry made
// here, so alias and updated_at are what tell two versions of one certificate apart.
VaultEntry make_entry(const std::string& fp, std::int64_t updated_at, std::string alias = "Sello «oficial»") {
  VaultEntry e;
  e.fingerprint = fp;
  e.snapshot = test::sello_snapshot(1925000000);
  e.meta.fingerprint = fp;
  e.meta.alias = std::move(alias);
  e.meta.tags = {"renta"};
  e.meta.updated_at = updated_at;
  e.meta.updated_by = "ana@pc1";
  return e;
}

// The 700 bytes are random, not a readable PKCS#12, and an import takes them all the same: tests
// using this bundle check that it travels unchanged, not that its key fits the certificate. Each
// call gives other bytes, so a bundle filed under the wrong fingerprint shows up in a comparison.
Pkcs12Bundle make_bundle() { return {util::base64_encode(util::random_bytes(700)), "clave p12 ñ"}; }

// Every file below a folder with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing folder counts as an empty one; the recursive iterator would throw on it.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    // Folders get a marker instead of content, so a comparison of two trees also notices a new
    // empty folder.
    out[rel] = e.is_regular_file() ? test::read_file(e.path()) : "<dir>";
  }
  return out;
}

// Two vaults in one scratch folder: "a" with three certificates (the second
// without a key bundle), "b" empty.
class TransferTest : public ::testing::Test {
 protected:
  // Entries get updated_at 100, 101 and 102 in the order of fps, and the merge test picks its
  // older, equal and newer times around these numbers. The two vaults have different passwords, so
  // whatever passes from one to the other has to be opened with the file's key and sealed again
  // with the vault's.
  void SetUp() override {
    a = std::make_unique<OpenVault>(test::write_test_vault(dir / "a", "organización A"));
    b = std::make_unique<OpenVault>(test::write_test_vault(dir / "b", "organización B"));
    for (int i = 0; i < 3; ++i) {
      fps.push_back(random_fp());
      ASSERT_TRUE(write_meta_entry(test::writable(*a), make_entry(fps[i], 100 + i)));
      // Leaving out the middle certificate's bundle gives each export of the whole vault one
      // record with a null p12 beside two with a value.
      if (i != 1) {
        bundles[fps[i]] = make_bundle();
        ASSERT_TRUE(write_bundle_entry(test::writable(*a), fps[i], bundles[fps[i]]));
      }
    }
    // The transfer file has a key of its own, independent of both vaults. Deriving it once here
    // lets export_a be called repeatedly without another derivation; an import gets only the
    // password and derives the key again from the parameters in the text.
    file_kdf = test::cheap_kdf();
    file_key = derive_vault_key(file_kdf, kFilePassword).value();
  }
  // Runs also after a failed assertion, so a fixed clock doesn't carry over into the next test.
  void TearDown() override { util::clear_test_clock(); }

  // No selection means the whole vault, while a selection that is present but empty means no
  // records. A failed export is recorded with EXPECT, since ASSERT can't be used in a function
  // that returns a value, and the caller goes on with an empty text.
  std::string export_a(const std::optional<std::vector<std::string>>& selection = std::nullopt) {
    auto text = export_certvault(*a, selection, file_key, file_kdf);
    EXPECT_TRUE(text) << text.error().display();
    return text ? *text : std::string();
  }

  // The vault's certificates as (fingerprint -> entry JSON, bundle JSON or "").
  static std::map<std::string, std::pair<std::string, std::string>> contents(const OpenVault& v) {
    // Works on the opened content and not on the files, so two vaults with different keys compare
    // equal when they hold the same certificates.
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto entries = list_vault_entries(v);
    EXPECT_TRUE(entries) << entries.error().display();
    // After a failed listing, already recorded above, the loop runs over an empty list instead of
    // reading an error as a value.
    for (const auto& e : entries.value_or(std::vector<VaultEntry>{})) {
      std::string bundle;
      // A bundle that exists but can't be read makes value() throw and ends the test; it is not
      // mistaken for an entry without a bundle, which gives the empty string.
      if (vault_bundle_exists(v.dir, e.fingerprint)) bundle = pkcs12_bundle_json(read_bundle(v, e.fingerprint).value());
      out[e.fingerprint] = {vault_entry_json(e), bundle};
    }
    return out;
  }

  test::TempDir dir;
  std::unique_ptr<OpenVault> a, b;
  // In order of creation. Records of an export may come in another order, so an index here is no
  // index into the file.
  std::vector<std::string> fps;
  // Holds nothing for fps[1]. Looking that one up with operator[] would add an empty bundle to the
  // map.
  std::map<std::string, Pkcs12Bundle> bundles;
  Kdf file_kdf;
  VaultKey file_key;
};

// Turns a result into one line, so a single comparison covers both the outcome and its counts or
// message. The "ok " prefix keeps a report from being taken for an error text.
std::string error_text(const std::expected<ImportReport, VaultError>& r) {
  return r ? "ok " + import_report_json(*r) : r.error().display();
}

// ------------------------------------------------------------ text form

TEST(CertvaultText, IsTheIndentedFormAndReadsBack) {
  // The negative time shows that exported_at is signed, and the empty list must stay on one line
  // as [] instead of opening an indented block.
  File f{"velmoranquist-certvault", 1, Kdf{"argon2id", 65536, 3, 1, "c2FsdA=="}, "Q0hL", -5, {}};
  EXPECT_EQ(certvault_file_text(f),
            "{\n"
            "  \"format\": \"velmoranquist-certvault\",\n"
            "  \"version\": 1,\n"
            "  \"kdf\": {\n"
            "    \"algorithm\": \"argon2id\",\n"
            "    \"m_cost\": 65536,\n"
            "    \"t_cost\": 3,\n"
            "    \"p_cost\": 1,\n"
            "    \"salt\": \"c2FsdA==\"\n"
            "  },\n"
            "  \"check\": \"Q0hL\",\n"
            "  \"exported_at\": -5,\n"
            "  \"records\": []\n"
            "}");
  // The record of 'A's stands before the one of zeros, though it would sort after it. The text
  // sought below ends with a comma after the first record, so it is found only if the given order
  // is kept. It also requires a missing bundle to be written as null, not left out.
  f.records = {Record{std::string(64, 'A'), "TQ==", std::nullopt}, Record{std::string(64, '0'), "TQ==", "UA=="}};
  const std::string text = certvault_file_text(f);
  EXPECT_NE(text.find("    {\n      \"fingerprint\": \"" + std::string(64, 'A') +
                      "\",\n      \"meta\": \"TQ==\",\n      \"p12\": null\n    },\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  auto back = certvault_file_from_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, f);
}

TEST(CertvaultReader, AcceptsEveryAllowedForm) {
  // Mixes 63 lower-case digits with one capital, so a reader that changed the case would fail the
  // comparison at the end of the loop.
  const std::string fp = std::string(63, 'a') + "F";
  // The keys stand in reverse order and "x" is unknown: the nested object must be as tolerant as
  // the outer one. The same text is also placed inside an array form, so the two forms can be
  // mixed.
  const std::string kdf = R"({"salt":"c2FsdA==","p_cost":1,"t_cost":3,"m_cost":8,"algorithm":"argon2id","x":0})";
  struct Case {
    std::string text;
    std::optional<std::string> p12;
  } cases[] = {
      // keys in any order, unknown keys skipped, p12 absent
      {R"({"records":[{"meta":"TQ==","fingerprint":")" + fp +
           R"(","extra":[1]}],"exported_at":7,"check":"Qw==",)"
           R"("kdf":)" +
           kdf + R"(,"version":1,"format":"velmoranquist-certvault","other":null})",
       std::nullopt},
      // array forms, a record of two or of three values
      {R"(["velmoranquist-certvault",1,["argon2id",8,3,1,"c2FsdA=="],"Qw==",7,[[")" + fp + R"(","TQ==","UA=="]]])",
       "UA=="},
      {R"(["velmoranquist-certvault",1,)" + kdf + R"(,"Qw==",7,[[")" + fp +
           R"(","TQ=="]]]  )"
           "\n",
       std::nullopt},
      {R"({"format":"velmoranquist-certvault","version":1,"kdf":)" + kdf +
           R"(,"check":"Qw==","exported_at":7,)"
           R"("records":[{"fingerprint":")" +
           fp + R"(","meta":"TQ==","p12":null}]})",
       std::nullopt},
  };
  // Every case spells the same values, so one set of expectations serves all of them; only the
  // bundle differs, and both an absent and a null p12 read as no value.
  for (const auto& c : cases) {
    auto f = certvault_file_from_json(c.text);
    ASSERT_TRUE(f) << c.text << "\n" << f.error().display();
    EXPECT_EQ(f->version, 1u);
    EXPECT_EQ(f->exported_at, 7);
    EXPECT_EQ(f->kdf, (Kdf{"argon2id", 8, 3, 1, "c2FsdA=="}));
    ASSERT_EQ(f->records.size(), 1u);
    EXPECT_EQ(f->records[0].fingerprint, fp);  // kept as written; upper-cased where used
    EXPECT_EQ(f->records[0].p12, c.p12);
  }
}

TEST(CertvaultReader, RefusesWhatIsNoTransferFile) {
  const std::string fp = std::string(64, 'B');
  // Builds a document that is valid apart from the parts passed in, so each case built with it has
  // a single fault. The numbers sit just outside the types: 4294967296 is 2^32, one more than an
  // unsigned 32-bit version can hold, and 9223372036854775808 is 2^63, one more than a signed
  // 64-bit time can hold.
  auto doc = [&](std::string version, std::string exported_at, std::string records) {
    return R"({"format":"velmoranquist-certvault","version":)" + version +
           R"(,"kdf":{"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdA=="},"check":"Qw==",)" +
           R"("exported_at":)" + exported_at + R"(,"records":)" + records + "}";
  };
  // Two of the values passed here have the right length and must fail on their characters alone:
  // 60 letters and "/../" make 64, and 63 letters and the JSON escape for a zero character also
  // make 64 once decoded.
  auto rec = [](std::string f) { return R"([{"fingerprint":")" + f + R"(","meta":"TQ==","p12":null}])"; };
  struct Case {
    std::string text;
    std::string message;  // start of the reader's message
  } cases[] = {
      {"no es json", ""},
      {doc("1", "0", "[]") + " x", "trailing"},
      {R"({"format":"velmoranquist-certvault","version":1,"version":1,"kdf":{},"check":"","exported_at":0,"records":[]})",
       "duplicate field `version`"},
      {R"({"version":1,"kdf":{"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdA=="},"check":"Qw==","exported_at":0,"records":[]})",
       "missing field `format`"},
      {R"({"format":"velmoranquist-certvault","version":1,"kdf":{"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1},"check":"Qw==","exported_at":0,"records":[]})",
       "missing field `salt`"},
      {doc("1", "0", R"([{"fingerprint":")" + fp + R"(","p12":null}])"), "missing field `meta`"},
      {doc("4294967296", "0", "[]"), "invalid value"},
      {doc("-1", "0", "[]"), "invalid value"},
      {doc("1.0", "0", "[]"), "invalid type"},
      {doc("1", "9223372036854775808", "[]"), "invalid value"},
      {doc("1", "0", "{}"), "invalid type"},
      {doc("1", "0", "[5]"), "invalid type: integer, expected struct Record"},
      {doc("1", "0", R"([{"fingerprint":")" + fp + R"(","meta":"TQ==","p12":5}])"), "invalid type"},
      {R"("velmoranquist-certvault")", "invalid type: string, expected struct File"},
      {R"({"format":"velmoranquist-certvault","version":1,"kdf":"argon2id","check":"","exported_at":0,"records":[]})",
       "invalid type: string, expected struct Kdf"},
      {R"(["velmoranquist-certvault",1])", "invalid length 2, expected struct File"},
      // fingerprints become file names: only a digest of 64 hexadecimal digits
      {doc("1", "0", rec("../../x")), "invalid value: fingerprint"},
      {doc("1", "0", rec(std::string(63, 'A'))), "invalid value: fingerprint"},
      {doc("1", "0", rec(std::string(65, 'A'))), "invalid value: fingerprint"},
      {doc("1", "0", rec(std::string(63, 'A') + "G")), "invalid value: fingerprint"},
      {doc("1", "0", rec(std::string(60, 'A') + "/../")), "invalid value: fingerprint"},
      {doc("1", "0", rec("")), "invalid value: fingerprint"},
      {doc("1", "0", rec(std::string(63, 'A') + "\\u0000")), "invalid value: fingerprint"},
  };
  for (const auto& c : cases) {
    auto f = certvault_file_from_json(c.text);
    ASSERT_FALSE(f) << c.text;
    // Only the start is compared, since a position in the text may follow the message. The empty
    // start of the first case accepts any message: there it matters only that the text is refused.
    EXPECT_TRUE(f.error().message.starts_with(c.message)) << c.text << "\n" << f.error().message;
  }
}

TEST(CertvaultHelpers, UpperCaseAndFormatErrors) {
  // Only ASCII letters change. The accented letter keeps its bytes, so upper-casing can't break a
  // UTF-8 sequence.
  EXPECT_EQ(fingerprint_upper("ab09fZ/é.x"), "AB09FZ/é.X");
  EXPECT_TRUE(fingerprint_is_sha256_hex(fingerprint_upper(std::string(32, 'a') + std::string(32, '9'))));
  EXPECT_FALSE(fingerprint_is_sha256_hex(std::string(64, 'a')));  // only after upper-casing
  // An error without line and column is shown without the "at line" part; the next check gives 2
  // and 7 and gets it.
  EXPECT_EQ(vault_format_error_from_json(json::JsonError{"missing field `meta`", {}, {}}).display(),
            "formato de bóveda no reconocido: missing field `meta`");
  EXPECT_EQ(vault_format_error_from_json(json::JsonError{"trailing characters", 2, 7}).display(),
            "formato de bóveda no reconocido: trailing characters at line 2 column 7");
  // The last count is 2^64 - 1, which would come out as -1 if it were written as a signed number.
  // With nothing left out the text has no left_out key at all, which the exact comparisons with
  // error_text rely on.
  EXPECT_EQ(import_report_json(ImportReport{3, 0, 18446744073709551615ull}),
            R"({"added":3,"updated":0,"skipped":18446744073709551615})");
}

// ------------------------------------------------------------ export and import

TEST_F(TransferTest, WholeVaultRoundTrips) {
  // The clock is fixed before the export because exported_at is compared with this exact second
  // further down.
  util::set_test_clock_seconds(1800000000);
  const std::string text = export_a();
  auto file = certvault_file_from_json(text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->format, "velmoranquist-certvault");
  EXPECT_EQ(file->version, 1u);
  EXPECT_EQ(file->kdf, file_kdf);
  EXPECT_EQ(file->exported_at, 1800000000);
  ASSERT_EQ(file->records.size(), 3u);
  for (const auto& r : file->records) EXPECT_EQ(r.p12.has_value(), r.fingerprint != fps[1]);

  // The import is given only the text and the password. The key has to come from the kdf inside
  // the text, so this also checks that the parameters written there are the ones file_key was
  // derived with.
  auto report = certvault_import_bytes(*b, text, kFilePassword);
  EXPECT_EQ(error_text(report), R"(ok {"added":3,"updated":0,"skipped":0})");
  EXPECT_EQ(contents(*b), contents(*a));
  EXPECT_FALSE(vault_bundle_exists(b->dir, fps[1]));
  // Adding writes no history version.
  EXPECT_FALSE(fs::exists(history_dir(b->dir)));
}

TEST_F(TransferTest, SelectionIgnoresCaseAndAnEmptyListExportsNothing) {
  // A fingerprint in lower case has to select the entry stored in upper case, and the record must
  // still carry the stored spelling.
  std::string lower = fps[2];
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A name the vault doesn't hold is passed over without an error; the export contains just the
  // one that matches.
  const std::string text = export_a(std::vector<std::string>{lower, "no-such-certificate"});
  auto file = certvault_file_from_json(text);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->records.size(), 1u);
  EXPECT_EQ(file->records[0].fingerprint, fps[2]);
  EXPECT_EQ(error_text(certvault_import_bytes(*b, text, kFilePassword)), R"(ok {"added":1,"updated":0,"skipped":0})");
  EXPECT_EQ(contents(*b).size(), 1u);
  EXPECT_EQ(contents(*b)[fps[2]], contents(*a)[fps[2]]);

  // An empty list must not be treated like a missing selection, which would give three records.
  // The resulting file is still complete and imports with all counts at zero.
  const std::string none = export_a(std::vector<std::string>{});
  EXPECT_NE(none.find("\n  \"records\": []\n}"), std::string::npos) << none;
  EXPECT_EQ(error_text(certvault_import_bytes(*b, none, kFilePassword)), R"(ok {"added":0,"updated":0,"skipped":0})");
}

TEST_F(TransferTest, TheCountIsOfTheRecordsInTheText) {
  // An entry whose name is no certificate digest is left out of the text; the
  // count follows the text, not the vault's listing.
  ASSERT_TRUE(write_meta_entry(test::writable(*a), make_entry("ABC", 1)));
  // The second selection names one certificate twice and also the entry that can't be exported.
  // The loop checks only that the count agrees with the text; the fixed number for the whole vault
  // follows after it: four entries listed, three records written.
  for (const auto& selection : std::vector<std::optional<std::vector<std::string>>>{
           std::nullopt, std::vector<std::string>{fps[1], "abc", fps[1]}, std::vector<std::string>{}}) {
    auto exported = export_certvault_counted(*a, selection, file_key, file_kdf);
    ASSERT_TRUE(exported) << exported.error().display();
    auto file = certvault_file_from_json(exported->text);
    ASSERT_TRUE(file);
    EXPECT_EQ(exported->records, file->records.size());
  }
  EXPECT_EQ(export_certvault_counted(*a, std::nullopt, file_key, file_kdf)->records, fps.size());
}

TEST_F(TransferTest, MergeCountsAddedUpdatedAndSkipped) {
  // The records carry the times 100, 101 and 102, against 99, 101 and 500 in b. 99 is older than
  // 100 and is replaced, 101 equals 101 and stays, and 500 is newer than 102 and stays.
  const std::string text = export_a();
  // b holds: fps[0] older (updated), fps[1] equal (skipped), fps[2] newer
  // (skipped), and lacks the bundle of fps[2] (written back although skipped).
  ASSERT_TRUE(write_meta_entry(test::writable(*b), make_entry(fps[0], 99, "antiguo")));
  ASSERT_TRUE(write_meta_entry(test::writable(*b), make_entry(fps[1], 101, "igual")));
  ASSERT_TRUE(write_meta_entry(test::writable(*b), make_entry(fps[2], 500, "más nuevo")));
  // Differs from the bundle in the file, so the check below can tell that an update replaces the
  // key along with the entry.
  const Pkcs12Bundle own = make_bundle();
  ASSERT_TRUE(write_bundle_entry(test::writable(*b), fps[0], own));

  // The bundle restored for fps[2] isn't counted: its entry was left as it was, so the record
  // remains among the skipped ones.
  EXPECT_EQ(error_text(certvault_import_bytes(*b, text, kFilePassword)), R"(ok {"added":0,"updated":1,"skipped":2})");
  auto after = contents(*b);
  EXPECT_EQ(after[fps[0]], contents(*a)[fps[0]]);  // entry and bundle replaced
  // The aliases "igual" and "más nuevo" appear only in b's versions, so finding them shows that
  // neither entry was overwritten.
  EXPECT_EQ(after[fps[1]].first, vault_entry_json(make_entry(fps[1], 101, "igual")));
  EXPECT_EQ(after[fps[2]].first, vault_entry_json(make_entry(fps[2], 500, "más nuevo")));
  EXPECT_EQ(after[fps[2]].second, pkcs12_bundle_json(bundles[fps[2]]));
  // The replaced files went to the history first.
  EXPECT_EQ(std::distance(fs::directory_iterator(history_dir(b->dir)), fs::directory_iterator()), 2);

  // Into the vault it came from: everything skipped, a lost bundle restored.
  ASSERT_EQ(::remove(entry_path(a->dir, fps[0], "p12").c_str()), 0);
  const auto before = contents(*a);
  // The times are equal for all three, so all count as skipped, although the removed bundle of
  // fps[0] is written back.
  EXPECT_EQ(error_text(certvault_import_bytes(*a, text, kFilePassword)), R"(ok {"added":0,"updated":0,"skipped":3})");
  EXPECT_EQ(contents(*a)[fps[0]].second, pkcs12_bundle_json(bundles[fps[0]]));
  EXPECT_EQ(contents(*a)[fps[2]], before.at(fps[2]));
}

// Another member put a certificate's PKCS#12 under a second entry: the
// export carries it as it is; the import leaves that record out, names it,
// and takes every other one.
TEST_F(TransferTest, ARecordWithAnotherCertificatesBundleIsLeftOutAndTheRestGoIn) {
  const auto& made = test::certificate();
  const std::string own = fingerprint_upper(made.info.fingerprint);
  // This one is a real PKCS#12 that opens with its password, so the import can compare the
  // certificate inside with the record's fingerprint. Under its own fingerprint it must pass,
  // under fps[0] it must not.
  const Pkcs12Bundle real{util::base64_encode(made.p12), made.password};
  ASSERT_TRUE(write_meta_entry(test::writable(*a), make_entry(own, 7)));
  ASSERT_TRUE(write_bundle_entry(test::writable(*a), own, real));
  ASSERT_TRUE(write_bundle_entry(test::writable(*a), fps[0], real));
  const std::string text = export_a();

  auto report = certvault_import_bytes(*b, text, kFilePassword);
  ASSERT_TRUE(report) << report.error().display();
  const std::string holder = test::sello_snapshot(1925000000).holder;
  // The holder comes from the snapshot, so the person importing sees whose certificate is missing
  // and not only a fingerprint.
  EXPECT_EQ(report->left_out,
            (std::vector<ImportLeftOut>{{fps[0], holder, "la clave no corresponde a este certificado"}}));
  // The source has four entries, the three of SetUp and the real one. Three go in, and the one
  // left out is counted nowhere else, not even as skipped.
  EXPECT_EQ(std::tuple(report->added, report->updated, report->skipped), std::tuple(3u, 0u, 0u));
  auto json = json::parse_strict(import_report_json(*report)).value();
  EXPECT_EQ(
      json.dump(),
      json::Json(
          {{"added", 3},
           {"updated", 0},
           {"skipped", 0},
           {"left_out",
            {{{"fingerprint", fps[0]}, {"holder", holder}, {"reason", "la clave no corresponde a este certificado"}}}}})
          .dump());
  auto taken = contents(*b);
  EXPECT_EQ(taken.count(fps[0]), 0u);
  // Neither half of the refused record may reach the vault; a bundle on its own would not show up
  // in the listing, so its file is looked for directly.
  EXPECT_FALSE(fs::exists(entry_path(b->dir, fps[0], "p12")));
  auto theirs = contents(*a);
  theirs.erase(fps[0]);
  EXPECT_EQ(taken, theirs);
}

// A PKCS#12 file made by the openssl tool with a million iterations for
// its MAC, its certificates and its key (-iter; 3,000,000 in all, under the
// bound of one file).
struct HeavyPkcs12 {
  Pkcs12Bundle bundle;
  std::string fingerprint;
};
const HeavyPkcs12& heavy_pkcs12() {
  // Built at the first call and kept for the rest of the process, since creating a file with a
  // million iterations for each part takes time.
  static const HeavyPkcs12 made = [] {
    test::CertMaker m;
    m.key("k", test::KeyKind::EcP256)
        .cert({.name = "c", .subject = "/C=ES/serialNumber=IDCES-12345678Z/CN=COSTOSO - 12345678Z", .key = "k"})
        .pkcs12({.name = "b", .cert = "c", .key = "k", .password = "clave", .iter = 1000000});
    const fs::path dir = m.made("heavy-pkcs12");
    const std::string p12 = test::read_file(dir / "b.p12");
    return HeavyPkcs12{{util::base64_encode(util::as_bytes(p12)), "clave"},
                       x509::cert_fingerprint(test::der_of_pem_file(dir / "c.pem"))};
  }();
  return made;
}

// The key derivations of one import are bounded as a whole: four records of
// such files ask for more than one file's bound and the records' own share,
// and the file is refused before anything is derived or written; one of
// them among ordinary records goes in.
TEST_F(TransferTest, AnImportsKeyDerivationsAreBoundedAsAWhole) {
  const auto& heavy = heavy_pkcs12();
  // The cost is read from what the file declares, without deriving anything. Three parts of
  // 1,000,000 make 3,000,000; when the MAC may need a second try its million counts twice, giving
  // 4,000,000. Bytes that are no PKCS#12 declare nothing and count as zero.
  const auto p12 = util::base64_decode(heavy.bundle.p12_base64).value();
  EXPECT_EQ(store::pkcs12_declared_iterations(p12, false), 3000000u);
  EXPECT_EQ(store::pkcs12_declared_iterations(p12, true), 4000000u);  // the MAC tried twice
  EXPECT_EQ(store::pkcs12_declared_iterations(util::as_bytes(std::string_view("no")), false), 0u);
  EXPECT_EQ(import_iteration_bound(4), 10040000u);

  std::vector<std::string> costly;
  for (int i = 0; i < 4; ++i) {
    // Only the first record stands under the certificate its bundle really holds, so it can go in
    // alone later. The other three would be left out one by one if they were opened; the error for
    // the whole file shows that the sum is checked before that.
    costly.push_back(i == 0 ? fingerprint_upper(heavy.fingerprint) : random_fp());
    ASSERT_TRUE(write_meta_entry(test::writable(*a), make_entry(costly.back(), 300)));
    ASSERT_TRUE(write_bundle_entry(test::writable(*a), costly.back(), heavy.bundle));
  }
  const auto before = tree(b->dir);
  // Even at the lower count, four such files ask for 4 x 3,000,000 = 12,000,000 iterations, above
  // the 10,040,000 allowed for four records.
  EXPECT_EQ(error_text(certvault_import_bytes(*b, export_a(costly), kFilePassword)),
            "formato de bóveda no reconocido: " + std::string(kImportTooCostlyText));
  EXPECT_EQ(tree(b->dir), before);

  // Through the command's road, the text alone.
  VaultState state;
  // The state gets its own copy of the open vault, so a and b remain usable by the helpers.
  // Pointing it at b afterwards acts like closing one vault and opening another.
  state.open = std::make_shared<OpenVault>(*a);
  const fs::path file = dir / "costoso.certvault";
  // The bound applies to imports: exporting the same four records succeeds.
  ASSERT_TRUE(certvault_export_to_file(state, file, costly, "ñandúñáé"));
  state.open = std::make_shared<OpenVault>(*b);
  EXPECT_EQ(certvault_import_from_file(state, file, "ñandúñáé").error(), kImportTooCostlyText);
  EXPECT_EQ(tree(b->dir), before);

  // One of them beside ordinary records is within the bound.
  EXPECT_EQ(error_text(certvault_import_bytes(*b, export_a(std::vector{costly[0], fps[0], fps[2]}), kFilePassword)),
            R"(ok {"added":3,"updated":0,"skipped":0})");
}

// A record the vault holds already (as new or newer, with its bundle) is
// skipped without its PKCS#12 being opened: not even a bundle of another
// certificate under it is looked at, let alone named.
TEST_F(TransferTest, ARecordTheVaultHoldsIsSkippedWithoutOpeningItsBundle) {
  const auto& made = test::certificate();
  const Pkcs12Bundle real{util::base64_encode(made.p12), made.password};
  ASSERT_TRUE(write_bundle_entry(test::writable(*a), fps[0], real));
  const std::string text = export_a();
  const auto before = tree(a->dir);
  // The comparison is with the full report text. A record left out would add a left_out key, so
  // this also shows that the foreign bundle was not named.
  EXPECT_EQ(error_text(certvault_import_bytes(*a, text, kFilePassword)), R"(ok {"added":0,"updated":0,"skipped":3})");
  EXPECT_EQ(tree(a->dir), before);
  // Into a vault that lacks it, the same record is opened, left out and named.
  auto report = certvault_import_bytes(*b, text, kFilePassword);
  ASSERT_TRUE(report) << report.error().display();
  ASSERT_EQ(report->left_out.size(), 1u);
  EXPECT_EQ(report->left_out[0].fingerprint, fps[0]);
  EXPECT_EQ(report->added, 2u);
}

TEST_F(TransferTest, TwoExportsDifferYetImportAlike) {
  const std::string one = export_a();
  const std::string two = export_a();
  EXPECT_NE(one, two);
  // A third vault lets both files start from an empty one; a second import into b would only skip
  // what the first had added.
  auto c = test::write_test_vault(dir / "c", "organización C");
  EXPECT_EQ(error_text(certvault_import_bytes(*b, one, kFilePassword)), R"(ok {"added":3,"updated":0,"skipped":0})");
  EXPECT_EQ(error_text(certvault_import_bytes(c, two, kFilePassword)), R"(ok {"added":3,"updated":0,"skipped":0})");
  EXPECT_EQ(contents(*b), contents(c));
}

TEST_F(TransferTest, RefusedFilesWriteNothing) {
  const std::string text = export_a();
  // Replaces one or two top-level keys of a good export, each time on a fresh copy. The value is
  // JSON text, so a string has to bring its own quotation marks.
  auto with = [&](const std::string& key, const std::string& value, const std::string& key2 = "",
                  const std::string& value2 = "") {
    json::Json doc = json::parse_strict(text).value();
    doc[key] = json::parse_strict(value).value();
    if (!key2.empty()) doc[key2] = json::parse_strict(value2).value();
    return json::write_pretty(doc);
  };
  // A valid record first and the crafted one after it: the whole file is refused.
  json::Json crafted_doc = json::parse_strict(text).value();
  // The metadata is copied from a good record, so the fingerprint is the fault that gets the file
  // refused. A reader that accepted it would build a path leading out of the certs folder.
  crafted_doc["records"].push_back(
      {{"fingerprint", "../../x"}, {"meta", crafted_doc["records"][0]["meta"]}, {"p12", nullptr}});
  const std::string crafted = json::write_pretty(crafted_doc);
  // An unreadable text gets one general message here, not the detailed one of the reader tested
  // above. A check value that isn't base64 is a fault of the format, while a valid one that
  // doesn't match counts as a wrong password, as the empty one does.
  struct Case {
    std::string text;
    std::string password;
    std::string error;
  } cases[] = {
      {text, "otra clave", "la contraseña de la organización no es correcta"},
      {text, "", "la contraseña de la organización no es correcta"},
      {"{}", kFilePassword, "formato de bóveda no reconocido: no es un fichero .certvault"},
      {"", kFilePassword, "formato de bóveda no reconocido: no es un fichero .certvault"},
      {crafted, kFilePassword, "formato de bóveda no reconocido: no es un fichero .certvault"},
      {with("version", "2"), kFilePassword, "formato de bóveda no reconocido: velmoranquist-certvault v2"},
      {with("format", R"("Velmoranquist-certvault")"), kFilePassword,
       "formato de bóveda no reconocido: Velmoranquist-certvault v1"},
      // a name of the file's own, however long, comes back as its beginning
      {with("format", "\"" + std::string(1 << 20, 'f') + "\""), kFilePassword,
       "formato de bóveda no reconocido: " + std::string(80, 'f') + "\u2026 v1"},
      {with("kdf", R"({"algorithm":")" + std::string(1 << 20, 'k') +
                       R"(","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdA=="})"),
       kFilePassword, "formato de bóveda no reconocido: kdf distinto de argon2id"},
      // refused before any key is derived: these costs would take gigabytes
      {with("version", "2", "kdf",
            R"({"algorithm":"argon2id","m_cost":4294967295,"t_cost":4294967295,"p_cost":1,"salt":"c2FsdHNhbHQ="})"),
       "x", "formato de bóveda no reconocido: velmoranquist-certvault v2"},
      {with("check", R"("no*base64")"), kFilePassword, "formato de bóveda no reconocido: check"},
      {with("check", R"("")"), kFilePassword, "la contraseña de la organización no es correcta"},
      {with("kdf", R"({"algorithm":"argon2i","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdHNhbHQ="})"), kFilePassword,
       "formato de bóveda no reconocido: kdf distinto de argon2id"},
      {with("kdf", R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt":"c2FsdA"})"), kFilePassword,
       "formato de bóveda no reconocido: salt"},
  };
  // Covers the whole scratch folder and not just b, so a file written outside the vault through a
  // crafted name would be noticed too.
  const auto before = tree(dir.path());
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(certvault_import_bytes(*b, c.text, c.password)), c.error) << c.text;
  }
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(dir / "X"));
}

TEST_F(TransferTest, KeyDerivationCostsOfTheFileAreBounded) {
  const std::string text = export_a();
  const std::string salt = R"(,"salt":"c2FsdHNhbHQ="})";
  // m_cost is counted in KiB: 1048577 is 1 KiB above 1 GiB, and 262144 with 12 passes fills 256
  // MiB twelve times, 3 GiB of work. With 65 lanes the memory of 4096 is well above the 8 KiB per
  // lane Argon2 needs, so the lanes are the fault there. The two zeros lie below Argon2's minimum
  // of one pass and one lane.
  for (std::string kdf : {R"({"algorithm":"argon2id","m_cost":4294967295,"t_cost":1,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":1048577,"t_cost":1,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":1048576,"t_cost":64,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":262144,"t_cost":12,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":8,"t_cost":4294967295,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":4096,"t_cost":1,"p_cost":65)",
                          R"({"algorithm":"argon2id","m_cost":8,"t_cost":0,"p_cost":1)",
                          R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":0)"}) {
    json::Json doc = json::parse_strict(text).value();
    doc["kdf"] = json::parse_strict(kdf + salt).value();
    auto r = certvault_import_bytes(*b, json::write_pretty(doc), kFilePassword);
    ASSERT_FALSE(r) << kdf;
    // The password given is the right one and the check value is left from the real export. A
    // refusal as unknown format, with a detail about the parameters, shows that the costs stopped
    // the import and not a failed password check.
    EXPECT_EQ(r.error().kind, VaultError::Kind::UnknownFormat) << kdf;
    EXPECT_TRUE(r.error().detail.starts_with("parámetros argon2: ")) << r.error().detail;
  }
  EXPECT_TRUE(contents(*b).empty());
}

TEST_F(TransferTest, ADamagedRecordRefusesTheFileWithNothingWritten) {
  const std::string text = export_a();
  const json::Json doc = json::parse_strict(text).value();
  // Both are read from the file in its own order, as the messages below must name the record that
  // is damaged. That is the second one, so a good record comes first, and none of it may have been
  // written when the error appears.
  const std::string fp1 = doc["records"][1]["fingerprint"];
  const std::string fp0 = doc["records"][0]["fingerprint"];
  // A p12 envelope of another record than the damaged one.
  const json::Json other_p12 = doc["records"][0]["p12"].is_null() ? doc["records"][2]["p12"] : doc["records"][0]["p12"];
  auto damaged = [&](const std::string& key, json::Json value) {
    json::Json d = doc;
    d["records"][1][key] = std::move(value);
    return json::write_pretty(d);
  };
  // The python writer seals a meta whose content is no VaultEntry.
  const fs::path bad_entry = dir / "bad-entry.certvault";
  // The first record is valid and the second is sealed correctly around a content that isn't an
  // entry. This can't be made by changing the text of an export, since a changed envelope would
  // fail to open before its content was looked at.
  json::Json spec = {
      {"password", kFilePassword},
      {"kdf", kdf_json(file_kdf)},
      {"records",
       json::Json::array(
           {{{"entry", json::parse_strict(vault_entry_json(make_entry(fp0, 1))).value()}, {"bundle", nullptr}},
            {{"entry", {{"fingerprint", fp1}, {"snapshot", nullptr}, {"meta", nullptr}}}, {"bundle", nullptr}}})}};
  auto w = test::run_certvault_tool("write", bad_entry, json::write_compact(spec));
  ASSERT_EQ(w.exit_code, 0) << w.err;

  // Text that isn't base64 is reported under the name without ".enc". An intact envelope moved
  // over from another record is reported with it: it decodes, but can't be opened in that place,
  // so envelopes can't be swapped between records.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {damaged("meta", "no base64"), "el fichero " + fp1 + ".meta está dañado o ha sido manipulado"},
      {damaged("meta", doc["records"][0]["meta"]), "el fichero " + fp1 + ".meta.enc está dañado o ha sido manipulado"},
      {damaged("p12", "@@@@"), "el fichero " + fp1 + ".p12 está dañado o ha sido manipulado"},
      {damaged("p12", other_p12), "el fichero " + fp1 + ".p12.enc está dañado o ha sido manipulado"},
      {test::read_file(bad_entry), "formato de bóveda no reconocido: invalid type: null, expected struct CertSnapshot"},
  };
  for (const auto& c : cases) {
    // Each case gets a new vault, so an entry written by one case can't be blamed on the next.
    auto v = test::write_test_vault(dir / ("v" + util::random_hex(4)), "org");
    auto r = certvault_import_bytes(v, c.text, kFilePassword);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    EXPECT_TRUE(contents(v).empty()) << c.error;
  }
}

// The import flushes the certs folder once, at its end. A process killed in
// the middle of it leaves every entry file whole: each certificate the vault
// lists reads back as imported, with its bundle when that file is there.
TEST_F(TransferTest, AnImportCutShortLeavesEveryEntryWhole) {
  // With the three of SetUp this makes 203 certificates and, as one has no bundle, 405 files. That
  // leaves the import plenty to write after the parent has seen the first 42.
  for (int i = 0; i < 200; ++i) {
    const std::string fp = random_fp();
    ASSERT_TRUE(write_meta_entry(test::writable(*a), make_entry(fp, 1000 + i)));
    ASSERT_TRUE(write_bundle_entry(test::writable(*a), fp, make_bundle()));
  }
  const std::string text = export_a();
  const auto source = contents(*a);
  const fs::path certs = b->dir / std::string(kCertsDirName);
  const pid_t pid = fork();
  if (pid == 0) {
    auto r = certvault_import_bytes(*b, text, kFilePassword);
    // _exit skips destructors and exit handlers. A normal return would let the child remove the
    // scratch folder the parent is still using and carry on with the remaining tests.
    _exit(r ? 0 : 1);
  }
  auto files = [&] { return std::distance(fs::directory_iterator(certs), fs::directory_iterator()); };
  // Each certificate is two files, its bundle first: 42 files hold at least 20 entries.
  while (files() < 42) usleep(500);
  // SIGKILL can't be caught, so the child gets no chance to finish a file or tidy up.
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure the child is gone before the vault is read, so nothing changes under the
  // checks.
  waitpid(pid, &status, 0);

  const auto got = contents(*b);
  EXPECT_GE(got.size(), 20u);
  for (const auto& [fp, written] : got) {
    // Checked first because at() would throw on an unknown fingerprint and hide which one it was.
    ASSERT_TRUE(source.count(fp)) << fp;
    EXPECT_EQ(written.first, source.at(fp).first) << fp;
    // Every entry the import wrote has its bundle: the cut never falls between an entry and its key.
    EXPECT_EQ(written.second, source.at(fp).second) << fp;
  }
  // A second import, not cut short, completes the vault.
  auto again = certvault_import_bytes(*b, text, kFilePassword);
  ASSERT_TRUE(again) << again.error().display();
  // Entries that made it in before the cut may be skipped this time, so the whole content is
  // compared and not the counts.
  EXPECT_EQ(contents(*b), source);
}

TEST_F(TransferTest, AnExportLeavesOutWhatCannotBeReadAndNamesIt) {
  // A bundle file that is no envelope of this vault: its certificate is left out whole.
  test::write_file(entry_path(a->dir, fps[2], "p12"), std::string(40, 'x'));
  auto r = export_certvault_counted(*a, std::nullopt, file_key, file_kdf);
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> held;
  const File file = certvault_file_from_json(r->text).value();
  for (const auto& record : file.records) held.push_back(record.fingerprint);
  // Both lists are sorted before they are compared, since random fingerprints don't come out of
  // the export in the order they were made.
  std::vector<std::string> readable{fps[0], fps[1]};
  std::ranges::sort(held);
  std::ranges::sort(readable);
  EXPECT_EQ(held, readable);
  EXPECT_EQ(r->records, 2u);
  ASSERT_EQ(r->left_out.size(), 1u);
  EXPECT_EQ(r->left_out[0].text(), "el fichero " + fps[2] + ".p12.enc está dañado o ha sido manipulado");
  // A damaged metadata entry: left out and named too, also when not chosen by
  // an empty choice; as it was read whole before, only once it has stayed so
  // longer than a file still arriving would.
  test::write_file(entry_path(a->dir, fps[0], "meta"), "VQV1");
  // The damaged entry was written a moment ago, so it may still be arriving: the export succeeds
  // without it and doesn't name it yet.
  r = export_certvault_counted(*a, std::vector<std::string>{fps[0]}, file_key, file_kdf);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->records, 0u);
  EXPECT_TRUE(r->left_out.empty());
  // Setting the file's time back to twice the waiting period lets the same damage count as
  // lasting, without the test having to sleep.
  fs::last_write_time(entry_path(a->dir, fps[0], "meta"),
                      fs::file_time_type::clock::now() - std::chrono::seconds(2 * kArrivingSeconds));
  r = export_certvault_counted(*a, std::vector<std::string>{fps[0]}, file_key, file_kdf);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->records, 0u);
  ASSERT_EQ(r->left_out.size(), 1u);
  EXPECT_EQ(r->left_out[0].text(), "el fichero " + fps[0] + ".meta.enc está dañado o ha sido manipulado");
  // With an empty choice nothing was asked for, so the damaged entry is not reported either.
  r = export_certvault_counted(*a, std::vector<std::string>{}, file_key, file_kdf);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->left_out.empty());
  // An entry whose name cannot be a certificate's is left out.
  fs::remove(entry_path(a->dir, fps[0], "meta"));
  // Without its damaged bundle fps[2] is a plain entry again and can be exported. The bundle of
  // fps[0] stays behind without an entry and adds no record. That leaves fps[1] and fps[2] beside
  // the odd name, hence two records at the end.
  fs::remove(entry_path(a->dir, fps[2], "p12"));
  VaultEntry odd = make_entry("ZZ", 1);
  ASSERT_TRUE(write_meta_entry(test::writable(*a), odd));
  auto text = export_certvault(*a, std::nullopt, file_key, file_kdf);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(certvault_file_from_json(*text).value().records.size(), 2u);
}

// ------------------------------------------------------------ the commands' operations

TEST_F(TransferTest, ExportAndImportThroughFiles) {
  VaultState state;
  const fs::path out = dir / "salida" / "copia.certvault";
  fs::create_directories(out.parent_path());
  // The password rule comes first, also with no vault open; counted in characters.
  EXPECT_EQ(certvault_export_to_file(state, out, std::nullopt, "ñandúñá").error(),
            "la contraseña del fichero debe tener al menos 8 caracteres");
  // One letter more than the password refused above. That one has 7 characters but 11 bytes in
  // UTF-8, so a rule counting bytes would have let it through; with 8 characters the rule is met
  // and the closed vault is the next obstacle.
  EXPECT_EQ(certvault_export_to_file(state, out, std::nullopt, "ñandúñáé").error(), "la bóveda no está abierta");
  // An import has no minimum length for the password: even one character gets as far as the check
  // for an open vault.
  EXPECT_EQ(certvault_import_from_file(state, out, "x").error(), "la bóveda no está abierta");
  EXPECT_FALSE(fs::exists(out));

  state.open = std::make_shared<OpenVault>(*a);
  EXPECT_EQ(certvault_export_to_file(state, dir / "no" / "such" / "f.certvault", std::nullopt, "ñandúñáé").error(),
            "no se ha podido escribir el fichero: No such file or directory");
  test::write_file(out, "an older file the export replaces");
  // fps[1] has no bundle and still counts as a record.
  auto count = certvault_export_to_file(state, out, std::vector<std::string>{fps[0], fps[1]}, "ñandúñáé");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 2u);
  // The replaced file is the only one left in the folder, so the export leaves no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  auto file = certvault_file_from_json(test::read_file(out)).value();
  // A file made this way gets its own parameters: 64 MiB of memory, three passes, one lane and a
  // salt of 16 bytes, not the ones the fixture uses for export_a.
  EXPECT_EQ(file.kdf.m_cost, 65536u);
  EXPECT_EQ(file.kdf.t_cost, 3u);
  EXPECT_EQ(file.kdf.p_cost, 1u);
  EXPECT_EQ(util::base64_decode(file.kdf.salt).value().size(), 16u);

  state.open = std::make_shared<OpenVault>(*b);
  EXPECT_EQ(certvault_import_from_file(state, dir / "missing.certvault", "ñandúñáé").error(),
            "no se ha podido leer el fichero: No such file or directory");
  auto report = certvault_import_from_file(state, out, "ñandúñáé");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (ImportReport{2, 0, 0}));
  EXPECT_EQ(contents(*b)[fps[0]], contents(*a)[fps[0]]);
}

// The file the user chose is named as theirs, never blamed on the vault
// folder, whatever stands at its name; nothing is written in its place.
TEST_F(TransferTest, WhatStandsAtTheChosenNameIsTheUsersFileNotTheVault) {
  VaultState state;
  state.open = std::make_shared<OpenVault>(*a);
  // Opening a named pipe for reading normally blocks until someone opens it for writing. The
  // import has to turn it down without waiting, or this test would hang.
  const fs::path fifo = dir / "tubería.certvault";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir / "carpeta.certvault";
  fs::create_directories(folder);
  const fs::path zero = dir / "cero.certvault";
  // The link leads to a device that never ends, so reading until the end of the file would not
  // stop. The import has to judge what the link points to and not the link itself.
  fs::create_symlink("/dev/zero", zero);
  struct Case {
    fs::path path;
    std::string expected;
  };
  const Case imports[] = {
      {fifo, "no se ha podido leer el fichero: Invalid argument"},
      {folder, "no se ha podido leer el fichero: Is a directory"},
      {zero, "no se ha podido leer el fichero: Invalid argument"},
  };
  for (const auto& c : imports) {
    EXPECT_EQ(certvault_import_from_file(state, c.path, "ñandúñáé").error(), c.expected) << c.path;
  }
  const Case exports[] = {
      {folder, "no se ha podido escribir el fichero: Is a directory"},
      {dir / "no-existe" / "f.certvault", "no se ha podido escribir el fichero: No such file or directory"},
  };
  for (const auto& c : exports) {
    EXPECT_EQ(certvault_export_to_file(state, c.path, std::nullopt, "ñandúñáé").error(), c.expected) << c.path;
  }
  // The folder must still be there and empty: a failed export may neither replace it nor leave a
  // partial file inside, and it doesn't create missing parent folders.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(dir / "no-existe"));
}

// ------------------------------------------------------------ the independent reader and writer

TEST_F(TransferTest, TheIndependentReaderReadsOurExport) {
  const fs::path file = dir / "para-python.certvault";
  test::write_file(file, export_a());
  auto r = test::run_certvault_tool("read", file, kFilePassword);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = json::parse_strict(r.out).value();
  ASSERT_EQ(report["records"].size(), 3u);
  const auto ours = contents(*a);
  for (const auto& rec : report["records"]) {
    const std::string fp = rec["fingerprint"];
    ASSERT_TRUE(ours.count(fp));
    // Compared as text, so the other reader must find the same values in the same key order as our
    // own form of the entry.
    EXPECT_EQ(json::write_compact(rec["entry"]), ours.at(fp).first);
    // A null bundle in the report corresponds to the empty string that contents gives for a
    // certificate without one.
    EXPECT_EQ(rec["bundle"].is_null() ? "" : json::write_compact(rec["bundle"]), ours.at(fp).second);
  }
  // A wrong password has to end the tool with an error; without this check a reader that ignored
  // the password would pass.
  EXPECT_EQ(test::run_certvault_tool("read", file, "otra").exit_code == 0, false);
}

TEST_F(TransferTest, AFileOfTheIndependentWriterImports) {
  // The file carries the lower-case form, while the checks at the end use this upper-case one. The
  // import has to convert it before it names files or stores the entry.
  const std::string fp = random_fp();
  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  VaultEntry e = make_entry(lower, 42, "De otra oficina");
  // The metadata disagrees with the record on purpose. The import must store the record's
  // fingerprint in both places, as the two comparisons after reading it back require.
  e.meta.fingerprint = "something else";
  const Pkcs12Bundle bundle = make_bundle();
  // The kdf has no salt here, so the writer supplies it, and the import has to work with
  // parameters and a salt that our own code didn't choose.
  json::Json spec = {
      {"password", "la clave del fichero"},
      {"kdf", {{"algorithm", "argon2id"}, {"m_cost", 8}, {"t_cost", 2}, {"p_cost", 1}}},
      {"records", json::Json::array({{{"entry", json::parse_strict(vault_entry_json(e)).value()},
                                      {"bundle", json::parse_strict(pkcs12_bundle_json(bundle)).value()}},
                                     {{"entry", json::parse_strict(vault_entry_json(make_entry(fps[1], 7))).value()},
                                      {"bundle", nullptr}}})}};
  const fs::path file = dir / "de-python.certvault";
  auto w = test::run_certvault_tool("write", file, json::write_compact(spec));
  ASSERT_EQ(w.exit_code, 0) << w.err;

  EXPECT_EQ(error_text(certvault_import_bytes(*b, test::read_file(file), "la clave del fichero")),
            R"(ok {"added":2,"updated":0,"skipped":0})");
  auto stored = read_meta_entry(*b, fp);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->fingerprint, fp);
  EXPECT_EQ(stored->meta.fingerprint, fp);
  EXPECT_EQ(stored->meta.alias, "De otra oficina");
  EXPECT_TRUE(fs::exists(entry_path(b->dir, fp, "meta")));
  EXPECT_EQ(read_bundle(*b, fp).value(), bundle);
  EXPECT_FALSE(vault_bundle_exists(b->dir, fps[1]));
}

}  // namespace
