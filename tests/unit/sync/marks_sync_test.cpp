// The two shared marks files: what a pass pulls, when it rewrites the file,
// and what it refuses.
#include "sync/marks_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/dehu_downloads.hpp"
#include "db/dehu_seen.hpp"
#include "db_fixture.hpp"
#include "office_fixture.hpp"
#include "vault/state.hpp"

using namespace vq;
using test::Office;
using test::Pc;

namespace {

// The facts a test needs of each marks file; the passes share one
// implementation, and the tests below run against both.
struct Seen {
  using Mark = db::DehuSeenMark;
  // The file is the name on disk in the office, while the label is what the shared read and write
  // calls take beside it. The damaged-file test expects the label, not the file name, in its
  // error.
  static constexpr const char* file = "dehu-seen.enc";
  static constexpr const char* label = "dehu-seen";
  // Builds the row for the test that stores a mark through the sqlite3 program instead of this
  // process. The values are pasted between quotes without escaping, so the marks given here must
  // not contain an apostrophe.
  static std::string insert_sql(const Mark& m) {
    return "INSERT INTO dehu_seen (identificador, fingerprint, seen, at, by) VALUES ('" + m.identificador + "', '" +
           m.fingerprint + "', " + (m.seen ? "1" : "0") + ", " + std::to_string(m.at) + ", '" + m.by + "')";
  }
  // The fingerprint is derived from the time: time 300 gives "FP300". Marks of one item made with
  // the same time but different authors therefore have the same content, and marks with different
  // times also differ in content.
  static Mark make(std::string id, std::int64_t at, std::string by = "ana@pc1") {
    return Mark{std::move(id), "FP" + std::to_string(at), true, at, std::move(by)};
  }
  // The same item, time and author with other content.
  static Mark other_content(Mark m) {
    // Flipping the flag leaves identifier, time and author equal, so neither time nor author can
    // decide between the two marks.
    m.seen = !m.seen;
    return m;
  }
  static std::string json(const Mark& m) { return db::dehu_seen_mark_json(m); }
  // ASSERT_TRUE returns from this helper, not from the test that called it: the failure is
  // recorded, but the test goes on.
  static void put(db::Db& db, const std::vector<Mark>& marks) { ASSERT_TRUE(db::dehu_seen_upsert(db, marks)); }
  static std::vector<Mark> all(db::Db& db) { return db::dehu_seen_list(db).value(); }
  // Whether a report is given changes the result: content that does not parse is noted in the
  // report and the pass succeeds, but without a report the same content is an error of the pass.
  static sync::PassResult pass(db::Db& db, const vault::OpenVault& v, sync::SyncReport* report = nullptr) {
    return sync::dehu_seen_sync(db, v, report);
  }
};

// Offers the same members as Seen, so the typed tests can be written once against either. A member
// that a typed test uses must exist in both.
struct Downloads {
  using Mark = db::DownloadMark;
  static constexpr const char* file = "dehu-downloads.enc";
  static constexpr const char* label = "dehu-downloads";
  static std::string insert_sql(const Mark& m) {
    return "INSERT INTO dehu_downloads (identificador, nif, rel_path, at, by) VALUES ('" + m.identificador + "', '" +
           m.nif + "', '" + m.rel_path + "', " + std::to_string(m.at) + ", '" + m.by + "')";
  }
  static Mark make(std::string id, std::int64_t at, std::string by = "ana@pc1") {
    // The time goes into the path, as in "Ana (12345678Z)/300.pdf" for 300, so the content differs
    // whenever the time does. The path stays inside the documents folder, because a mark that
    // leaves it would be refused.
    return Mark{std::move(id), "12345678Z", "Ana (12345678Z)/" + std::to_string(at) + ".pdf", at, std::move(by)};
  }
  static Mark other_content(Mark m) {
    // This path has no time in it, so it differs from what make() builds for a numeric time, and
    // it still stays inside the folder.
    m.rel_path = "Ana (12345678Z)/otro.pdf";
    return m;
  }
  static std::string json(const Mark& m) { return db::download_mark_json(m); }
  static void put(db::Db& db, const std::vector<Mark>& marks) { ASSERT_TRUE(db::dehu_downloads_upsert(db, marks)); }
  static std::vector<Mark> all(db::Db& db) { return db::dehu_downloads_list(db).value(); }
  static sync::PassResult pass(db::Db& db, const vault::OpenVault& v, sync::SyncReport* report = nullptr) {
    return sync::dehu_downloads_sync(db, v, report);
  }
};

// gtest builds a fresh fixture for each test, so tests do not share an office. Tests that loop
// over cases declare a local Office that hides this one, to get a new file for each case too.
template <class K>
class MarksFile : public ::testing::Test {
 protected:
  using Mark = typename K::Mark;

