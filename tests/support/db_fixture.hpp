// The second rung: a database file migrated to the current schema, in a
// scratch folder, with the sqlite3 tool as an independent reader and writer
// of the same file. MigratedDb serves the PCs of an office and the
// benchmarks; DbTest is the fixture of the tests that need one database in a
// scratch home.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/settings.hpp"
#include "platform/credentials.hpp"
#include "scratch_home.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace vq::test {

// The file name the program gives its database.
inline constexpr const char* kDbFileName = "velmoranquist.sqlite";

class MigratedDb {
 public:
  // Opens (creating it and its folder) and migrates the database file; the
  // error names the step that failed.
  static std::expected<MigratedDb, std::string> open(const std::filesystem::path& file);
  // The same for kDbFileName in `folder`; throws std::runtime_error.
  explicit MigratedDb(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return file_; }
  db::Db& db() const { return *db_; }
  const std::shared_ptr<db::Db>& shared() const { return db_; }

 private:
  MigratedDb(std::filesystem::path file, std::shared_ptr<db::Db> db) : file_(std::move(file)), db_(std::move(db)) {}

  std::filesystem::path file_;
  std::shared_ptr<db::Db> db_;
};

// The sqlite3 tool's output for SQL on a database file ("|" between columns,
// one line per row); a run that fails fails the test.
inline std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
  const auto r = run_command({"sqlite3", "-batch", file.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
  return r.out;
}

// A migrated database at <scratch home>/velmoranquist.sqlite.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = MigratedDb::open(file());
    ASSERT_TRUE(migrated) << migrated.error();
    database = migrated->shared();
  }

  db::Db& db() { return *database; }
  std::filesystem::path file() const { return dir / kDbFileName; }

  // The sqlite3 tool's output for SQL on the database file.
  std::string cli(const std::string& sql) { return sqlite3_cli(file(), sql); }
  void exec(const std::string& sql, db::Params params = {}) {
    auto r = database->with([&](db::Connection& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r) << r.error().display();
  }
  // Makes every write of the table whose key column equals `key` fail with
  // the message "refused", so that a later statement of a batch fails.
  void refuse_key(const std::string& table, const std::string& column, const std::string& key) {
    cli("CREATE TRIGGER refuse_" + table + "_i BEFORE INSERT ON " + table + " WHEN NEW." + column + " = '" + key +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

  db::Settings settings() {
    auto s = db::settings_load(*database);
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : db::Settings{};
  }
  void store(const db::Settings& s) {
    auto r = db::settings_store(*database, s);
    ASSERT_TRUE(r) << r.error().display();
  }

  ScratchHome dir;
  std::shared_ptr<db::Db> database;
  std::shared_ptr<platform::CredentialStore> credentials = dir.credentials();
};

// The table tests: the same, with the process clock at 1'700'000'000.
class TablesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    util::set_test_clock_seconds(1'700'000'000);
  }
  void TearDown() override {
    util::clear_test_clock();
    DbTest::TearDown();
  }
};

}  // namespace vq::test
