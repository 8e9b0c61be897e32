/*
 * Checks the schema migrations against SQLite files in temporary folders. A test usually opens a
 * Connection, brings the database to a chosen version by running the first steps of MIGRATIONS,
 * and then lets db_migrate do the rest. Results are mostly read back from the file through
 * sqlite3_cli, so they show what was committed and not only what the connection sees. The cases
 * cover an empty database, rows seeded at earlier versions, steps made to fail by a table that
 * already exists, the number of commits, and version numbers at or outside the range of the steps.
 */
#include "db/migrations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>

#include "db_fixture.hpp"
#include "test_support.hpp"

namespace {

// What `PRAGMA user_version` prints at the latest version.
const std::string kLatest = std::to_string(vq::db::kSchemaVersion) + "\n";

using vq::db::Connection;
using vq::test::TempDir;

using vq::test::sqlite3_cli;

// Every object of the database and every column, in order, as the sqlite3 tool reports them.
std::string schema_of(const std::filesystem::path& file) {
  // Two statements run in one call and their output is joined: first one line per object, then one
  // line per column. Both are sorted, so the text does not depend on the order in which the steps
  // created things. ifnull prints '-' for a column without a default, which keeps it apart from a
  // default of '' (printed with its quotes).
  return sqlite3_cli(
      file,
      "SELECT m.type || ' ' || m.name || ' ' || m.tbl_name FROM sqlite_master m ORDER BY m.name;"
      "SELECT m.name || '.' || p.name || ' ' || p.type || ' ' || p.\"notnull\" || ' ' || ifnull(p.dflt_value, '-')"
      " || ' ' || p.pk FROM sqlite_master m JOIN pragma_table_info(m.name) p"
      " WHERE m.type = 'table' AND m.name <> 'sqlite_sequence' ORDER BY m.name, p.cid;");
}

// Object lines read "type name table"; column lines read "table.column type notnull default pk".
// For example, "dehu_realizadas.identificador TEXT 1 - 2" is a NOT NULL text column with no
// default that comes second in the primary key. A pk of 0 means the column is outside the key. Any
// step that changes the final schema has to change this text too.
const char* const kLatestSchema =
    "table bundle_checks bundle_checks\n"
    "table cert_meta cert_meta\n"
    "table dehu_accesos dehu_accesos\n"
    "table dehu_clients dehu_clients\n"
    "table dehu_downloads dehu_downloads\n"
    "table dehu_realizadas dehu_realizadas\n"
    "table dehu_realizadas_check dehu_realizadas_check\n"
    "table dehu_seen dehu_seen\n"
    "table dehu_status dehu_status\n"
    "table settings settings\n"
    "index sqlite_autoindex_bundle_checks_1 bundle_checks\n"
    "index sqlite_autoindex_cert_meta_1 cert_meta\n"
    "index sqlite_autoindex_dehu_accesos_1 dehu_accesos\n"
    "index sqlite_autoindex_dehu_clients_1 dehu_clients\n"
    "index sqlite_autoindex_dehu_downloads_1 dehu_downloads\n"
    "index sqlite_autoindex_dehu_realizadas_1 dehu_realizadas\n"
    "index sqlite_autoindex_dehu_realizadas_check_1 dehu_realizadas_check\n"
    "index sqlite_autoindex_dehu_seen_1 dehu_seen\n"
    "index sqlite_autoindex_dehu_status_1 dehu_status\n"
    "index sqlite_autoindex_settings_1 settings\n"
    "table sqlite_sequence sqlite_sequence\n"
    "table telemetry_errors telemetry_errors\n"
    "bundle_checks.bundle_sha256 TEXT 1 - 1\n"
    "bundle_checks.fingerprint TEXT 1 - 2\n"
    "bundle_checks.matches INTEGER 1 - 0\n"
    "cert_meta.fingerprint TEXT 0 - 1\n"
    "cert_meta.alias TEXT 1 '' 0\n"
    "cert_meta.issued_by TEXT 1 '' 0\n"
    "cert_meta.owner TEXT 1 '' 0\n"
    "cert_meta.notes TEXT 1 '' 0\n"
    "cert_meta.tags TEXT 1 '' 0\n"
    "cert_meta.updated_at INTEGER 1 - 0\n"
    "cert_meta.updated_by TEXT 1 '' 0\n"
    "cert_meta.client TEXT 1 '' 0\n"
    "cert_meta.dehu_enabled INTEGER 1 0 0\n"
    "dehu_accesos.identificador TEXT 0 - 1\n"
    "dehu_accesos.clave TEXT 1 - 0\n"
    "dehu_accesos.nif TEXT 1 - 0\n"
    "dehu_accesos.tipo TEXT 1 - 0\n"
    "dehu_accesos.concepto TEXT 1 '' 0\n"
    "dehu_accesos.at INTEGER 1 - 0\n"
    "dehu_accesos.by TEXT 1 - 0\n"
    "dehu_accesos.via TEXT 1 '' 0\n"
    "dehu_accesos.fecha_evento TEXT 1 '' 0\n"
    "dehu_accesos.documento TEXT 1 '' 0\n"
    "dehu_accesos.justificante TEXT 1 '' 0\n"
    "dehu_accesos.nota TEXT 1 '' 0\n"
    "dehu_clients.nif TEXT 0 - 1\n"
    "dehu_clients.nombre TEXT 1 - 0\n"
    "dehu_clients.entidad INTEGER 1 0 0\n"
    "dehu_clients.enabled INTEGER 1 1 0\n"
    "dehu_clients.deleted INTEGER 1 0 0\n"
    "dehu_clients.updated_at INTEGER 1 - 0\n"
    "dehu_clients.updated_by TEXT 1 '' 0\n"
    "dehu_downloads.identificador TEXT 0 - 1\n"
    "dehu_downloads.nif TEXT 1 '' 0\n"
    "dehu_downloads.rel_path TEXT 1 - 0\n"
    "dehu_downloads.at INTEGER 1 - 0\n"
    "dehu_downloads.by TEXT 1 '' 0\n"
    "dehu_realizadas.fingerprint TEXT 1 - 1\n"
    "dehu_realizadas.identificador TEXT 1 - 2\n"
    "dehu_realizadas.item_json TEXT 1 - 0\n"
    "dehu_realizadas.listed_at INTEGER 1 - 0\n"
    "dehu_realizadas.file_path TEXT 1 '' 0\n"
    "dehu_realizadas.downloaded_at INTEGER 0 - 0\n"
    "dehu_realizadas.download_error TEXT 0 - 0\n"
    "dehu_realizadas_check.fingerprint TEXT 0 - 1\n"
    "dehu_realizadas_check.checked_at INTEGER 1 - 0\n"
    "dehu_realizadas_check.error TEXT 0 - 0\n"
    "dehu_seen.identificador TEXT 0 - 1\n"
    "dehu_seen.fingerprint TEXT 1 '' 0\n"
    "dehu_seen.seen INTEGER 1 1 0\n"
    "dehu_seen.at INTEGER 1 - 0\n"
    "dehu_seen.by TEXT 1 '' 0\n"
    "dehu_status.fingerprint TEXT 0 - 1\n"
    "dehu_status.nif TEXT 1 - 0\n"
    "dehu_status.checked_at INTEGER 1 - 0\n"
    "dehu_status.notificaciones INTEGER 1 0 0\n"
    "dehu_status.comunicaciones INTEGER 1 0 0\n"
    "dehu_status.oldest_ts INTEGER 0 - 0\n"
    "dehu_status.items_json TEXT 1 '[]' 0\n"
    "dehu_status.error TEXT 0 - 0\n"
    "dehu_status.via TEXT 0 - 0\n"
    "dehu_status.known_at INTEGER 0 - 0\n"
    "settings.key TEXT 0 - 1\n"
    "settings.value TEXT 1 - 0\n"
    "telemetry_errors.id INTEGER 0 - 1\n"
    "telemetry_errors.ts INTEGER 1 - 0\n"
    "telemetry_errors.kind TEXT 1 - 0\n"
    "telemetry_errors.message TEXT 1 - 0\n"
    "telemetry_errors.context TEXT 1 '' 0\n"
    "telemetry_errors.user_note TEXT 1 '' 0\n"
    "telemetry_errors.sent INTEGER 1 0 0\n";

// Runs every step on a new file, then runs the migration again on the same connection, which must
// succeed and leave the version and schema as they were.
TEST(Migrations, EmptyDatabaseReachesVersionTwelve) {
  TempDir dir;
  const auto file = dir / "v.sqlite";
  {
    // The inner block ends the life of the connection before the sqlite3 tool opens the file.
    auto c = Connection::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate(*c));
    // A second run finds nothing to do.
    ASSERT_TRUE(vq::db::db_migrate(*c));
  }
  EXPECT_EQ(sqlite3_cli(file, "PRAGMA user_version;"), kLatest);
  EXPECT_EQ(schema_of(file), kLatestSchema);
  // The column listing has no field for AUTOINCREMENT, so the stored CREATE TABLE text is searched
  // instead; LIKE yields 1 when it is found.
  EXPECT_EQ(sqlite3_cli(file, "SELECT sql LIKE '%AUTOINCREMENT%' FROM sqlite_master WHERE name = 'telemetry_errors';"),
            "1\n");
}