  // An absent text gives an empty list. The whole array is read at once and value() is taken from
  // it, so this suits files whose records can all be read; tests with unreadable records compare
  // the text instead.
  std::vector<Mark> file_marks() {
    auto text = office.read_shared(K::file, K::label);
    if (!text) return {};
    return json::read_text_as<std::vector<Mark>>(*text).value();
  }
  // The bytes as stored, not the text inside. Tests take them before and after a pass to find out
  // whether the file was touched.
  std::string raw_file() { return test::read_file(office.file(K::file)); }
  // Joins the records by hand, so order and repeated identifiers reach the file exactly as given;
  // an empty list gives "[]". No database takes part, so the marks exist just in the file until a
  // pass pulls them.
  void peer_writes(const std::vector<Mark>& marks) {
    std::string text = "[";
    for (std::size_t i = 0; i < marks.size(); ++i) text += (i ? "," : "") + K::json(marks[i]);
    office.write_shared(K::file, K::label, text + "]");
  }
  // Passes no report, so a file that cannot be parsed fails the test here. PCs run through this
  // helper share the fixture's vault object; a test that needs a PC with its own memory of the
  // file copies the vault and calls pass itself.
  void run(Pc& pc) {
    auto r = K::pass(pc.at(), office.vault());
    ASSERT_TRUE(r) << r.error().display();
  }
  // Makes comparisons independent of order. emplace keeps the first mark of a repeated identifier,
  // so duplicates do not show here; tests that care about them check the size of the list as well.
  static std::map<std::string, Mark> by_id(const std::vector<Mark>& marks) {
    std::map<std::string, Mark> out;
    for (const auto& m : marks) out.emplace(m.identificador, m);
    return out;
  }

