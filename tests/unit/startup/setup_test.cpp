/*
 * Runs start-up in a scratch home and inspects what it leaves behind: the database file, read back
 * through sqlite3_cli, and the states registered in the AppHandle. The cases go from a fresh
 * profile and a second start to a data folder that cannot be made or opened and a migration that
 * fails. Another case lets a forked child fault, so that the next start finds its panic log and
 * moves it into the database. The last test stands apart: it changes the locale of the whole
 * process and returns it to "C" before it asserts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/migrations.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "scratch_home.hpp"
#include "startup/startup.hpp"
#include "util/fault.hpp"
#include "vault/state.hpp"

namespace {

using vq::test::sqlite3_cli;

// The data and state folders of the program in a scratch home.
class SetupTest : public ::testing::Test {
 protected:
  // These paths are spelled out from the scratch home, not asked of start-up, so a changed folder
  // or log name shows up as a failing test.
  std::filesystem::path data_dir() const { return dir.data_home() / "es.marlowquendisvar.velmoranquist"; }
  std::filesystem::path db_file() const { return data_dir() / vq::test::kDbFileName; }
  std::filesystem::path panic_log() const {
    return dir.state_home() / "es.marlowquendisvar.velmoranquist" / "velmoranquist-panic.log";
  }

  vq::test::ScratchHome dir;
};

TEST_F(SetupTest, FreshProfileGetsCurrentSchemaAndStates) {
  vq::util::AppHandle app;
  auto r = vq::startup::setup_shared_states(app);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sqlite3_cli(db_file(), "PRAGMA user_version;"), std::to_string(vq::db::kSchemaVersion) + "\n");
  // sqlite_master also lists tables that SQLite creates for itself, so they count towards the 12.
  // A migration that adds or drops a table changes this number.
  EXPECT_EQ(sqlite3_cli(db_file(), "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "12\n");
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
  // The first handle is still in scope, so this start runs beside it in the same process.
  vq::util::AppHandle again;
  ASSERT_TRUE(vq::startup::setup_shared_states(again));
  EXPECT_EQ(sqlite3_cli(db_file(), "PRAGMA user_version;"), std::to_string(vq::db::kSchemaVersion) + "\n");
}

TEST_F(SetupTest, DataFolderThatCannotBeCreated) {
  std::filesystem::create_directories(dir.data_home());
  // A plain file in the folder's place makes creation fail for root too, which permission bits
  // would not. Its parent has to exist first, hence the line above.
  vq::test::write_file(data_dir(), "un fichero");
  vq::util::AppHandle app;
  auto r = vq::startup::setup_shared_states(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_data_dir());
  EXPECT_TRUE(
      r.error().display().starts_with("no se ha podido crear la carpeta de datos " + data_dir().string() + ": "))
      << r.error().display();
  EXPECT_EQ(app.state<vq::db::Db>(), nullptr);
  EXPECT_EQ(app.state<vq::vault::VaultState>(), nullptr);
}

TEST_F(SetupTest, DataFolderThatSqliteCannotTake) {
  // The byte 0xff is never valid UTF-8, yet a Linux file name may contain it. The failure is
  // therefore expected as an SQLite error and not as a data folder error.
  setenv("XDG_DATA_HOME", (dir.path() / std::string("d\xff")).c_str(), 1);
  vq::util::AppHandle app;
  auto r = vq::startup::setup_shared_states(app);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_sqlite());
  EXPECT_TRUE(r.error().display().starts_with("base de datos: ")) << r.error().display();
}

TEST_F(SetupTest, FailingMigrationEndsStartUp) {
  std::filesystem::create_directories(data_dir());
  {
    // The inner block closes this connection before start-up opens the same file.
    auto c = vq::db::Connection::open(db_file());
    ASSERT_TRUE(c);
    ASSERT_TRUE(vq::db::db_migrate_steps(*c, std::span(vq::db::MIGRATIONS).first(4)));
    // This table takes the name that a later migration wants to create, so that step fails with
    // SQLite's own message.
    ASSERT_TRUE(c->execute_batch("CREATE TABLE dehu_seen (x);"));
  }
  vq::util::AppHandle app;
  auto r = vq::startup::setup_shared_states(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "base de datos: table dehu_seen already exists");
  EXPECT_EQ(app.state<vq::db::Db>(), nullptr);
  EXPECT_EQ(sqlite3_cli(db_file(), "PRAGMA user_version;"), "5\n");
}

TEST_F(SetupTest, PanicOfAFaultingChildIsImportedAtTheNextStart) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Keeps whatever the child prints to stderr while dying out of the test output.
    freopen("/dev/null", "w", stderr);
    vq::util::fault("se ha roto algo\r\n  con detalle  ");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // True only if a signal ended the child; a plain exit, whatever its code, fails here.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(std::filesystem::exists(panic_log()));

  vq::util::AppHandle app;
  ASSERT_TRUE(vq::startup::setup_shared_states(app));
  const std::string rows =
      sqlite3_cli(db_file(), "SELECT kind, message, context, user_note, sent FROM telemetry_errors ORDER BY id;");
  const std::string first = rows.substr(0, rows.find('\n'));
  EXPECT_TRUE(first.starts_with("panic|panicked at tests/unit/startup/setup_test.cpp:")) << rows;
  EXPECT_TRUE(first.ends_with(":|||0")) << rows;
  // The log becomes one row per line: the location header, then the two lines of the message. The
  // "\r" before the line break is dropped, while the spaces around "con detalle" stay.
  EXPECT_EQ(rows.substr(rows.find('\n') + 1), "panic|se ha roto algo|||0\npanic|  con detalle  |||0\n");
  // With the log gone, a later start cannot import the same panic twice.
  EXPECT_FALSE(std::filesystem::exists(panic_log()));
}

// The session's language reaches the C library's messages; numbers keep the
// "C" form. Needs the es_ES.UTF-8 locale (scripts/install-deps generates it).
TEST(SessionLanguage, SystemMessagesInTheSessionsLanguageNumbersInTheCForm) {
  vq::test::ScopedEnv env;
  // LC_ALL and LC_MESSAGES outrank LANG, and LANGUAGE can redirect the choice of translations, so
  // they are cleared to let LANG decide.
  env.set("LC_ALL", nullptr).set("LC_MESSAGES", nullptr).set("LC_NUMERIC", nullptr).set("LANGUAGE", nullptr);
  env.set("LANG", "es_ES.UTF-8");
  vq::startup::use_session_language();
  // The results are copied into strings because setlocale, strerror and localeconv return storage
  // that later calls may overwrite, such as the reset below.
  const std::string messages = std::setlocale(LC_MESSAGES, nullptr);
  const std::string message = std::strerror(ENOENT);
  const std::string point = std::localeconv()->decimal_point;
  char number[16];
  // Under Spanish number rules this would print "1,5", which would break code that expects a
  // point.
  std::snprintf(number, sizeof number, "%.1f", 1.5);
  const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_ALL, "C");  // the rest of the process as before

  EXPECT_EQ(messages, "es_ES.UTF-8");
  EXPECT_EQ(message, "No existe el fichero o el directorio");
  EXPECT_EQ(numeric, "C");
  EXPECT_EQ(point, ".");
  EXPECT_STREQ(number, "1.5");
}

}  // namespace
