/*
 * Runs the SQLite access layer mostly on files in temporary folders, and often reads the outcome
 * back with sqlite3_cli, so that a check sees what reached the file and not what the tested
 * connection believes. The first tests use a bare Connection: opening, transactions, column reads,
 * statement rules and error texts. The later ones share a Db between threads; it lends its
 * connection for writing through with, transaction or lock, and gives reads a connection of their
 * own when there is a file. Failures come back as DbResult values, so a transaction body must
 * return an error for its work to be undone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db_fixture.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace {

using vq::db::Connection;
using vq::db::Db;
using vq::db::DbError;
using vq::db::DbResult;
using vq::db::Row;
using vq::test::sqlite3_cli;
using vq::test::TempDir;

// The caller owns the connection. Declare the TempDir before it: locals are destroyed in reverse
// order, so the connection closes before the folder object goes.
Connection open_in(const TempDir& dir, const std::string& name = "t.sqlite") {
  auto c = Connection::open(dir / name);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return std::move(*c);
}

TEST(DbAccess, OpenAppliesWalAndForeignKeys) {
  TempDir dir;
  auto c = open_in(dir);
  // These two settings belong to a connection and are not stored in the file, so they must be
  // asked of c itself. SQLite normally leaves foreign keys off; the timeout is in milliseconds.
  EXPECT_EQ(*c.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*c.query_int64("PRAGMA busy_timeout"), 5000);
  // The journal mode is a property of the file: another program sees it.
  EXPECT_EQ(sqlite3_cli(dir / "t.sqlite", "PRAGMA journal_mode;"), "wal\n");
}

TEST(DbAccess, OpenRefusesPathsSqliteCannotTake) {
  TempDir dir;
  // The byte 0xE9 followed by a dot is not valid UTF-8, the encoding SQLite expects of file names.
  // The path has to be refused before a file appears under some other spelling.
  const std::filesystem::path bad = dir.path() / std::string("caf\xe9.sqlite");
  auto r = Connection::open(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_sqlite());
  EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << r.error().display();
  EXPECT_FALSE(std::filesystem::exists(bad));

  // SQLite can create a missing file but not its missing folder, so the open fails with ENOENT.
  // The error keeps that number apart from the text, and the text ends with the path.
  const auto missing = dir.path() / "no-such-folder" / "x.sqlite";
  auto r2 = Connection::open(missing);
  ASSERT_FALSE(r2);
  // The system's message in the user's language, never SQLite's English.
  EXPECT_TRUE(r2.error().display().starts_with("base de datos: " + vq::util::errno_message(ENOENT) + " (os error 2)"))
      << r2.error().display();
  EXPECT_EQ(r2.error().system_errno(), ENOENT);
  EXPECT_TRUE(r2.error().display().ends_with(": " + missing.string())) << r2.error().display();
}

TEST(DbAccess, TransactionFailureLeavesNothing) {
  TempDir dir;
  auto c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  ASSERT_TRUE(c.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {1, "uno"}));

  // The first insert succeeds and the second repeats id 1. Returning the error is what makes
  // db_transaction roll back, so row 2 must vanish as well.
  auto r = vq::db::db_transaction(c, [](Connection& t) -> DbResult<void> {
    if (auto a = t.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {2, "dos"}); !a) return std::unexpected(a.error());
    if (auto b = t.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {1, "otra"}); !b) return std::unexpected(b.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: UNIQUE constraint failed: t.id");
  // An extended code carries the primary code in its low byte: 1555 is 6 * 256 + 19, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(r.error().source()->code, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY: extended codes are on
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(sqlite3_cli(dir / "t.sqlite", "SELECT id, v FROM t ORDER BY id;"), "1|uno\n");

  // A body that succeeds commits every statement.
  auto ok = vq::db::db_transaction(c, [](Connection& t) -> DbResult<int> {
    // Id 2 is free again only because the failed transaction above was rolled back.
    if (auto a = t.execute("INSERT INTO t (id, v) VALUES (?1, ?2)", {2, "dos"}); !a) return std::unexpected(a.error());
    if (auto b = t.execute("UPDATE t SET v = ?1 WHERE id = ?2", {"UNO", 1}); !b) return std::unexpected(b.error());
    return 7;
  });
  ASSERT_TRUE(ok);
  // The value returned by the body passes through db_transaction once the commit has succeeded.
  EXPECT_EQ(*ok, 7);
  EXPECT_EQ(sqlite3_cli(dir / "t.sqlite", "SELECT id, v FROM t ORDER BY id;"), "1|UNO\n2|dos\n");
}

TEST(DbAccess, FailingCommitLeavesNoTransactionOpen) {
  TempDir dir;
  auto c = open_in(dir);
  ASSERT_TRUE(
      c.execute_batch("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id) DEFERRABLE "
                      "INITIALLY DEFERRED);"));
  auto r = vq::db::db_transaction(c, [](Connection& t) -> DbResult<void> {
    // Parent 99 does not exist, yet this insert succeeds because the key is deferred. The body
    // therefore reports success, and only the commit can fail.
    auto a = t.execute("INSERT INTO child (id, parent) VALUES (1, 99)");
    if (!a) return std::unexpected(a.error());
    return {};
  });
  ASSERT_FALSE(r);  // the deferred key is checked at COMMIT
  EXPECT_EQ(r.error().display(), "base de datos: FOREIGN KEY constraint failed");
  // SQLite keeps a transaction open when COMMIT fails on a deferred key, so a rollback must
  // follow. Without it the next BEGIN would fail, and the count below would still see the child
  // row.
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(*c.query_int64("SELECT count(*) FROM child"), 0);
}

TEST(DbAccess, ColumnReadsFollowStorageClass) {
  TempDir dir;
  auto c = open_in(dir);
  // Column x has no declared type, so SQLite stores the values unconverted. The blob x'32' holds
  // the same byte as the text '2', and c328 is broken UTF-8 because 28 cannot continue a sequence
  // begun by c3; the cast does not check that.
  ASSERT_TRUE(
      c.execute_batch("CREATE TABLE v (name TEXT, x);"
                      "INSERT INTO v VALUES ('int', 2), ('neg', -9223372036854775808), ('real', 2.0), ('text', '2'),"
                      " ('blob', x'32'), ('null', NULL), ('badutf8', CAST(x'c328' AS TEXT)), ('utf8', 'año');"));
  enum Want { Int, Bool, Text, OptInt, OptText };
  struct Case {
    const char* row;
    Want want;
    bool ok;
    std::string value;  // expected value as text ("" for absent)
  };
  // Nothing is converted between storage classes: 2.0 is no integer although it is whole, and the
  // text '2' is not parsed. NULL is accepted by the optional types alone, and an integer reads as
  // a bool.
  const Case cases[] = {
      {"int", Int, true, "2"},        {"int", Bool, true, "true"},  {"neg", Int, true, "-9223372036854775808"},
      {"real", Int, false, ""},       {"real", Bool, false, ""},    {"text", Int, false, ""},
      {"blob", Int, false, ""},       {"null", Int, false, ""},     {"null", OptInt, true, ""},
      {"null", OptText, true, ""},    {"null", Text, false, ""},    {"int", Text, false, ""},
      {"blob", Text, false, ""},      {"badutf8", Text, false, ""}, {"utf8", Text, true, "año"},
      {"utf8", OptText, true, "año"}, {"int", OptInt, true, "2"},   {"real", OptInt, false, ""},
  };
  for (const auto& k : cases) {
    // The row reader turns each type into text, so one table can hold the expected values. An
    // error from get is returned from the reader and comes out as the result of query_one.
    auto r = c.query_one("SELECT x FROM v WHERE name = ?1", {k.row}, [&](const Row& row) -> DbResult<std::string> {
      switch (k.want) {
        case Int: {
          auto v = row.get<std::int64_t>(0);
          if (!v) return std::unexpected(v.error());
          return std::to_string(*v);
        }
        case Bool: {
          auto v = row.get<bool>(0);
          if (!v) return std::unexpected(v.error());
          return std::string(*v ? "true" : "false");
        }
        case Text:
          return row.get<std::string>(0);
        case OptInt: {
          auto v = row.get<std::optional<std::int64_t>>(0);
          if (!v) return std::unexpected(v.error());
          return *v ? std::to_string(**v) : "";
        }
        case OptText: {
          auto v = row.get<std::optional<std::string>>(0);
          if (!v) return std::unexpected(v.error());
          return v->value_or("");
        }
      }
      return std::string();
    });
    EXPECT_EQ(r.has_value(), k.ok) << k.row << " as " << k.want;
    if (r) {
      EXPECT_EQ(*r, k.value) << k.row;
    } else {
      EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << r.error().display();
    }
  }
}

TEST(DbAccess, StatementRulesFailBeforeRunning) {
  TempDir dir;
  auto c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (a INTEGER, b TEXT);"));
  struct Case {
    const char* what;
    std::function<DbResult<std::int64_t>()> run;
  };
  // SQLite itself would let some of these through: a parameter without a value counts as NULL, and
  // preparing a text compiles its first statement and leaves the rest. Without the layer's own
  // checks, too few values would store a NULL and a second statement would be dropped in silence.
  const Case cases[] = {
      {"too few values", [&] { return c.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {1}); }},
      {"too many values",
       [&] {
         return c.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {1, "x", 3});
       }},
      {"second statement", [&] { return c.execute("INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2)"); }},
      {"empty text", [&] { return c.execute("  -- nothing\n"); }},
      {"a result row", [&] { return c.execute("INSERT INTO t (a) VALUES (5) RETURNING a"); }},
      {"no row", [&] { return c.query_int64("SELECT a FROM t WHERE a = 42"); }},
  };
  for (const auto& k : cases) {
    auto r = k.run();
    ASSERT_FALSE(r) << k.what;
    // Breaking a rule of the layer gives the same kind of error as a refusal by SQLite, so callers
    // need no separate branch for it.
    EXPECT_TRUE(r.error().is_sqlite()) << k.what;
    EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << k.what;
  }
  // None of them ran.
  EXPECT_EQ(sqlite3_cli(dir / "t.sqlite", "SELECT count(*) FROM t;"), "0\n");
  // A trailing semicolon and comment are one statement.
  EXPECT_EQ(*c.execute("INSERT INTO t (a, b) VALUES (?1, ?2); -- done", {7, "siete"}), 1);
  EXPECT_EQ(*c.query_text("SELECT b FROM t WHERE a = ?1", {7}), "siete");
  // Text binds as TEXT, integers as INTEGER, absent optionals as NULL.
  ASSERT_TRUE(c.execute("INSERT INTO t (a, b) VALUES (?1, ?2)", {std::optional<std::int64_t>{}, std::string("x")}));
  // typeof shows the storage class, which a plain select would hide. Rowid order puts the row 7,
  // siete first and the row with the absent integer second.
  EXPECT_EQ(sqlite3_cli(dir / "t.sqlite", "SELECT typeof(a), typeof(b) FROM t ORDER BY rowid;"),
            "integer|text\nnull|text\n");
}

TEST(DbAccess, ErrorTexts) {
  // The three arrays are matched by index, so a new case needs an entry in each. An empty message
  // falls back to the code and SQLite's own text for it, as with code 5.
  const DbError cases[] = {
      DbError::sqlite(1, "no such table: x"),
      DbError::sqlite(5, ""),
      DbError::data_dir("/tmp/a b", "Permission denied"),
      DbError::invalid_settings("los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos"),
      DbError::credential("Couldn't access platform secure storage: no session bus"),
  };
  const char* display[] = {
      "base de datos: no such table: x",
      "base de datos: Error code 5: database is locked",
      "no se ha podido crear la carpeta de datos /tmp/a b: Permission denied",
      "ajustes no válidos: los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos",
      "gestor de credenciales del sistema: Couldn't access platform secure storage: no session bus",
  };
  const char* debug[] = {
      R"(Sqlite("no such table: x"))",
      R"(Sqlite("Error code 5: database is locked"))",
      R"(DataDir("/tmp/a b", "Permission denied"))",
      R"(InvalidSettings("los umbrales deben ser decrecientes (p. ej. 60 > 30 > 15) y no negativos"))",
      R"(Credential("Couldn't access platform secure storage: no session bus"))",
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].display(), display[i]);
    EXPECT_EQ(cases[i].debug(), debug[i]);
    // Only errors built with DbError::sqlite have a source. The test relies on position for this,
    // so those two must stay first.
    EXPECT_EQ(cases[i].source() != nullptr, i < 2);
  }
}

// A database that cannot grow (a full disk, here a page limit): the system's
// message for a full disk in the user's language, not SQLite's English.
TEST(DbAccess, AFullDatabaseSaysTheSystemsMessage) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_MESSAGES, nullptr);
  if (!std::setlocale(LC_MESSAGES, "es_ES.UTF-8")) GTEST_SKIP() << "the es_ES.UTF-8 locale is not installed";
  TempDir dir;
  auto c = open_in(dir);
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (v BLOB NOT NULL);"));
  const std::int64_t pages = c.query_int64("PRAGMA page_count").value();
  // The limit equals the present size, so the file cannot grow by a single page. A blob of
  // 1,000,000 bytes cannot fit in the room left, since a SQLite page holds at most 65,536.
  ASSERT_TRUE(c.execute_batch("PRAGMA max_page_count = " + std::to_string(pages) + ";"));
  auto r = c.execute("INSERT INTO t (v) VALUES (zeroblob(1000000))", {});
  // Put back before the next assertion, because a failed ASSERT leaves the function at once. The
  // Spanish text is still expected afterwards, so the message has to be fixed when the error
  // arises and not when it is displayed.
  std::setlocale(LC_MESSAGES, before.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: No queda espacio en el dispositivo (os error 28)");
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM t").value(), 0);
}

TEST(DbAccess, UnixNow) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {-1, 0}, {-86'400'000'000'000, 0}, {0, 0}, {1'999'999'999, 1}, {1'700'000'000'500'000'000, 1'700'000'000}};
  // Times before 1970 give 0 and fractions are cut off: 1,999,999,999 nanoseconds are 1 second,
  // not 2.
  for (const auto& [nanos, seconds] : cases) {
    vq::util::set_test_clock_nanos(nanos);
    EXPECT_EQ(vq::db::unix_now(), seconds) << nanos;
  }
  // The test clock outlives this test unless it is cleared. The strict comparison below also
  // proves the clearing, since the last faked time gives exactly 1,700,000,000.
  vq::util::clear_test_clock();
  EXPECT_GT(vq::db::unix_now(), 1'700'000'000);
}

// Two threads share one Db: one runs transactions that sometimes fail and roll
// back, the other writes single rows. Without serialisation the single rows
// would land inside the other thread's transaction (and vanish with its
// rollback), or the connection itself would be corrupted.
TEST(DbAccess, ThreadsDoNotInterleaveTransactions) {
  TempDir dir;
  auto db = std::make_shared<Db>(open_in(dir));
  ASSERT_TRUE(db->with([](Connection& c) {
    return c.execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, who TEXT NOT NULL, batch INTEGER NOT NULL);");
  }));
  // Five rows inserted without interruption get consecutive ids, so max(id) - min(id) is 4. One
  // single row landing among them would make it 5, which the last query looks for.
  constexpr int kBatches = 200, kRowsPerBatch = 5, kSingles = 1000;
  std::atomic<int> committed{0};
  std::thread batcher([&] {
    for (int b = 0; b < kBatches; ++b) {
      auto r = db->transaction([&](Connection& c) -> DbResult<void> {
        for (int i = 0; i < kRowsPerBatch; ++i) {
          if (auto x = c.execute("INSERT INTO t (who, batch) VALUES ('batch', ?1)", {b}); !x) {
            return std::unexpected(x.error());
          }
          // Yielding between inserts invites the other thread to write in the middle of the batch,
          // the moment at which missing serialisation would show.
          std::this_thread::yield();
        }
        // Batches 0, 3, 6 and so on up to 198 fail after their five inserts, so there is real work
        // to roll back.
        if (b % 3 == 0) return std::unexpected(DbError::ours("falla a propósito"));
        return {};
      });
      if (r) committed++;
    }
  });
  std::thread single([&] {
    for (int i = 0; i < kSingles; ++i) {
      auto r =
          db->with([&](Connection& c) { return c.execute("INSERT INTO t (who, batch) VALUES ('single', ?1)", {i}); });
      // A single row must never be refused or lost, whatever the batches do: the count of these
      // rows is compared with kSingles after both threads have ended.
      EXPECT_TRUE(r) << r.error().display();
    }
  });
  batcher.join();
  single.join();
  const auto file = dir / "t.sqlite";
  EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM t WHERE who = 'single';"), std::to_string(kSingles) + "\n");
  EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM t WHERE who = 'batch';"),
            std::to_string(committed.load() * kRowsPerBatch) + "\n");
  // Of 200 batches, (200 + 2) / 3 = 67 fail and 133 commit, which leaves 665 batch rows. The
  // rounding up accounts for batch 0, which fails too.
  EXPECT_EQ(committed.load(), kBatches - (kBatches + 2) / 3);
  // Each committed batch holds consecutive ids: nothing came in between.
  EXPECT_EQ(sqlite3_cli(file,
                        "SELECT count(*) FROM (SELECT batch, max(id) - min(id) AS span FROM t WHERE who = 'batch' "
                        "GROUP BY batch) WHERE span <> " +
                            std::to_string(kRowsPerBatch - 1) + ";"),
            "0\n");
}

// Two connections on one store file, as two programs on one data folder:
// edits that read the row before they write it, from both at once, all land;
// none is refused for a lock the other held for a moment.
TEST(DbAccess, TwoConnectionsEditingAtOnceRefuseNothing) {
  TempDir dir;
  // This comes first because it provides the schema; the second connection is opened plainly on
  // the same file and relies on finding the table there.
  auto first = vq::test::MigratedDb::open(dir / vq::test::kDbFileName);
  ASSERT_TRUE(first) << first.error();
  Db second(open_in(dir, vq::test::kDbFileName));
  constexpr int kEdits = 300;
  // Both threads use this one fingerprint, so their edits compete for a single row.
  const std::string fp(64, 'A');
  std::atomic<int> refused{0};
  std::string first_refusal;
  std::mutex refusal_text;
  auto edit = [&](Db& db, const char* who) {
    for (int i = 0; i < kEdits; ++i) {
      vq::db::CertMeta meta;
      meta.fingerprint = fp;
      meta.notes = std::string(who) + " " + std::to_string(i);
      // In WAL mode a transaction that has read and then wants to write is refused at once,
      // without the busy wait, if another connection has committed in between. A read followed by
      // a write therefore needs the write lock from the start, or this test counts refusals.
      if (auto r = vq::db::cert_meta_upsert(db, std::move(meta), who); !r) {
        // The old value of the counter is 0 for one thread only, so just the first refusal stores
        // its text for the final message.
        if (refused++ == 0) {
          std::lock_guard lock(refusal_text);
          first_refusal = r.error().display();
        }
      }
    }
  };
  std::thread a([&] { edit(first->db(), "equipo-a"); });
  std::thread b([&] { edit(second, "equipo-b"); });
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 0) << first_refusal;
  // The row holds the last edit of one of them, stamped after every other.
  const std::string notes = sqlite3_cli(dir / vq::test::kDbFileName, "SELECT notes FROM cert_meta;");
  // Either thread may finish last, but its last edit is number 299, one less than kEdits.
  EXPECT_TRUE(notes == "equipo-a 299\n" || notes == "equipo-b 299\n") << notes;
}

// A read takes a reader of its own beside the connection of the writes: it
// answers while a write holds that connection half-way, with the last commit,
// refuses to write, and is kept for the next read. Without a file (in memory)
// a read takes the one connection.
TEST(DbAccess, ReadsTakeAReaderOfTheirOwnBesideTheWrites) {
  TempDir dir;
  Db db(open_in(dir));
  ASSERT_TRUE(
      db.with([](Connection& c) { return c.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"); }));
  {
    // Held in an optional so that the lock can be given up in mid-scope, before the reader thread
    // is joined.
    std::optional<Db::Guard> held{db.lock()};
    // BEGIN IMMEDIATE takes SQLite's write lock as well. The value 2 stays uncommitted while the
    // reader runs, so the reader must see 1.
    ASSERT_TRUE((*held)->execute_batch("BEGIN IMMEDIATE; UPDATE t SET v = 2;"));
    std::promise<void> read;
    auto answered = read.get_future();
    std::thread reader([&] {
      auto conn = db.read();
      EXPECT_EQ(conn->query_int64("SELECT v FROM t").value(), 1) << "the write in progress";
      auto refused = conn->execute("UPDATE t SET v = 3");
      EXPECT_FALSE(refused);
      if (!refused) {
        // The mask drops the extended part of the code, so any variant of the read-only error is
        // accepted.
        EXPECT_EQ(refused.error().source()->code & 0xff, 8) << refused.error().display();  // SQLITE_READONLY
      }
      // Signalled after both the read and the refused write, so the wait below covers the two of
      // them.
      read.set_value();
    });
    // A read that waits for the write is let go at the commit, so that the
    // test fails instead of waiting for itself.
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the read waited for the connection of the writes";
    EXPECT_TRUE((*held)->execute_batch("COMMIT"));
    // The lock must be released before the join: a reader waiting for it would otherwise never
    // end, and neither would the test.
    held.reset();
    reader.join();
  }
  const sqlite3* first = nullptr;
  {
    auto conn = db.read();
    EXPECT_EQ(conn->query_int64("SELECT v FROM t").value(), 2);
    first = conn->handle();
    // The writer's lock can be taken while conn is still held, which works only because the reader
    // is a separate connection. The inner scope then returns the reader, so that the next read can
    // be given the same handle.
    EXPECT_NE(first, db.lock()->handle());
  }
  EXPECT_EQ(db.read()->handle(), first) << "the reader was not kept";

  // A second connection to :memory: would open an empty database of its own, so reads have to
  // share the one connection here.
  auto memory = Connection::open(":memory:");
  ASSERT_TRUE(memory);
  Db in_memory(std::move(*memory));
  // The guard is a temporary that ends with this statement. Keeping it would block the read below,
  // which needs the same connection.
  const sqlite3* one = in_memory.lock()->handle();
  EXPECT_EQ(in_memory.read()->handle(), one);
}

TEST(DbAccessDeathTest, PoisonedLockEndsTheProcess) {
  TempDir dir;
  auto db = std::make_shared<Db>(open_in(dir));
  // The block runs in a child process, so its end leaves the other tests alone; the child's error
  // output must contain "db mutex". GoogleTest runs suites named with DeathTest before the others.
  EXPECT_DEATH(
      {
        try {
          auto g = db->lock();
          // The exception destroys the guard during unwinding and so marks the lock as poisoned.
          // Catching it does not undo that: the next lock() ends the process, because the
          // connection may have been left half-way through its work.
          throw 1;
        } catch (int) {
        }
        auto again = db->lock();
      },
      "db mutex");
}

}  // namespace