  Office office;
};

using Kinds = ::testing::Types<Seen, Downloads>;
// Instantiates each typed test once for Seen and once for Downloads. The fixture is a dependent
// base class there, which is why its members are reached through this->.
TYPED_TEST_SUITE(MarksFile, Kinds);

TYPED_TEST(MarksFile, NoFileAndNoMarksWritesNothing) {
  Pc pc;
  this->run(pc);
  // An empty table must not lead to a file that holds an empty array.
  EXPECT_FALSE(std::filesystem::exists(this->office.file(TypeParam::file)));
}

TYPED_TEST(MarksFile, LocalMarksCreateTheFileAndAPeerPullsThemWithoutWriting) {
  Pc a, b;
  TypeParam::put(a.db(), {TypeParam::make("ID-1", 100), TypeParam::make("ID-2", 200)});
  this->run(a);
  EXPECT_EQ(this->by_id(this->file_marks()), this->by_id(TypeParam::all(a.db())));

  // PC b starts with an empty table, so it pulls both marks. After that its table equals the file
  // and nothing is left to push.
  const std::string before = this->raw_file();
  this->run(b);
  EXPECT_EQ(this->by_id(TypeParam::all(b.db())), this->by_id(TypeParam::all(a.db())));
  EXPECT_EQ(this->raw_file(), before) << "a PC with nothing new must not rewrite the file";
}

TYPED_TEST(MarksFile, LaterTimeWinsATieGoesToTheLaterAuthor) {
  Pc a;
  // Authors compare as text, with "ana@pc1" before "luis@pc2" before "zoe@pc3". At time 300 luis
  // therefore beats ana in SAME but loses to zoe in MINE, while OLD and NEW are settled by time
  // alone.
  TypeParam::put(a.db(), {TypeParam::make("OLD", 100, "ana@pc1"), TypeParam::make("SAME", 300, "ana@pc1"),
                          TypeParam::make("NEW", 500, "ana@pc1"), TypeParam::make("MINE", 300, "zoe@pc3")});
  this->peer_writes({TypeParam::make("OLD", 200, "luis@pc2"), TypeParam::make("SAME", 300, "luis@pc2"),
                     TypeParam::make("NEW", 400, "luis@pc2"), TypeParam::make("MINE", 300, "luis@pc2")});
  this->run(a);

  auto local = this->by_id(TypeParam::all(a.db()));
  EXPECT_EQ(local.at("OLD").by, "luis@pc2");   // file strictly later: pulled
  EXPECT_EQ(local.at("SAME").by, "luis@pc2");  // same time, later author: pulled
  EXPECT_EQ(local.at("NEW").by, "ana@pc1");    // local strictly later: kept...
  EXPECT_EQ(local.at("MINE").by, "zoe@pc3");   // same time, this PC's author is the later: kept...
  // One newer local mark is enough to rewrite the file from the table. The pull has to come before
  // that write, or the older local versions of OLD and SAME would replace luis's marks in the
  // file.
  auto file = this->by_id(this->file_marks());
  EXPECT_EQ(file.at("NEW").by, "ana@pc1");  // ...and pushed, the whole table with it
  EXPECT_EQ(file.at("MINE").by, "zoe@pc3");
  EXPECT_EQ(file.at("SAME").by, "luis@pc2");
  EXPECT_EQ(file.at("OLD").by, "luis@pc2");
}

// Two PCs marked the same items in the same second, one with another author,
// one with the same author and other content: after a pass each, both hold
// what the file holds, and further passes write nothing.
TYPED_TEST(MarksFile, ATieOfTimesEndsWithTheSameMarkOnBothPcs) {
  Pc a, b;
  const auto by_ana = TypeParam::make("CONTENT", 300, "ana@pc1");
  TypeParam::put(a.db(), {TypeParam::make("AUTHOR", 300, "ana@pc1"), by_ana});
  TypeParam::put(b.db(), {TypeParam::make("AUTHOR", 300, "luis@pc2"), TypeParam::other_content(by_ana)});
  // The first pass of a creates the file, b merges it and pushes at least its AUTHOR mark, and the
  // second pass of a is the first that can see what b had. Fewer passes would leave a behind.
  for (Pc* pc : {&a, &b, &a, &b}) this->run(*pc);
  const auto on_a = this->by_id(TypeParam::all(a.db()));
  // Which version of CONTENT wins is left open on purpose: the rule checked is that both PCs
  // choose the same one. Without a fixed order on content, each could keep its own and rewrite the
  // file in turn.
  EXPECT_EQ(on_a, this->by_id(TypeParam::all(b.db())));
  EXPECT_EQ(on_a, this->by_id(this->file_marks()));
  EXPECT_EQ(on_a.at("AUTHOR").by, "luis@pc2");
  const std::string settled = this->raw_file();
  for (Pc* pc : {&a, &b}) this->run(*pc);
  EXPECT_EQ(this->raw_file(), settled);
}

TYPED_TEST(MarksFile, EqualMarksNeverWrite) {
  Pc a;
  TypeParam::put(a.db(), {TypeParam::make("SAME", 300, "ana@pc1")});
  this->peer_writes({TypeParam::make("SAME", 300, "ana@pc1")});
  const std::string before = this->raw_file();
  // With time, author and content equal, neither side is newer, so there is nothing to pull and
  // nothing to push.
  this->run(a);
  EXPECT_EQ(this->raw_file(), before);
  EXPECT_EQ(TypeParam::all(a.db()).at(0).by, "ana@pc1");
}

TYPED_TEST(MarksFile, ATieLostToTheFileIsPulledWithoutWriting) {
  Pc a;
  TypeParam::put(a.db(), {TypeParam::make("SAME", 300, "ana@pc1")});
  this->peer_writes({TypeParam::make("SAME", 300, "luis@pc2")});
  const std::string before = this->raw_file();
  // The local mark differs from the file at the start, but it is the losing one. A difference
  // alone must not cause a write; the local mark has to win.
  this->run(a);
  EXPECT_EQ(this->raw_file(), before);
  EXPECT_EQ(TypeParam::all(a.db()).at(0).by, "luis@pc2");
}

TYPED_TEST(MarksFile, RepeatedIdentifierGoesInFileOrderAndTheIndexKeepsTheLast) {
  Pc a;
  // The first occurrence is newer than the local mark, the second older: the
  // upsert takes the first; the index keeps 150 < local 300, so the file is
  // rewritten.
  TypeParam::put(a.db(), {TypeParam::make("DUP", 100, "ana@pc1")});
  this->peer_writes({TypeParam::make("DUP", 300, "luis@pc2"), TypeParam::make("DUP", 150, "eva@pc3")});
  this->run(a);
  EXPECT_EQ(TypeParam::all(a.db()).at(0).by, "luis@pc2");
  auto file = this->file_marks();
  // The rewrite comes from the table, which holds one row for DUP, so the repetition disappears.
  // The sizes matter here: 300 beats the local 100, then 150 loses to 300 in the table but is what
  // the index remembers.
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].by, "luis@pc2");
  EXPECT_EQ(file[0].at, 300);
}