// Rows written at each version, checked after the migration to the latest.
struct Seed {
  int from;  // the first version at which the table exists
  const char* insert;
  const char* check;  // a query run at the latest version
  const char* expect;
  // Needed for the row 'BB': its insert does not name known_at, yet 9, its checked_at, is expected
  // there. The migration fills that in for rows written up to version 10. The final column has no
  // default, so the same insert made once the column exists would leave it null.
  int until = INT_MAX;  // the last version at which the row is written as `expect` needs
};
// The inserts leave out columns that have defaults or come later, and some checks read those
// columns back: "AA|mío|5||0" shows client as an empty text between two bars and dehu_enabled as
// 0. The two dehu_status checks need a WHERE because both seeds can be in the table at once; the
// other tables get one row each.
const Seed kSeeds[] = {
    {1, "INSERT INTO cert_meta (fingerprint, alias, updated_at) VALUES ('AA', 'mío', 5);",
     "SELECT fingerprint, alias, updated_at, client, dehu_enabled FROM cert_meta;", "AA|mío|5||0\n"},
    {1, "INSERT INTO settings (key, value) VALUES ('settings', '{}');", "SELECT key, value FROM settings;",
     "settings|{}\n"},
    // A status without an error knew its items when it was checked; a failed one knew none.
    {3, "INSERT INTO dehu_status (fingerprint, nif, checked_at) VALUES ('BB', '1X', 9);",
     "SELECT fingerprint, nif, checked_at, items_json, ifnull(via, 'null'), ifnull(known_at, 'null') FROM dehu_status "
     "WHERE fingerprint = 'BB';",
     "BB|1X|9|[]|null|9\n", 10},
    {3, "INSERT INTO dehu_status (fingerprint, nif, checked_at, error) VALUES ('BC', '1X', 8, 'fallo');",
     "SELECT fingerprint, ifnull(known_at, 'null') FROM dehu_status WHERE fingerprint = 'BC';", "BC|null\n"},
    {5, "INSERT INTO telemetry_errors (ts, kind, message) VALUES (1, 'panic', 'm');",
     "SELECT id, kind, message, sent FROM telemetry_errors;", "1|panic|m|0\n"},
    {6, "INSERT INTO dehu_seen (identificador, at) VALUES ('N1', 3);", "SELECT identificador, seen FROM dehu_seen;",
     "N1|1\n"},
    {7, "INSERT INTO dehu_realizadas (fingerprint, identificador, item_json, listed_at) VALUES ('CC', 'R1', '{}', 4);",
     "SELECT fingerprint, identificador FROM dehu_realizadas;", "CC|R1\n"},
    {8, "INSERT INTO dehu_clients (nif, nombre, updated_at) VALUES ('B1', 'Cliente', 2);",
     "SELECT nif, nombre, enabled, deleted FROM dehu_clients;", "B1|Cliente|1|0\n"},
    {9, "INSERT INTO dehu_downloads (identificador, rel_path, at) VALUES ('D1', 'a/b.pdf', 8);",
     "SELECT identificador, rel_path FROM dehu_downloads;", "D1|a/b.pdf\n"},
    {12, "INSERT INTO bundle_checks (bundle_sha256, fingerprint, matches) VALUES ('ab', 'CD', 0);",
     "SELECT bundle_sha256, fingerprint, matches FROM bundle_checks;", "ab|CD|0\n"},
};

