/*
 * Runs the queue of error reports against a real database: a report is recorded if the stored
 * consent allows it, cut to length and scrubbed, read back in id order while it waits, then marked
 * as sent and later purged. The telemetry_errors table is the shared state; its sent column
 * separates waiting rows, limited by number, from uploaded ones, limited by age. Tests that check
 * stamps or ages set the test clock before the call. Rows that the recording function would not
 * produce, such as old or damaged ones, are written with plain SQL.
 */
#include "db/error_queue.hpp"

#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "util/clock.hpp"

namespace {

using vq::db::telemetry_error_record;

class ErrorQueueTest : public vq::test::DbTest {
 protected:
  // The test clock is set through free functions and would outlive the fixture, so it is cleared
  // here for the tests that follow in the same process.
  void TearDown() override {
    vq::util::clear_test_clock();
    DbTest::TearDown();
  }
  // Stores a complete Settings with defaults for everything else. A failed ASSERT in this helper
  // returns only from the helper, and the calling test goes on.
  void set_telemetry(bool enabled) {
    vq::db::Settings s;
    s.telemetry_enabled = enabled;
    ASSERT_TRUE(vq::db::settings_store(db(), s));
  }
  // The condition is pasted into the SQL as it is; the default "1" is true for each row. stoll
  // stops at the newline that the tool prints after the number.
  std::int64_t count(const std::string& where = "1") {
    return std::stoll(cli("SELECT count(*) FROM telemetry_errors WHERE " + where + ";"));
  }
};

TEST_F(ErrorQueueTest, ConsentRule) {
  struct Case {
    const char* settings;  // "on", "off", "unreadable", "none"
    std::string note;
    bool stored;
  };
  // Only an explicit "off" with an empty note blocks a report. A note of a single space already
  // counts as one written by the user, and missing or unreadable settings behave like "on".
  const Case cases[] = {
      {"off", "", false}, {"off", " ", true}, {"off", "me pasó al guardar", true},
      {"on", "", true},   {"none", "", true}, {"unreadable", "", true},
  };
  for (const auto& k : cases) {
    // Emptying settings is the whole setup of the "none" case, and keeps one case's choice from
    // reaching the next.
    exec("DELETE FROM settings");
    exec("DELETE FROM telemetry_errors");
    const std::string mode = k.settings;
    if (mode == "on") set_telemetry(true);
    if (mode == "off") set_telemetry(false);
    if (mode == "unreadable") cli("INSERT INTO settings (key, value) VALUES ('settings', x'00');");
    telemetry_error_record(db(), "command", "falló", "", k.note);
    EXPECT_EQ(count(), k.stored ? 1 : 0) << k.settings << " [" << k.note << "]";
  }
}

// The limits are 2000 characters for the message and the note and 8000 for the context, while kind
// is not cut, as its 5000 characters show. In UTF-8 "á" takes two bytes, so 2000 of them are 4000
// bytes and must stay whole; the 2001 emoji take four bytes each and must lose exactly one.
TEST_F(ErrorQueueTest, TextsAreCutByCharacters) {
  vq::util::set_test_clock_seconds(1'700'000'000);
  const std::string long_kind(5000, 'k');
  struct Case {
    std::string kind, message, context, note;
    int message_chars, context_chars, note_chars;
  };
  std::string accents;
  for (int i = 0; i < 2000; ++i) accents += "á";
  std::string emoji;
  for (int i = 0; i < 2001; ++i) emoji += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"frontend", std::string(2500, 'm'), std::string(8001, 'c'), std::string(2001, 'n'), 2000, 8000, 2000},
      {long_kind, accents, accents, emoji, 2000, 2000, 2000},
      {"user_report", "corto", "", "", 5, 0, 0},
  };
  for (const auto& k : cases) {
    exec("DELETE FROM telemetry_errors");
    telemetry_error_record(db(), k.kind, k.message, k.context, k.note);
    // SQLite's length counts characters in a text value, not bytes, which is what the limits are
    // stated in. kind.size() counts bytes, and matches only because the kinds used here are ASCII.
    EXPECT_EQ(cli("SELECT ts, length(kind), length(message), length(context), length(user_note), sent FROM "
                  "telemetry_errors;"),
              "1700000000|" + std::to_string(k.kind.size()) + "|" + std::to_string(k.message_chars) + "|" +
                  std::to_string(k.context_chars) + "|" + std::to_string(k.note_chars) + "|0\n");
    auto rows = vq::db::telemetry_errors_pending(db(), 10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The lengths alone would not show which end was dropped; the stored message must be the start
    // of the original.
    EXPECT_TRUE(k.message.starts_with((*rows)[0].message));
    EXPECT_EQ((*rows)[0].kind, k.kind);
  }
}

TEST_F(ErrorQueueTest, PruneKeepsNewest200Waiting) {
  // Ids 1 to 200 are waiting and 201 to 205 are uploaded. The next record gets id 206 and makes
  // 201 waiting rows, so one has to go. The five uploaded rows neither count towards the limit nor
  // are removed by it.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
      "INSERT INTO telemetry_errors (ts, kind, message, sent) SELECT i, 'command', 'm' || i, i > 200 FROM n");
  ASSERT_EQ(count("sent = 0"), 200);
  telemetry_error_record(db(), "command", "nuevo", "", "");
  EXPECT_EQ(count("sent = 0"), 200);
  EXPECT_EQ(cli("SELECT min(id) FROM telemetry_errors WHERE sent = 0;"), "2\n");  // id 1 was the oldest waiting
  EXPECT_EQ(count("sent = 1"), 5);
  EXPECT_EQ(cli("SELECT message FROM telemetry_errors ORDER BY id DESC LIMIT 1;"), "nuevo\n");
  // Ids are never reused after a prune.
  exec("DELETE FROM telemetry_errors WHERE id = (SELECT max(id) FROM telemetry_errors)");
  // Row 206 has just been deleted, so 205 is the highest id left. A plain SQLite rowid would hand
  // out 206 again; the expected 207 needs a table that remembers its highest id, otherwise a late
  // mark as sent could hit a different report.
  telemetry_error_record(db(), "command", "otro", "", "");
  EXPECT_EQ(cli("SELECT max(id) FROM telemetry_errors;"), "207\n");
}

