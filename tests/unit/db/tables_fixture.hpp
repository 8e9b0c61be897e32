// A fresh database file at the current schema version for the table tests,
// with the sqlite3 tool as an independent reader and writer of the same file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace vq::test {

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = db::Connection::open(file());
    ASSERT_TRUE(conn) << conn.error().display();
    ASSERT_TRUE(db::db_migrate(*conn));
    db_ = std::make_unique<db::Db>(std::move(*conn));
    util::set_test_clock_seconds(1'700'000'000);
  }
  void TearDown() override { util::clear_test_clock(); }

  std::filesystem::path file() const { return dir_ / "velmoranquist.sqlite"; }
  db::Db& db() { return *db_; }

  // Runs SQL through the sqlite3 tool on the same file; returns its output
  // ("|" between columns, one line per row).
  std::string cli(const std::string& sql) {
    const auto r = run_command({"sqlite3", "-batch", file().string(), sql});
    EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.err;
    return r.out;
  }

  // Makes every write of the table whose key column equals `key` fail with
  // the message "refused", so that a later statement of a batch fails.
  void refuse_key(const std::string& table, const std::string& column, const std::string& key) {
    cli("CREATE TRIGGER refuse_" + table + "_i BEFORE INSERT ON " + table + " WHEN NEW." + column + " = '" + key +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::Db> db_;
};

}  // namespace vq::test