// Starts once from each version below the latest, with a new file each time, and writes every seed
// that fits that version before migrating. A seed whose `from` equals kSchemaVersion is not
// inserted in this loop; its check then only has to run and find an empty table.
TEST(Migrations, EachEarlierVersionMigratesWithRowsIntact) {
  for (int stop = 0; stop < vq::db::kSchemaVersion; ++stop) {
    TempDir dir;
    const auto file = dir / "v.sqlite";
    auto c = Connection::open(file);
    ASSERT_TRUE(c);
    // The first `stop` steps lead to version `stop`: with 3, steps 1 to 3 run and user_version
    // becomes 3. With 0 the span is empty and the database stays blank.
    ASSERT_TRUE(vq::db::db_migrate_steps(*c, std::span(vq::db::MIGRATIONS).first(static_cast<std::size_t>(stop))));
    ASSERT_EQ(*vq::db::db_user_version(*c), stop);
    for (const auto& s : kSeeds) {
      // Both ends count, so the seed with from 3 and until 10 is written for stops 3 to 10 and
      // left out at 11.
      if (s.from <= stop && stop <= s.until) {
        ASSERT_TRUE(c->execute_batch(s.insert)) << s.insert;
      }
    }
    ASSERT_TRUE(vq::db::db_migrate(*c)) << "from " << stop;
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA user_version;"), kLatest);
    for (const auto& s : kSeeds) {
      // The same condition as for the insert decides what to expect. Where the row was not written
      // the query must print nothing, which also shows that the migration adds no rows of its own
      // to these tables.
      EXPECT_EQ(sqlite3_cli(file, s.check), s.from <= stop && stop <= s.until ? s.expect : "")
          << "from " << stop << ": " << s.check;
    }
  }
}