TEST_F(ErrorQueueTest, PendingOldestFirstWithLimit) {
  // ts falls as the id rises, so the expected order shows that oldest means the lowest id and not
  // the smallest ts. Each thirteenth row is already uploaded.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130) "
      "INSERT INTO telemetry_errors (ts, kind, message, context, user_note, sent) "
      "SELECT 1000 - i, 'k', 'm' || i, 'c', 'u', i % 13 = 0 FROM n");
  auto rows = vq::db::telemetry_errors_pending(db(), 50);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 50u);
  std::int64_t expect_id = 1;
  for (const auto& r : *rows) {
    // Skips the uploaded ids, for example from 13 to 14. One step is enough because two
    // neighbouring numbers are never both multiples of 13.
    if (expect_id % 13 == 0) ++expect_id;
    EXPECT_EQ(r,
              (vq::db::TelemetryErrorRow{expect_id, 1000 - expect_id, "k", "m" + std::to_string(expect_id), "c", "u"}));
    ++expect_id;
  }
  // Of 130 rows ten are multiples of 13, which leaves 120 waiting; a limit above that is no error.
  EXPECT_EQ(vq::db::telemetry_errors_pending(db(), 1000)->size(), 120u);
  // A column of the wrong storage class is a database error.
  cli("UPDATE telemetry_errors SET ts = 1.5 WHERE id = 3;");
  // Row 3 lies within the first 50, so the read meets it, and the call fails as a whole instead of
  // skipping the row.
  auto bad = vq::db::telemetry_errors_pending(db(), 50);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("base de datos: "));
}

