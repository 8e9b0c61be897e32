// A migrated database in a scratch folder, the sqlite3 tool beside it, and a
// memory credential store in place of the Secret Service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "db/migrations.hpp"
#include "platform/credentials.hpp"
#include "test_support.hpp"

namespace vq::test {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = vq::db::Connection::open(file());
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE(vq::db::db_migrate(*c));
    db = std::make_shared<vq::db::Db>(std::move(*c));
    credentials = vq::platform::make_memory_credential_store();
    vq::platform::set_credential_store(credentials);
  }
  void TearDown() override { vq::platform::set_credential_store(nullptr); }

  std::filesystem::path file() const { return dir / "velmoranquist.sqlite"; }

  // The sqlite3 tool's output for a query on the database file.
  std::string cli(const std::string& sql) const {
    const auto r = run_command({"sqlite3", file().string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  void exec(const std::string& sql, vq::db::Params params = {}) {
    auto r = db->with([&](vq::db::Connection& c) { return c.execute(sql, params); });
    ASSERT_TRUE(r) << r.error().display();
  }

  TempDir dir;
  std::shared_ptr<vq::db::Db> db;
  std::shared_ptr<vq::platform::CredentialStore> credentials;
};

}  // namespace vq::test