// On a database that is already past version 0, each step commits by itself. When one fails, the
// steps before it stay and the failing one leaves no trace, neither in the tables nor in
// user_version.
TEST(Migrations, FailingStepKeepsLastCommittedVersion) {
  struct Case {
    int stop;           // the version the database is at
    const char* block;  // makes a later step fail
    int left_at;        // the version afterwards
    const char* error;
    const char* absent;  // a table the failing step would create, rolled back
  };
  // In the first case step 5 commits and step 6 fails on dehu_seen, so the version stays at 5. The
  // absent table, dehu_realizadas, belongs to step 7 there: its absence shows that the run stopped
  // at the failure and did not go on to later steps.
  const Case cases[] = {
      {4, "CREATE TABLE dehu_seen (x);", 5, "base de datos: table dehu_seen already exists", "dehu_realizadas"},
      // Step 7 fails at its second table: its first one is rolled back too.
      {6, "CREATE TABLE dehu_realizadas_check (x);", 6, "base de datos: table dehu_realizadas_check already exists",
       "dehu_realizadas"},
      // Step 8 fails at its table after its column was added: the column goes too.
      {7, "CREATE TABLE dehu_clients (x);", 7, "base de datos: table dehu_clients already exists", "dehu_downloads"},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const auto file = dir / "v.sqlite";
    auto c = Connection::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate_steps(*c, std::span(vq::db::MIGRATIONS).first(static_cast<std::size_t>(k.stop))));
    // The blocker is created after the first steps have run, so only a later CREATE TABLE of the
    // same name can collide with it. Its single column x plays no part.
    ASSERT_TRUE(c->execute_batch(k.block));
    auto r = vq::db::db_migrate(*c);
    ASSERT_FALSE(r) << k.stop;
    EXPECT_EQ(r.error().display(), k.error);
    // A failed step must roll back before returning. A transaction left open would swallow
    // whatever the caller runs next on this connection.
    EXPECT_FALSE(c->in_transaction());
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA user_version;"), std::to_string(k.left_at) + "\n");
    EXPECT_EQ(sqlite3_cli(file, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + k.absent + "';"),
              "0\n");
    // SQLite undoes ALTER TABLE on rollback like other changes, so a column added earlier in step
    // 8 must be gone. The sqlite_master count above looks up tables by name and would not notice a
    // leftover column.
    if (k.stop == 7) {
      EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM pragma_table_info('dehu_status') WHERE name = 'via';"), "0\n");
    }
  }
}