TEST_F(ErrorQueueTest, MarkSentPurgesOldUploadedRows) {
  const std::int64_t now = 1'800'000'000, day = 86'400;
  vq::util::set_test_clock_seconds(now);
  // The ages are 31, 29 and 40 days, on both sides of the 30-day bound. Row 3 is the oldest but is
  // not passed as sent.
  exec(
      "INSERT INTO telemetry_errors (id, ts, kind, message) VALUES (1, ?1, 'k', 'viejo'), (2, ?2, 'k', 'reciente'),"
      " (3, ?3, 'k', 'esperando')",
      {now - 31 * day, now - 29 * day, now - 40 * day});
  const std::int64_t ids[] = {1, 2, 99};
  // Marking comes before purging: row 1 is marked and, being 31 days old, removed in the same
  // call. Id 99 has no row and is passed over without an error.
  ASSERT_TRUE(vq::db::telemetry_errors_mark_sent(db(), ids));
  EXPECT_EQ(cli("SELECT id, sent FROM telemetry_errors ORDER BY id;"), "2|1\n3|0\n");
  // Waiting rows never expire; uploaded ones go once a later call finds them old.
  vq::util::set_test_clock_seconds(now + 2 * day);
  // Row 2 is now 31 days old. An empty list marks nothing but still runs the purge.
  ASSERT_TRUE(vq::db::telemetry_errors_mark_sent(db(), {}));
  EXPECT_EQ(cli("SELECT id, sent FROM telemetry_errors ORDER BY id;"), "3|0\n");
  // Before 1970 the clock reads 0: the bound is -30 days.
  exec(
      "INSERT INTO telemetry_errors (id, ts, kind, message, sent) VALUES (4, -2592001, 'k', 'm', 1), "
      "(5, -2592000, 'k', 'm', 1)");
  vq::util::set_test_clock_seconds(-100);
  // 30 times 86400 is 2592000, and the comparison is strict: -2592001 goes and -2592000 stays.
  // With the raw clock value of -100 the bound would be -2592100 and row 4 would survive.
  ASSERT_TRUE(vq::db::telemetry_errors_mark_sent(db(), {}));
  EXPECT_EQ(cli("SELECT id FROM telemetry_errors ORDER BY id;"), "3\n5\n");
}

