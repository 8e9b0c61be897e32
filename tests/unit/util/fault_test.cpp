/*
 * Checks that a fatal fault writes an entry to the log in the user's state folder and then ends
 * the process by a signal. Since that would end the test program too, each fault runs in a forked
 * child, and the parent looks at the wait status and the log file afterwards. The child gets a
 * temporary state folder through its environment, so the tests share no log. The format of an
 * entry is also checked directly, without a fault.
 */
#include "util/fault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "util/app.hpp"

namespace {

using vq::test::TempDir;

// Runs `body` in a child process with XDG_STATE_HOME pointing at `state`;
// returns the child's wait status.
template <class F>
int in_child(const std::filesystem::path& state, F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so only the child's environment changes and the parent keeps its own.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // Keep the child's standard error out of the test output.
    freopen("/dev/null", "w", stderr);
    body();
    // Reached only if the body returns. _exit skips the exit handlers and the output buffers
    // copied from the parent, which would otherwise run or be written twice. Its normal exit makes
    // WIFSIGNALED false, so a fault that returned is noticed.
    _exit(0);
  }
  int status = 0;
  // Waits until the child has ended, so the log is complete when the caller reads it.
  waitpid(pid, &status, 0);
  return status;
}

std::filesystem::path log_in(const std::filesystem::path& state) {
  return state / std::string(vq::util::kAppIdentifier) / "velmoranquist-panic.log";
}

TEST(PanicLog, FaultAppendsEntryAndAbortsEachTime) {
  TempDir dir;
  const auto state = dir / "state";
  // The second round finds the file already there and must add to it. The folder does not exist
  // before the first round, so the fault has to create it.
  for (int round = 0; round < 2; ++round) {
    const int status = in_child(state, [] { vq::util::fault("boom"); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  }
  const std::string text = vq::test::read_file(log_in(state));
  // Line and column must not begin with 0. The path is relative, so the test has to be compiled
  // from the top of the source tree.
  const std::regex one(R"(panicked at tests/unit/util/fault_test\.cpp:[1-9][0-9]*:[1-9][0-9]*:\nboom\n)");
  // Both rounds fault at the same place in the source, so their entries are identical and the log
  // must split into two equal halves.
  ASSERT_EQ(text.size() % 2, 0u);
  const std::string first = text.substr(0, text.size() / 2);
  EXPECT_TRUE(std::regex_match(first, one)) << text;
  EXPECT_EQ(text, first + first);

  struct stat st {};
  ASSERT_EQ(stat(log_in(state).c_str(), &st), 0);
  // The mask leaves only the permission bits. The log is readable and writable by its owner alone,
  // and its folder is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(log_in(state).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PanicLog, EntryWithoutMessageAndWithManyLines) {
  EXPECT_EQ(vq::util::panic_entry("src\\lib.rs", 12, 5, "boom"), "panicked at src\\lib.rs:12:5:\nboom\n");
  // The length is 12 for the opening words with their blank, 10 for the path, 6 for :12:5: with
  // its colons, 1 for the line break and 5 for the message with its own.
  EXPECT_EQ(vq::util::panic_entry("src\\lib.rs", 12, 5, "boom").size(), 34u);
  // Without a message the closing colon goes as well, since nothing follows it.
  EXPECT_EQ(vq::util::panic_entry("a.cpp", 1, 2, std::nullopt), "panicked at a.cpp:1:2\n");
  EXPECT_EQ(vq::util::panic_entry("a.cpp", 1, 2, "x\ny\nz"), "panicked at a.cpp:1:2:\nx\ny\nz\n");

  TempDir dir;
  const int status = in_child(dir.path(), [] { vq::util::fault_silent(); });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(
      std::regex_match(vq::test::read_file(log_in(dir.path())), std::regex(R"(panicked at tests/\S+:\d+:\d+\n)")));
}

TEST(PanicLog, EscapingExceptionIsLoggedAndExistingContentKept) {
  TempDir dir;
  std::filesystem::create_directories(log_in(dir.path()).parent_path());
  vq::test::write_file(log_in(dir.path()), "earlier\n");
  const int status = in_child(dir.path(), [] {
    // Installed in the child only, so the handler of the test program stays as it was.
    vq::util::install_panic_hook();
    // Thrown on a thread of its own, where no test framework catches it.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  const std::string text = vq::test::read_file(log_in(dir.path()));
  // The entry names the handler's own source file, not the place of the throw. The earlier line
  // must still come first.
  EXPECT_EQ(text.rfind("earlier\npanicked at src/util/fault.cpp:", 0), 0u) << text;
  EXPECT_NE(text.find(":\nuncaught exception: escaped\n"), std::string::npos) << text;
}

TEST(PanicLog, SymlinkedLogIsNotFollowedAndReadOnlyFolderIsHarmless) {
  TempDir dir;
  const auto log = log_in(dir.path());
  std::filesystem::create_directories(log.parent_path());
  const auto target = dir / "victim";
  vq::test::write_file(target, "keep");
  // The link stands exactly where the log belongs. Following it would add the entry to the target
  // file, whose content must stay the same.
  std::filesystem::create_symlink(target, log);
  in_child(dir.path(), [] { vq::util::fault("boom"); });
  EXPECT_EQ(vq::test::read_file(target), "keep");

  if (geteuid() != 0) {  // root writes through any mode
    TempDir ro;
    const auto folder = log_in(ro.path()).parent_path();
    std::filesystem::create_directories(folder);
    // Mode 0500 lets the folder be entered and read, but no file can be created in it.
    chmod(folder.c_str(), 0500);
    const int status = in_child(ro.path(), [] { vq::util::fault("boom"); });
    // The process must still end by a signal when the entry cannot be written.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(std::filesystem::exists(log_in(ro.path())));
  }
}

}  // namespace