// SQLite calls this just before each commit, with the pointer given at registration. It has to
// return 0: any other value turns the commit into a rollback.
int count_commit(void* count) {
  ++*static_cast<int*>(count);
  return 0;
}

// A fresh database commits once for all the steps; one at version 4 commits
// each of the steps it still needs. A step that fails on a fresh database
// keeps the steps before it, as separate commits would.
TEST(Migrations, FreshDatabaseInOneCommit) {
  // A null block means that the migration must succeed. In the last two cases the blocking table
  // exists but user_version is still 0, so the database counts as fresh: with dehu_seen in the
  // way, steps 1 to 5 land in one commit and step 6 is undone, leaving version 5.
  struct Case {
    int stop;
    const char* block;
    int commits;
    int left_at;
  } cases[] = {
      {0, nullptr, 1, vq::db::kSchemaVersion},
      {4, nullptr, vq::db::kSchemaVersion - 4, vq::db::kSchemaVersion},
      {0, "CREATE TABLE dehu_seen (x);", 1, 5},
      {0, "CREATE TABLE dehu_realizadas_check (x);", 1, 6},
  };
  for (const auto& k : cases) {
    TempDir dir;
    const auto file = dir / "v.sqlite";
    auto c = Connection::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate_steps(*c, std::span(vq::db::MIGRATIONS).first(static_cast<std::size_t>(k.stop))));
    if (k.block) {
      ASSERT_TRUE(c->execute_batch(k.block));
    }
    // The counter and hook are set up after the first steps and the blocker, whose own commits
    // must not be counted.
    int commits = 0;
    sqlite3_commit_hook(c->handle(), &count_commit, &commits);
    auto r = vq::db::db_migrate(*c);
    // The hook holds a pointer to `commits`, which goes out of scope before the connection does,
    // so it is removed right after the run.
    sqlite3_commit_hook(c->handle(), nullptr, nullptr);
    EXPECT_EQ(r.has_value(), k.block == nullptr) << k.stop;
    EXPECT_EQ(commits, k.commits) << k.stop << " " << (k.block ? k.block : "");
    EXPECT_FALSE(c->in_transaction());
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA user_version;"), std::to_string(k.left_at) + "\n");
    // Compared for both ways of committing: one commit for all steps and one commit per step must
    // end in the same schema.
    if (k.left_at == vq::db::kSchemaVersion) {
      EXPECT_EQ(schema_of(file), kLatestSchema);
    }
  }
  // The failing step 7 is gone whole, its first table too; step 6 stayed.
  TempDir dir;
  // Repeats the last case to look at the tables and the error text, which the loop above does not
  // do.
  const auto file = dir / "v.sqlite";
  auto c = Connection::open(file);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE dehu_realizadas_check (x);"));
  auto r = vq::db::db_migrate(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: table dehu_realizadas_check already exists");
  // Of the two names only dehu_seen, made by step 6, may be found, hence 1. A count of 2 would
  // mean that half of step 7 was kept, and 0 that step 6 was lost as well.
  EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM sqlite_master WHERE name IN ('dehu_realizadas', 'dehu_seen');"),
            "1\n");
}

// Covers the latest version, one above it and a negative one. In each case db_migrate must
// succeed, run no step and leave the number as it is.
TEST(Migrations, VersionsBeyondTheLastRunNothing) {
  for (const std::string& version :
       {std::to_string(vq::db::kSchemaVersion), std::to_string(vq::db::kSchemaVersion + 1), std::string("-1")}) {
    TempDir dir;
    const auto file = dir / "v.sqlite";
    // Sets only the number, so the file has a version but no tables. The migration goes by that
    // number alone: at the latest version it creates nothing, and the object count stays 0.
    sqlite3_cli(file, std::string("PRAGMA user_version = ") + version + ";");
    auto c = Connection::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate(*c)) << version;
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA user_version;"), version + "\n");
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM sqlite_master;"), "0\n");
  }
}

}  // namespace
