#include "db/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "db/error_queue.hpp"
#include "db/migrations.hpp"
#include "db/panic_import.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "util/fault.hpp"
#include "vault/state.hpp"

namespace {

using vq::test::TempDir;

std::string cli(const std::filesystem::path& file, const std::string& sql) {
  const auto r = vq::test::run_command({"sqlite3", file.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Points the data and state folders of the program into a scratch folder.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    vq::platform::set_credential_store(vq::platform::make_memory_credential_store());
  }
  void TearDown() override { vq::platform::set_credential_store(nullptr); }

  std::filesystem::path data_dir() const { return dir / "data" / "es.marlowquendisvar.velmoranquist"; }
  std::filesystem::path db_file() const { return data_dir() / "velmoranquist.sqlite"; }
  std::filesystem::path panic_log() const {
    return dir / "state" / "es.marlowquendisvar.velmoranquist" / "velmoranquist-panic.log";
  }

  TempDir dir;
};

TEST_F(SetupTest, FreshProfileGetsCurrentSchemaAndStates) {
  vq::util::AppHandle app;
  auto r = vq::db::setup_app(app);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(cli(db_file(), "PRAGMA user_version;"), "10\n");
  EXPECT_EQ(cli(db_file(), "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "11\n");
  auto db = app.state<vq::db::Db>();
  ASSERT_NE(db, nullptr);
  auto vault = app.state<vq::vault::VaultState>();
  ASSERT_NE(vault, nullptr);
  EXPECT_EQ(vault->open, nullptr);
  // The registered Db is usable.
  auto s = vq::db::settings_load(*db);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, vq::db::Settings{});

  // A second start on the same folder opens it as it is.
  db.reset();
  vq::util::AppHandle again;
  ASSERT_TRUE(vq::db::setup_app(again));
  EXPECT_EQ(cli(db_file(), "PRAGMA user_version;"), "10\n");
}

TEST_F(SetupTest, DataFolderThatCannotBeCreated) {
  std::filesystem::create_directories(dir / "data");
  vq::test::write_file(data_dir(), "un fichero");
  vq::util::AppHandle app;
  auto r = vq::db::setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_data_dir());
  EXPECT_TRUE(
      r.error().display().starts_with("no se ha podido crear la carpeta de datos " + data_dir().string() + ": "))
      << r.error().display();
  EXPECT_EQ(app.state<vq::db::Db>(), nullptr);
  EXPECT_EQ(app.state<vq::vault::VaultState>(), nullptr);
}

TEST_F(SetupTest, DataFolderThatSqliteCannotTake) {
  setenv("XDG_DATA_HOME", (dir.path() / std::string("d\xff")).c_str(), 1);
  vq::util::AppHandle app;
  auto r = vq::db::setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_sqlite());
  EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << r.error().display();
}

TEST_F(SetupTest, FailingMigrationEndsStartUp) {
  std::filesystem::create_directories(data_dir());
  {
    auto c = vq::db::Connection::open(db_file());
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate_steps(*c, std::span(vq::db::MIGRATIONS).first(4)));
    ASSERT_TRUE(c->execute_batch("CREATE TABLE dehu_seen (x);"));
  }
  vq::util::AppHandle app;
  auto r = vq::db::setup_app(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: table dehu_seen already exists");
  EXPECT_EQ(app.state<vq::db::Db>(), nullptr);
  EXPECT_EQ(cli(db_file(), "PRAGMA user_version;"), "5\n");
}

TEST_F(SetupTest, PanicOfAFaultingChildIsImportedAtTheNextStart) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stderr);
    vq::util::fault("se ha roto algo\r\n  con detalle  ");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(panic_log()));

  vq::util::AppHandle app;
  ASSERT_TRUE(vq::db::setup_app(app));
  const std::string rows =
      cli(db_file(), "SELECT kind, message, context, user_note, sent FROM telemetry_errors ORDER BY id;");
  const std::string first = rows.substr(0, rows.find('\n'));
  EXPECT_TRUE(first.starts_with("panic|panicked at tests/unit/db/setup_test.cpp:")) << rows;
  EXPECT_TRUE(first.ends_with(":|||0")) << rows;
  EXPECT_EQ(rows.substr(rows.find('\n') + 1), "panic|se ha roto algo|||0\npanic|  con detalle  |||0\n");
  EXPECT_FALSE(std::filesystem::exists(panic_log()));
}

class PanicImportTest : public vq::test::DbFixture {
 protected:
  std::filesystem::path log() const { return dir / "velmoranquist-panic.log"; }
  void import() { vq::db::panic_log_import_from(*db, log()); }
  std::string messages() { return cli("SELECT kind || '[' || message || ']' FROM telemetry_errors ORDER BY id;"); }
};

TEST_F(PanicImportTest, LinesBecomeReports) {
  std::string many;
  std::string expected;
  for (int i = 1; i <= 25; ++i) {
    many += "línea " + std::to_string(i) + "\n" + (i % 2 ? "\n" : " \t\r\n\xE3\x80\x80\n");  // blank lines between
    if (i <= 20) expected += "panic[línea " + std::to_string(i) + "]\n";
  }
  struct Case {
    std::string content;
    std::string reports;
  };
  const Case cases[] = {
      {"panicked at src/a.cpp:1:2:\nboom\n", "panic[panicked at src/a.cpp:1:2:]\npanic[boom]\n"},
      {"uno\r\ndos\r\n", "panic[uno]\npanic[dos]\n"},
      {"a\rb\nfinal sin salto\r", "panic[a\rb]\npanic[final sin salto\r]\n"},
      {"  con blancos  \n\n\n", "panic[  con blancos  ]\n"},
      {"", ""},
      {"\n \n", ""},
      {many, expected},
  };
  for (const auto& k : cases) {
    exec("DELETE FROM telemetry_errors");
    vq::test::write_file(log(), k.content);
    import();
    EXPECT_EQ(messages(), k.reports) << k.content;
    EXPECT_FALSE(std::filesystem::exists(log()));
  }
}

TEST_F(PanicImportTest, TelemetryOffReadsAndDeletesButQueuesNothing) {
  vq::db::Settings s;
  s.telemetry_enabled = false;
  ASSERT_TRUE(vq::db::settings_store(*db, s));
  vq::test::write_file(log(), "panicked at x:1:1:\nboom\n");
  import();
  EXPECT_EQ(messages(), "");
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(PanicImportTest, FilesThatAreNotTheUsersOwnLogAreLeftAlone) {
  const auto target = dir / "otro.txt";
  vq::test::write_file(target, "no debe leerse\n");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"not UTF-8", [&] { vq::test::write_file(log(), "bad \xC3\x28 bytes\n"); }},
      {"symbolic link", [&] { std::filesystem::create_symlink(target, log()); }},
      {"folder", [&] { std::filesystem::create_directory(log()); }},
      {"named pipe", [&] { ASSERT_EQ(mkfifo(log().c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         vq::test::write_file(log(), "ajeno\n");
         if (geteuid() == 0) {
           ASSERT_EQ(chown(log().c_str(), 4242, 4242), 0);
         }
       }},
  };
  for (const auto& k : cases) {
    std::filesystem::remove_all(log());
    k.make();
    if (std::string(k.what) == "another user's file" && geteuid() != 0) continue;  // only root can give it away
    import();
    EXPECT_EQ(messages(), "") << k.what;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(log())), std::string(k.what) != "missing")
        << k.what;
  }
  EXPECT_EQ(vq::test::read_file(target), "no debe leerse\n");
}

}  // namespace
