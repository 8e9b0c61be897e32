/*
 * Checks how a panic log on disk is turned into telemetry_errors rows. Each test writes a file at
 * log(), calls import(), and then looks at the rows through messages() and at whether the file
 * still exists. A log that is read is deleted, even with telemetry off, when nothing is queued; a
 * file refused for its kind, owner or encoding stays and yields no rows.
 */
#include "db/panic_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "db/settings.hpp"
#include "db_fixture.hpp"

namespace {

class PanicImportTest : public vq::test::DbTest {
 protected:
  std::filesystem::path log() const { return dir / "velmoranquist-panic.log"; }
  void import() { vq::db::panic_log_import_from(db(), log()); }
  std::string messages() { return cli("SELECT kind || '[' || message || ']' FROM telemetry_errors ORDER BY id;"); }
};

TEST_F(PanicImportTest, LinesBecomeReports) {
  std::string many;
  std::string expected;
  for (int i = 1; i <= 25; ++i) {
    // Blank lines alternate between empty ones and ones holding only a space, a tab or U+3000.
    // They must not use up the limit: 25 lines with text go in and the first 20 come out.
    many += "línea " + std::to_string(i) + "\n" + (i % 2 ? "\n" : " \t\r\n\xE3\x80\x80\n");  // blank lines between
    if (i <= 20) expected += "panic[línea " + std::to_string(i) + "]\n";
  }
  struct Case {
    std::string content;
    std::string reports;
  };
  // A carriage return is dropped only as part of CR LF; one inside a line, or at the end of a last
  // line without LF, stays in the message.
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
  ASSERT_TRUE(vq::db::settings_store(db(), s));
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
    // symlink_status looks at the link itself and does not follow it, so this shows that the link
    // is still there.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(log())), std::string(k.what) != "missing")
        << k.what;
  }
  EXPECT_EQ(vq::test::read_file(target), "no debe leerse\n");
}

}  // namespace