TYPED_TEST(MarksFile, ContentThatDoesNotParseIsReportedAndLeftAsItIs) {
  const std::string unreadable_text = std::string("no se ha podido leer el fichero ") + TypeParam::file +
                                      " de la bóveda (está dañado o no es de esta bóveda): no se ha tomado nada de él"
                                      " y se conserva tal como está";
  // Empty text, an object in place of the array, a cut-off array, trailing text, plain words, and
  // a key repeated inside one object. The last carries the fields of both kinds, so no missing
  // field can be the cause, and it condemns the whole text rather than one record.
  const std::vector<std::string> unreadable = {
      "",
      "{}",
      "[",
      "[]x",
      "not json",
      "[{\"identificador\":\"A\",\"identificador\":\"B\",\"nif\":\"\",\"rel_path\":\"\",\"fingerprint\":\"\","
      "\"seen\":true,\"at\":1,\"by\":\"\"}]",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    // A new office and a new PC for each text, so neither rows nor the memory of a file carry over
    // from the previous case.
    Office office;
    Pc a;
    TypeParam::put(a.db(), {TypeParam::make("LOCAL", 10)});
    office.write_shared(TypeParam::file, TypeParam::label, text);
    const std::string before = test::read_file(office.file(TypeParam::file));
    sync::SyncReport report;
    // The pass itself succeeds, because the trouble is handed over in the report.
    ASSERT_TRUE(TypeParam::pass(a.at(), office.vault(), &report));
    EXPECT_EQ(report.errors, std::vector<std::string>{unreadable_text});
    EXPECT_EQ(TypeParam::all(a.db()), std::vector<typename TypeParam::Mark>{TypeParam::make("LOCAL", 10)});
    EXPECT_EQ(test::read_file(office.file(TypeParam::file)), before) << "never rewritten with this PC's rows only";
    // Without a report the file's state ends the pass.
    auto alone = TypeParam::pass(a.at(), office.vault(), nullptr);
    // The bytes are the same as in the pass before, yet this one fails: a file that could not be
    // parsed is not taken for one already merged.
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error().display(),
              std::string("el fichero ") + TypeParam::file + " está dañado o ha sido manipulado");
    EXPECT_EQ(test::read_file(office.file(TypeParam::file)), before);
  }
}