TEST_F(ErrorQueueTest, FailuresLeaveNothingBehind) {
  const std::int64_t now = 1'800'000'000;
  vq::util::set_test_clock_seconds(now);
  exec(
      "INSERT INTO telemetry_errors (id, ts, kind, message, sent) VALUES (1, ?1, 'k', 'a', 0), (2, ?1, 'k', 'b', 0),"
      " (3, ?1, 'k', 'c', 0), (4, 0, 'k', 'viejo', 1)",
      {now});
  // The triggers are created after the rows, since the second one refuses each later insert.
  // RAISE(ABORT) undoes only the failing statement and leaves a surrounding transaction open, so
  // the updates of rows 1 and 2 disappear only if the code rolls back.
  cli("CREATE TRIGGER refuse BEFORE UPDATE ON telemetry_errors WHEN new.id = 3 BEGIN SELECT RAISE(ABORT, 'no'); END;"
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON telemetry_errors BEGIN SELECT RAISE(ABORT, 'lleno'); END;");
  const std::int64_t ids[] = {1, 2, 3};
  auto r = vq::db::telemetry_errors_mark_sent(db(), ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: no");
  // Row 4 is uploaded and far older than 30 days, so a successful call would have purged it. It
  // must outlast the failed one.
  EXPECT_EQ(cli("SELECT id, sent FROM telemetry_errors ORDER BY id;"), "1|0\n2|0\n3|0\n4|1\n");
  // A failing insert is swallowed.
  telemetry_error_record(db(), "command", "x", "", "");
  EXPECT_EQ(count(), 4);
  // A transaction left open on this shared connection would take in later writes and make the next
  // BEGIN fail.
  EXPECT_FALSE(database->with([](vq::db::Connection& c) { return c.in_transaction(); }));
}

TEST(ReportScrub, PathsAndTaxNumbersOfAutomaticReports) {
  struct Case {
    std::string in, out;
  };
  // Since folder names may hold spaces, a path runs on until a closing quote, an unmatched
  // bracket, a line end or a colon before a space. Where none follows, the words after it go too:
  // in the "copia en" case two paths and the text between them become one <ruta>. A final full
  // stop is kept. A tax number is replaced only where no letter or digit touches it.
  const Case cases[] = {
      // A holder's folder, spaces and brackets included, up to the error's colon.
      {"no se ha podido guardar /home/ana/Notificaciones/GARCIA LOPEZ ANA (12345678Z)/2024-01-05 AEAT - Aviso "
       "[N1].pdf: Permission denied (os error 13)",
       "no se ha podido guardar <ruta>: Permission denied (os error 13)"},
      {"El fichero ya no está en /srv/docs/B12345678 S.L./x.pdf.", "El fichero ya no está en <ruta>."},
      {R"(fallo en "C:\Users\Ana\Documents\PEREZ (X1234567L)\a.pdf" al abrir)", R"(fallo en "<ruta>" al abrir)"},
      {"copia en D:/Copias/velmoranquist y en \\\\servidor\\compartido\\velmoranquist", "copia en <ruta>"},
      {"(/home/ana/RUIZ (11111111H)/doc.pdf) y ~/otra cosa", "(<ruta>) y <ruta>"},
      {"[/tmp/a b], {/tmp/c}", "[<ruta>], {<ruta>}"},
      {"{\"path\":\"/home/ana/x\",\"n\":1}", "{\"path\":\"<ruta>\",\"n\":1}"},
      {"«/home/ana/x» y “/home/ana/y”", "«<ruta>» y “<ruta>”"},
      {"abrir file:///home/ana/x.pdf\nsiguiente línea", "abrir <ruta>\nsiguiente línea"},
      // Not paths: addresses, relative source paths, fractions, a lone slash.
      {"https://servicio.example/v1/ping velmoranquist://localhost/assets/index.js:12:5",
       "https://servicio.example/v1/ping velmoranquist://localhost/assets/index.js:12:5"},
      {"src/db/settings.cpp:120: ajustes 1/2 y / nada", "src/db/settings.cpp:120: ajustes 1/2 y / nada"},
      // Tax numbers: NIF, NIE, CIF, in either case, with a hyphen, after a key.
      {"titular 12345678Z, 12345678-z, X1234567L y y7654321-b", "titular <nif>, <nif>, <nif> y <nif>"},
      {"NIF:B12345678 q2826000h IDCES-87654321X VATES-A1234567J", "NIF:<nif> <nif> IDCES-<nif> VATES-<nif>"},
      // Not tax numbers: inside longer words or numbers, wrong lengths, I O T as a CIF's letter.
      {"huella 0A12345678ZF 123456789Z 1234567Z I1234567A T12345678 K1234567A",
       "huella 0A12345678ZF 123456789Z 1234567Z I1234567A T12345678 K1234567A"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(vq::db::telemetry_report_scrub(k.in), k.out) << k.in;
}

// Only "user_report" is exempt: an unknown kind such as "otro" is scrubbed like the automatic
// ones. The note is kept as written for each kind, because the user typed it.
TEST_F(ErrorQueueTest, AutomaticReportsAreScrubbedAndUserReportsKeptAsWritten) {
  const std::string message = "no se ha podido abrir /home/ana/GARCIA LOPEZ ANA (12345678Z)/doc.pdf: No such file";
  const std::string context = "clave NIF:X1234567L";
  for (const char* kind : {"command", "frontend", "panic", "otro"}) {
    telemetry_error_record(db(), kind, message, context, "nota de 12345678Z en /home/ana");
  }
  telemetry_error_record(db(), "user_report", message, context, "nota");
  EXPECT_EQ(cli("SELECT kind, message, context, user_note FROM telemetry_errors ORDER BY id;"),
            "command|no se ha podido abrir <ruta>: No such file|clave NIF:<nif>|nota de 12345678Z en /home/ana\n"
            "frontend|no se ha podido abrir <ruta>: No such file|clave NIF:<nif>|nota de 12345678Z en /home/ana\n"
            "panic|no se ha podido abrir <ruta>: No such file|clave NIF:<nif>|nota de 12345678Z en /home/ana\n"
            "otro|no se ha podido abrir <ruta>: No such file|clave NIF:<nif>|nota de 12345678Z en /home/ana\n"
            "user_report|" +
                message + "|" + context + "|nota\n");
}

}  // namespace