TYPED_TEST(MarksFile, MarksThatDoNotReadStayInTheFileAsTheyWereAndTheOthersAreTaken) {
  // Each: a mark this PC cannot read, as the file holds it.
  const std::vector<std::string> unread = {
      "{\"identificador\":\"A\"}",
      "1",
      "{\"identificador\":\"A\",\"nif\":\"\",\"rel_path\":\"\",\"fingerprint\":\"\",\"seen\":true,\"at\":\"ayer\","
      "\"by\":\"\"}",
      "{\"identificador\":\"A\",\"nif\":\"\",\"rel_path\":\"\",\"fingerprint\":\"\",\"seen\":true,"
      "\"at\":9223372036854775808,\"by\":\"\"}",
      // One second past 9999-12-31T23:59:59Z: no PC of the office wrote it.
      "{\"identificador\":\"A\",\"nif\":\"\",\"rel_path\":\"\",\"fingerprint\":\"\",\"seen\":true,"
      "\"at\":253402300800,\"by\":\"\"}",
  };
  const auto peer = TypeParam::make("PEER", 20, "luis@pc2");
  const auto local = TypeParam::make("LOCAL", 10);
  for (const auto& record : unread) {
    SCOPED_TRACE(record);
    Office office;
    Pc a;
    TypeParam::put(a.db(), {local});
    office.write_shared(TypeParam::file, TypeParam::label, "[" + TypeParam::json(peer) + "," + record + "]");
    sync::SyncReport report;
    // Unlike text that does not parse, one unreadable record does not stop the merge: PEER is
    // pulled from the same array.
    ASSERT_TRUE(TypeParam::pass(a.at(), office.vault(), &report));
    EXPECT_EQ(report.errors, std::vector<std::string>{std::string("el fichero ") + TypeParam::file +
                                                      " de la bóveda tiene 1 registro que no se puede leer: se han"
                                                      " tomado los demás y ese registro se conserva tal como está"});
    EXPECT_EQ(this->by_id(TypeParam::all(a.db())), this->by_id(std::vector<typename TypeParam::Mark>{local, peer}));
    // The file lacked LOCAL: rewritten with both rows and the unread record.
    const auto rows = TypeParam::all(a.db());
    // The rows come first, in the order the table lists them, and the unread record closes the
    // array with its text unchanged. Each row brings its own comma, so two rows give
    // "[row,row,record]".
    std::string want = "[";
    for (const auto& m : rows) want += TypeParam::json(m) + ",";
    EXPECT_EQ(office.read_shared(TypeParam::file, TypeParam::label), want + record + "]");
    // Nothing newer here: the next pass leaves the file alone.
    const std::string before = test::read_file(office.file(TypeParam::file));
    // No report is given and the pass still succeeds, so a single unreadable record is not an
    // error of the pass. The record, which has no row in the table, must not count as a difference
    // that calls for a write either.
    ASSERT_TRUE(TypeParam::pass(a.at(), office.vault(), nullptr));
    EXPECT_EQ(test::read_file(office.file(TypeParam::file)), before);
  }
}

TYPED_TEST(MarksFile, InvalidUtf8IsReadWithReplacementCharacters) {
  Pc a;
  std::string text = "[" + TypeParam::json(TypeParam::make("ID-@", 100)) + "]";
  // The author also contains an @, so this relies on the identifier coming first in the JSON. The
  // byte 0xFF can never occur in valid UTF-8; it is read as U+FFFD, whose encoding is the three
  // bytes EF BF BD expected below.
  text[text.find('@')] = '\xFF';
  this->office.write_shared(TypeParam::file, TypeParam::label, text);
  this->run(a);
  auto local = TypeParam::all(a.db());
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].identificador, "ID-\xEF\xBF\xBD");
}

TYPED_TEST(MarksFile, DamagedFileIsTamperedAndNothingIsMerged) {
  Pc a;
  TypeParam::put(a.db(), {TypeParam::make("LOCAL", 10)});
  this->peer_writes({TypeParam::make("PEER", 20)});
  std::string raw = this->raw_file();
  // One flipped bit in the last byte is enough for the file to be refused as a whole.
  raw[raw.size() - 1] ^= 0x01;
  test::write_file(this->office.file(TypeParam::file), raw);

  auto r = TypeParam::pass(a.at(), this->office.vault());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "el fichero " + this->office.vault().org_id() + "." + TypeParam::label +
                                     ".enc está dañado o ha sido manipulado");
  // The peer's mark was not pulled, and the check after this one shows that the local mark was not
  // written over the damaged file.
  EXPECT_EQ(TypeParam::all(a.db()).size(), 1u);
  EXPECT_EQ(this->raw_file(), raw);
}

TEST(SeenFile, EmptyFingerprintFromThePeerKeepsTheLocalOneAndWritesNothing) {
  Office office;
  Pc a;
  ASSERT_TRUE(db::dehu_seen_upsert(a.db(), {db::DehuSeenMark{"N-1", "ABCDEF", true, 100, "ana@pc1"}}));
  // This record has no fingerprint and no author, and for this kind both are read as empty. A
  // download mark without its author, in contrast, counts as unreadable.
  office.write_shared("dehu-seen.enc", "dehu-seen", "[{\"identificador\":\"N-1\",\"seen\":false,\"at\":200}]");
  const std::string before = test::read_file(office.file("dehu-seen.enc"));
  ASSERT_TRUE(sync::dehu_seen_sync(a.at(), office.vault()));
  // Time 200 beats 100, so flag, time and author come from the file, even the empty author. Just
  // the fingerprint stays local, and that remaining difference does not make the pass write.
  EXPECT_EQ(db::dehu_seen_list(a.db()).value(), (std::vector<db::DehuSeenMark>{{"N-1", "ABCDEF", false, 200, ""}}));
  EXPECT_EQ(test::read_file(office.file("dehu-seen.enc")), before);
}

TEST(SeenFile, ArchivedOnOnePcBroughtBackLaterOnAnother) {
  Office office;
  Pc a(1'000), b(2'000);
  ASSERT_TRUE(db::dehu_seen_set_archived(a.at(), {db::ArchiveItem{"N-7", "fp"}}, true, "ana@pc1"));
  ASSERT_TRUE(sync::dehu_seen_sync(a.at(), office.vault()));
  // This pass must come before b changes the item: it brings over a's mark with the fingerprint
  // that b itself does not supply in the next step.
  ASSERT_TRUE(sync::dehu_seen_sync(b.at(), office.vault()));
  ASSERT_TRUE(db::dehu_seen_set_archived(b.at(), {db::ArchiveItem{"N-7", ""}}, false, "luis@pc2"));
  const std::int64_t t2 = b.now();
  ASSERT_TRUE(sync::dehu_seen_sync(b.at(), office.vault()));
  ASSERT_TRUE(sync::dehu_seen_sync(a.at(), office.vault()));

  // The fingerprint was given as "fp" and is stored in capitals. The empty one from b did not
  // erase it, and b's later time makes its mark win on both PCs and in the file.
  const db::DehuSeenMark want{"N-7", "FP", false, t2, "luis@pc2"};
  EXPECT_EQ(db::dehu_seen_list(a.db()).value(), std::vector{want});
  EXPECT_EQ(db::dehu_seen_list(b.db()).value(), std::vector{want});
  EXPECT_EQ(
      json::read_text_as<std::vector<db::DehuSeenMark>>(*office.read_shared("dehu-seen.enc", "dehu-seen")).value(),
      std::vector{want});
}

TEST(DownloadsFile, MarkWithoutByIsKeptAsItIsAndTheOthersAreTaken) {
  Office office;
  Pc a;
  ASSERT_TRUE(db::dehu_downloads_upsert(a.db(), {db::DownloadMark{"L-1", "12345678Z", "x/a.pdf", 10, "ana@pc1"}}));
  const std::string without_by = "{\"identificador\":\"P-2\",\"nif\":\"B1\",\"rel_path\":\"y/c.pdf\",\"at\":20}";
  office.write_shared("dehu-downloads.enc", "dehu-downloads",
                      "[{\"identificador\":\"P-1\",\"nif\":\"B1\",\"rel_path\":\"y/b.pdf\",\"at\":20,\"by\":\"l@p\"}," +
                          without_by + "]");
  ASSERT_TRUE(sync::dehu_downloads_sync(a.at(), office.vault()));
  const auto local = db::dehu_downloads_list(a.db()).value();
  EXPECT_EQ(local, (std::vector<db::DownloadMark>{{"L-1", "12345678Z", "x/a.pdf", 10, "ana@pc1"},
                                                  {"P-1", "B1", "y/b.pdf", 20, "l@p"}}));
  // L-1 was not in the file, so the pass writes it. The rows taken from the table go first and the
  // record without author follows with its exact text.
  EXPECT_EQ(*office.read_shared("dehu-downloads.enc", "dehu-downloads"),
            "[" + db::download_mark_json(local[0]) + "," + db::download_mark_json(local[1]) + "," + without_by + "]");
}

TEST(DownloadsFile, PathThatLeavesTheDocumentsFolderIsRefused) {
  // What counts is a whole segment "..", with either slash as separator: "..b" and "c.." are
  // ordinary names, while "Ana/sub/.." is refused although it would end inside the folder. The
  // last path needs its explicit length of 16 (11 + 1 + 4), because a plain literal would end at
  // the zero byte and leave the harmless "Ana/doc.pdf".
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Ana (12345678Z)/doc.pdf", false},
      {"doc.pdf", false},
      {"a/..b/c..", false},
      {"..", true},
      {"../fuera.pdf", true},
      {"Ana/../../fuera.pdf", true},
      {"Ana\\..\\..\\fuera.pdf", true},
      {"Ana/sub/..", true},
      {std::string("Ana/doc.pdf\0.txt", 16), true},
  };
  for (const auto& [path, leaves] : cases) EXPECT_EQ(sync::rel_path_leaves_folder(path), leaves) << path;

  Office office;
  Pc a;
  office.write_shared(
      "dehu-downloads.enc", "dehu-downloads",
      "[{\"identificador\":\"BAD\",\"nif\":\"B1\",\"rel_path\":\"../../.ssh/authorized_keys\",\"at\":20,"
      "\"by\":\"x@y\"},"
      "{\"identificador\":\"GOOD\",\"nif\":\"B1\",\"rel_path\":\"B1/doc.pdf\",\"at\":20,\"by\":\"x@y\"}]");
  const std::string before = test::read_file(office.file("dehu-downloads.enc"));
  // The refused mark does not fail the pass, and the mark after it in the array is still taken.
  ASSERT_TRUE(sync::dehu_downloads_sync(a.at(), office.vault()));
  const auto local = db::dehu_downloads_list(a.db()).value();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].identificador, "GOOD");
  EXPECT_EQ(test::read_file(office.file("dehu-downloads.enc")), before) << "a refused mark must not cause a write";

  // A write for another reason keeps the refused mark in the file as it was.
  ASSERT_TRUE(db::dehu_downloads_upsert(a.db(), {db::DownloadMark{"MINE", "B1", "B1/mio.pdf", 30, "ana@pc1"}}));
  ASSERT_TRUE(sync::dehu_downloads_sync(a.at(), office.vault()));
  const auto file = *office.read_shared("dehu-downloads.enc", "dehu-downloads");
  // Searches the text for the exact record instead of parsing it, so a change in field order or
  // spacing would show too.
  EXPECT_NE(file.find("{\"identificador\":\"BAD\",\"nif\":\"B1\",\"rel_path\":\"../../.ssh/authorized_keys\",\"at\":20,"
                      "\"by\":\"x@y\"}"),
            std::string::npos)
      << file;
  // GOOD and MINE: the second pass did not let the refused mark into the table either.
  EXPECT_EQ(db::dehu_downloads_list(a.db()).value().size(), 2u);
}

TEST(DownloadsFile, LockedFormWithNoVaultOpenDoesNothing) {
  Pc a;
  vault::VaultState state;
  ASSERT_TRUE(db::dehu_downloads_upsert(a.db(), {db::DownloadMark{"L-1", "1", "x/a.pdf", 10, "ana@pc1"}}));
  // With state.open empty there is no vault to sync with, and this counts as success, not as an
  // error.
  EXPECT_TRUE(sync::dehu_downloads_sync_locked(a.db(), state));

  Office office;
  state.open = std::make_shared<vault::OpenVault>(office.vault());
  EXPECT_TRUE(sync::dehu_downloads_sync_locked(a.db(), state));
  EXPECT_TRUE(std::filesystem::exists(office.file("dehu-downloads.enc")));
  // A successful try_lock takes the mutex, so the test has to give it back before state is
  // destroyed.
  EXPECT_TRUE(state.mutex.try_lock()) << "the vault lock is released";
  state.mutex.unlock();
}

}  // namespace

// The passes remember the file they merged or wrote last (by the digest of its
// bytes): an unchanged file is neither opened again nor rewritten, a mark
// stored since is written without opening it, and any other file, or a table
// changed by another process, is merged whole.
TYPED_TEST(MarksFile, AFileThisPcMergedOrWroteIsNotOpenedAgainNorRewritten) {
  // Equal bytes alone could hide a file replaced by an identical one, so the inode is compared
  // too. EXPECT is used because ASSERT cannot return from a lambda that yields a value.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(this->office.file(TypeParam::file).c_str(), &st), 0);
    return st.st_ino;
  };
  Pc a, b;
  const vault::OpenVault on_b = this->office.vault();  // another PC, with its own memory of the file
  TypeParam::put(a.db(), {TypeParam::make("ID-1", 100)});
  this->run(a);                                // written by a
  ASSERT_TRUE(TypeParam::pass(b.at(), on_b));  // merged by b
  // Covers both ways of knowing a file: a remembers what it wrote, b what it merged. Pointers are
  // used so that each pass works on the original vault with its memory, not on a copy.
  for (auto [pc, vault] : {std::pair{&a, &this->office.vault()}, std::pair{&b, &on_b}}) {
    const std::string bytes = this->raw_file();
    const auto ino = inode();
    // The count is compared with its earlier value, not with zero, since the merge by b has
    // already opened a file.
    const auto opened = sync::marks_files_opened();
    ASSERT_TRUE(TypeParam::pass(pc->at(), *vault));
    ASSERT_TRUE(TypeParam::pass(pc->at(), *vault));
    EXPECT_EQ(sync::marks_files_opened(), opened) << "an unchanged file is not opened again";
    EXPECT_EQ(this->raw_file(), bytes);
    EXPECT_EQ(inode(), ino);
  }
}

TYPED_TEST(MarksFile, AMarkStoredSinceIsWrittenWithoutOpeningTheFileAndKeepsWhatDidNotRead) {
  Pc a, b;
  const std::string record = "{\"identificador\":\"A\"}";
  this->office.write_shared(TypeParam::file, TypeParam::label,
                            "[" + TypeParam::json(TypeParam::make("PEER", 20, "luis@pc2")) + "," + record + "]");
  this->run(a);
  // Taken after the merge, so the check below covers just the pass that writes LATER.
  const auto opened = sync::marks_files_opened();
  TypeParam::put(a.db(), {TypeParam::make("LATER", 30)});
  sync::SyncReport report;
  ASSERT_TRUE(TypeParam::pass(a.at(), this->office.vault(), &report));
  EXPECT_EQ(sync::marks_files_opened(), opened);
  EXPECT_EQ(report.unread.size(), 1u) << "the record that does not read is still reported";
  std::string want = "[";
  for (const auto& m : TypeParam::all(a.db())) want += TypeParam::json(m) + ",";
  // The file was not opened again, so the unread record can only come from what the first merge
  // remembered. If that memory lacked it, this write would drop it from the file.
  EXPECT_EQ(this->office.read_shared(TypeParam::file, TypeParam::label), want + record + "]");
  const vault::OpenVault on_b = this->office.vault();
  ASSERT_TRUE(TypeParam::pass(b.at(), on_b));
  EXPECT_EQ(this->by_id(TypeParam::all(b.db())), this->by_id(TypeParam::all(a.db())));
}

TYPED_TEST(MarksFile, AnotherFileWithTheSameSizeTimesAndInodeIsMerged) {
  Pc a;
  this->peer_writes({TypeParam::make("PEER", 200, "luis@pc2")});
  this->run(a);
  const auto path = this->office.file(TypeParam::file);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Another PC's copy, as long as the first, written over it in place and
  // given its times back.
  const std::string first = this->raw_file();
  // Times 200 and 300 have the same number of digits, also inside the fingerprint or path derived
  // from them, so both files come out equally long.
  this->peer_writes({TypeParam::make("PEER", 300, "luis@pc2")});
  const std::string second = this->raw_file();
  ASSERT_EQ(second.size(), first.size());
  test::write_file(path, first);
  // Taken again because the peer's write may have changed the inode. From here on the file is
  // overwritten in place, and these are the values the second copy must match.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  test::write_file(path, second);
  // utimensat expects the access time first and the modification time second. With both put back,
  // size, inode and these times no longer tell the copies apart, and just the content does.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);

  this->run(a);
  EXPECT_EQ(TypeParam::all(a.db()).at(0).at, 300);

  // Damaged after a merge: still refused, and left as it is.
  std::string damaged = second;
  // Flips one bit and keeps the length, so the bytes no longer match the remembered file and the
  // pass has to open it, which fails.
  damaged[damaged.size() / 2] ^= 0x01;
  test::write_file(path, damaged);
  EXPECT_FALSE(TypeParam::pass(a.at(), this->office.vault()));
  EXPECT_EQ(this->raw_file(), damaged);
}

TYPED_TEST(MarksFile, AMarkStoredByAnotherProcessIsWritten) {
  Pc a;
  TypeParam::put(a.db(), {TypeParam::make("ID-1", 100)});
  this->run(a);
  // The row is stored by a separate sqlite3 process, so nothing in this process is told of it. The
  // next pass has to notice the changed table although the file is still the one it wrote.
  test::sqlite3_cli(a.data() / test::kDbFileName, TypeParam::insert_sql(TypeParam::make("OTHER", 150)));
  this->run(a);
  EXPECT_EQ(this->by_id(this->file_marks()), this->by_id(TypeParam::all(a.db())));
  // The comparison above would also hold if OTHER were missing from both sides; the count of two
  // rules that out for the file.
  EXPECT_EQ(this->file_marks().size(), 2u);
}
