#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "util/bytes.hpp"

namespace {

namespace fs = std::filesystem;
using vq::platform::FileError;
using Kind = FileError::Kind;

std::string text_of(const vq::util::Bytes& b) { return std::string(b.begin(), b.end()); }

// Sorted because directory iteration has no defined order. Hidden names are included, so a
// leftover temporary file cannot escape the comparisons.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  return st.st_mode & 07777;
}

// Runs fn in a child process and returns its exit code; as root the child
// first becomes "nobody" when asked, so that folder permissions apply.
int in_child(const std::function<int()>& fn, bool unprivileged = false) {
  // fn must report through its return value: a gtest failure recorded in the child would be lost
  // with it. Codes used by fn should stay clear of 99, which means the change of user failed.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process would no longer be allowed to change
    // it.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // _exit skips the destructors and exit handlers the child inherited, which belong to the
    // parent's test, including those of its temporary folder object.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal is reported the way a shell does it: SIGKILL, 9, gives 137. It
  // cannot pass for the 0 of success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileRead, WhatIsReadAndWhatIsRefused) {
  vq::test::TempDir dir;
  vq::test::write_file(dir / "plain", "contenido");
  vq::test::write_file(dir / "ten", "0123456789");
  vq::test::write_file(dir / "empty", "");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_directory(dir / "folder");
  // Nobody opens the pipe for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

  struct Case {
    const char* what;
    fs::path path;
    vq::platform::ReadOptions options;
    std::optional<std::string> content;  // nullopt: refused
    Kind kind = Kind::Io;
    int error_number = 0;
  };
  // The limit is inclusive: ten bytes pass with max_size 10 and are refused with 9. With
  // keep_prefix a limit of 4 gives "0123" instead of an error, and an empty file is fine even with
  // a limit of 0. The link appears twice to show that follow_links alone decides between its
  // target's content and ELOOP.
  const Case cases[] = {
      {"regular file", dir / "plain", {.max_size = 100}, "contenido"},
      {"empty file", dir / "empty", {.max_size = 0}, ""},
      {"missing", dir / "nope", {.max_size = 100}, std::nullopt, Kind::NotFound, ENOENT},
      {"below a file", dir / "plain" / "x", {.max_size = 100}, std::nullopt, Kind::NotFound, ENOTDIR},
      {"link followed", dir / "link", {.max_size = 100}, "contenido"},
      {"link refused", dir / "link", {.max_size = 100, .follow_links = false}, std::nullopt, Kind::Link, ELOOP},
      {"named pipe, without blocking", dir / "pipe", {.max_size = 100}, std::nullopt, Kind::NotRegular, EINVAL},
      {"folder", dir / "folder", {.max_size = 100}, std::nullopt, Kind::Folder, EISDIR},
      {"device", "/dev/zero", {.max_size = 100}, std::nullopt, Kind::NotRegular, EINVAL},
      {"exactly at the limit", dir / "ten", {.max_size = 10}, "0123456789"},
      {"over the limit", dir / "ten", {.max_size = 9}, std::nullopt, Kind::TooLarge, EFBIG},
      {"over the limit, prefix kept", dir / "ten", {.max_size = 4, .keep_prefix = true}, "0123"},
      {"under the limit, prefix kept", dir / "ten", {.max_size = 40, .keep_prefix = true}, "0123456789"},
      {"own file", dir / "plain", {.max_size = 100, .owned_by_user = true}, "contenido"},
  };
  // The same reads of a name in an open folder: the root folder's.
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The root folder works as the base for all the cases because their paths are absolute.
  ASSERT_GE(root, 0);
  for (const auto& k : cases) {
    auto r = vq::platform::read_file(k.path, k.options);
    // relative_path drops the leading slash, so /dev/zero is looked up as dev/zero from the root
    // descriptor. An absolute path would make the system ignore the descriptor, and this variant
    // would prove nothing.
    auto at = vq::platform::read_file_at(root, k.path.relative_path().c_str(), k.options);
    if (k.content) {
      ASSERT_TRUE(r) << k.what << ": " << std::strerror(r.error().error_number);
      EXPECT_EQ(text_of(*r), *k.content) << k.what;
      auto t = vq::platform::read_text_file(k.path, k.options);
      ASSERT_TRUE(t) << k.what;
      EXPECT_EQ(*t, *k.content) << k.what;
      ASSERT_TRUE(at) << k.what;
      EXPECT_EQ(text_of(*at), *k.content) << k.what;
    } else {
      // Both entry points must agree on kind and errno, so a caller can switch between them
      // without changing its error handling.
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().kind, k.kind) << k.what;
      EXPECT_EQ(r.error().error_number, k.error_number) << k.what;
      ASSERT_FALSE(at) << k.what;
      EXPECT_EQ(at.error().kind, k.kind) << k.what;
      EXPECT_EQ(at.error().error_number, k.error_number) << k.what;
    }
  }
  ::close(root);
}

TEST(FileRead, AnotherUsersFileIsRefusedWhenOwnershipCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  vq::test::TempDir dir;
  vq::test::write_file(dir / "ajeno", "ajeno\n");
  // Gives the file an owner other than root, the user the test runs as here.
  ASSERT_EQ(chown((dir / "ajeno").c_str(), 4242, 4242), 0);
  auto refused = vq::platform::read_file(dir / "ajeno", {.max_size = 100, .owned_by_user = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::NotOwned);
  // The same file reads without the option, which shows the refusal above came from the ownership
  // check and not from permissions.
  EXPECT_TRUE(vq::platform::read_file(dir / "ajeno", {.max_size = 100}));
}

TEST(FileRead, AFailingReadIsAnErrorNeverTheBytesSoFar) {
  // A regular file of the kernel whose read fails: the bytes so far (none)
  // must not pass for the whole file.
  struct stat st {};
  // The entry must look like a regular file, or the read would be refused for its type before
  // reaching the failing read(2) that this test is after.
  if (::stat("/proc/self/mem", &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no /proc/self/mem";
  auto r = vq::platform::read_file("/proc/self/mem", {.max_size = 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().error_number, EIO);
}

// A scripted read(2): each step gives bytes, or fails with an errno.
struct Step {
  std::string bytes;
  int error_number = 0;
};
// The script lives in globals because the read loop takes a plain function, which has nowhere to
// carry state. Each case must reset the three of them before it starts.
std::vector<Step> g_steps;
std::size_t g_next = 0;
std::vector<std::size_t> g_asked;

ssize_t scripted_read(int, void* buffer, std::size_t count) {
  // The requested size is recorded before anything else, so calls past the end of the script are
  // logged too.
  g_asked.push_back(count);
  // An exhausted script behaves like the end of a file.
  if (g_next >= g_steps.size()) return 0;
  const Step& s = g_steps[g_next++];
  if (s.error_number != 0) {
    errno = s.error_number;
    return -1;
  }
  // Like the real call, gives no more than was asked for. The rest of the step is dropped, not
  // kept for the next call, so one step always answers one call.
  const std::size_t n = std::min(count, s.bytes.size());
  std::memcpy(buffer, s.bytes.data(), n);
  return static_cast<ssize_t>(n);
}

TEST(FileRead, ReadLoopRetriesInterruptionsAndFailsOnErrorsPartway) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::size_t max_size;
    bool keep_prefix;
    std::optional<std::string> content;
    Kind kind = Kind::Io;
    int error_number = 0;
  };
  // EINTR must be retried without losing "abc", while EIO discards the bytes already read, even
  // when a prefix was asked for. In the last row the limit of 5 takes "abc" and then "de"; the EIO
  // step is there to fail the case if the loop reads once more after it is full.
  const Case cases[] = {
      {"chunks to the end", {{"abc"}, {"de"}}, 100, false, "abcde"},
      {"interrupted, then more", {{"abc"}, {"", EINTR}, {"de"}}, 100, false, "abcde"},
      {"fails partway", {{"abc"}, {"de"}, {"", EIO}}, 100, false, std::nullopt, Kind::Io, EIO},
      {"fails partway, prefix kept", {{"abc"}, {"", EIO}}, 100, true, std::nullopt, Kind::Io, EIO},
      {"grows past the limit", {{"abc"}, {"def"}}, 5, false, std::nullopt, Kind::TooLarge, EFBIG},
      {"prefix stops at the limit", {{"abc"}, {"def"}, {"", EIO}}, 5, true, "abcde"},
  };
  for (const auto& k : cases) {
    g_steps = k.steps;
    g_next = 0;
    g_asked.clear();
    // The descriptor can be -1 because scripted_read ignores it.
    auto r = vq::platform::read_to_end(-1, k.max_size, k.keep_prefix, scripted_read);
    if (k.content) {
      ASSERT_TRUE(r) << k.what;
      EXPECT_EQ(text_of(*r), *k.content) << k.what;
    } else {
      ASSERT_FALSE(r) << k.what;
      EXPECT_EQ(r.error().kind, k.kind) << k.what;
      EXPECT_EQ(r.error().error_number, k.error_number) << k.what;
    }
    if (k.keep_prefix) {
      // Never asks for more than the limit leaves.
      std::size_t room = k.max_size;
      // Follows the space left: with a limit of 5 the first request may be at most 5, and after
      // "abc" the second at most 2. An interrupted step has no bytes and leaves the room
      // unchanged. Requests beyond the script are not checked.
      for (std::size_t i = 0; i < g_asked.size() && i < k.steps.size(); ++i) {
        EXPECT_LE(g_asked[i], room) << k.what;
        room -= std::min(room, k.steps[i].bytes.size());
      }
    }
  }
}

TEST(TemporaryName, EachNamingKeepsItsShape) {
  // Eight lowercase hexadecimal digits. The value changes from call to call, so just its shape can
  // be tested.
  const std::regex digits("[0-9a-f]{8}");
  struct Case {
    const char* name;
    vq::platform::TemporaryName naming;
    const char* prefix;
  };
  // ".hidden" counts as a name without an extension, so replacing the extension keeps it whole.
  // AppendToName keeps the full name, so AB.key and AB.archived get different prefixes where
  // replacing would give both "AB.tmp-".
  const Case cases[] = {
      {"vault.json", vq::platform::TemporaryName::ReplaceExtension, "vault.tmp-"},
      {".hidden", vq::platform::TemporaryName::ReplaceExtension, ".hidden.tmp-"},
      {"AB.key", vq::platform::TemporaryName::AppendToName, "AB.key.tmp-"},
      {"AB.archived", vq::platform::TemporaryName::AppendToName, "AB.archived.tmp-"},
  };
  for (const auto& k : cases) {
    const auto tmp = vq::platform::temporary_path(fs::path("/some/dir") / k.name, k.naming);
    EXPECT_EQ(tmp.parent_path(), "/some/dir") << k.name;
    const std::string f = tmp.filename().string();
    const std::string prefix = k.prefix;
    // Asserted before the cuts below, which rely on there being exactly eight characters after the
    // prefix.
    ASSERT_EQ(f.size(), prefix.size() + 8) << f;
    EXPECT_EQ(f.substr(0, prefix.size()), prefix) << f;
    EXPECT_TRUE(std::regex_match(f.substr(prefix.size()), digits)) << f;
  }
}

TEST(AtomicFileWrite, ReplacesWholeWithTheModeAndNoTemporaryFile) {
  vq::test::TempDir dir;
  // The mode checks depend on the umask, so it is set to a known value and the old one kept to be
  // put back: it belongs to the whole process.
  const mode_t old_mask = ::umask(022);
  // The first content is longer than the second, so a write that reused the old file without
  // shortening it would leave a visible tail.
  ASSERT_TRUE(vq::platform::write_file_atomic(dir / "a.json", vq::util::as_bytes("primero, más largo")));
  ASSERT_TRUE(vq::platform::write_file_atomic(dir / "a.json", vq::util::as_bytes("segundo")));
  ASSERT_TRUE(vq::platform::write_file_atomic(
      dir / "b.key", vq::util::as_bytes("clave"),
      {.temporary_name = vq::platform::TemporaryName::AppendToName, .mode = 0600, .exact_mode = true}));
  ::umask(077);
  // Under this umask of 077 an ordinary creation with 0644 would end up as 0600, so the 0644
  // checked below can come only from exact_mode.
  ASSERT_TRUE(
      vq::platform::write_file_atomic(dir / "c.der", vq::util::as_bytes("x"), {.mode = 0644, .exact_mode = true}));
  ::umask(old_mask);
  EXPECT_EQ(vq::test::read_file(dir / "a.json"), "segundo");
  EXPECT_EQ(vq::test::read_file(dir / "b.key"), "clave");
  EXPECT_EQ(mode_of(dir / "a.json"), 0644u);  // 0666 narrowed by the umask
  EXPECT_EQ(mode_of(dir / "b.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "c.der"), 0644u);  // exact: not narrowed
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "b.key", "c.der"}));
}

TEST(AtomicFileWrite, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  vq::test::TempDir dir;
  vq::test::write_file(dir / "old.json", "viejo");
  // The folder has something inside, so its survival can be checked afterwards as well as the
  // refusal.
  fs::create_directories(dir / "blocked" / "inner");

  // A folder where the target should be: the rename fails.
  auto over_folder = vq::platform::write_file_atomic(dir / "blocked", vq::util::as_bytes("nuevo"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, Kind::Io);
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / "inner"));

  // A missing folder.
  auto missing = vq::platform::write_file_atomic(dir / "nope" / "x.json", vq::util::as_bytes("nuevo"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(missing.error().error_number, ENOENT);

  // A write that fails partway: the file-size limit of the process stops it.
  const int partway = in_child([&] {
    // By default going over the file size limit kills the process with SIGXFSZ; ignored, the write
    // fails with EFBIG and the code under test gets to handle it.
    signal(SIGXFSZ, SIG_IGN);
    // Four bytes let the write begin and then stop it. The hard limit is lowered too, which an
    // ordinary process cannot undo, so this has to happen in a child.
    const rlimit limit{4, 4};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    auto r = vq::platform::write_file_atomic(dir / "old.json", vq::util::as_bytes("mucho más que cuatro bytes"));
    // The exit code tells the outcomes apart: 0 is the expected EFBIG, 1 a write that succeeded, 2
    // some other error, 3 a limit that could not be set.
    if (r) return 1;
    return r.error().error_number == EFBIG ? 0 : 2;
  });
  EXPECT_EQ(partway, 0);

  // A fixed temporary name that is taken: nothing is touched.
  vq::test::write_file(dir / "fixed.tmp", "ajeno");
  auto taken =
      vq::platform::write_file_atomic(dir / "old.json", vq::util::as_bytes("nuevo"), {.temporary = dir / "fixed.tmp"});
  // The taken file belongs to someone else as far as the write knows, so it must be neither
  // overwritten nor removed during cleanup.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().error_number, EEXIST);
  EXPECT_EQ(vq::test::read_file(dir / "fixed.tmp"), "ajeno");
  // Removed by the test itself, so the listing below contains nothing but what failed writes left
  // behind.
  fs::remove(dir / "fixed.tmp");

  // Checked once for all the failures above, since each of those aimed at old.json had to leave it
  // alone.
  EXPECT_EQ(vq::test::read_file(dir / "old.json"), "viejo");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked", "old.json"}));
}

TEST(AtomicFileWrite, ReadOnlyFolderRefusesAndKeepsTheOldFile) {
  vq::test::TempDir dir;
  const auto folder = dir / "share";
  fs::create_directories(folder);
  vq::test::write_file(folder / "perfil.enc", "viejo");
  // The outer folder is opened for passage because the child may run as another user. Otherwise
  // EACCES could come from the path leading to the folder instead of from the folder itself.
  chmod(dir.path().c_str(), 0755);
  // Without write permission on the folder no temporary file can be created in it, even though the
  // target itself might be writable.
  chmod(folder.c_str(), 0555);
  // Root ignores folder permissions, hence the request for an unprivileged child.
  const int rc = in_child(
      [&] {
        auto r = vq::platform::write_file_atomic(folder / "perfil.enc", vq::util::as_bytes("nuevo"));
        if (r) return 1;
        return r.error().error_number == EACCES ? 0 : 2;
      },
      true);
  // Restored before the checks, so that the folder's contents can be deleted whatever their
  // outcome.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vq::test::read_file(folder / "perfil.enc"), "viejo");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"perfil.enc"});
}

// A global because the batch is given a plain function to call for each folder.
std::vector<std::string> g_flushed;
// Stands in for the real flush and notes just the last part of the path, enough to tell the
// folders a and b apart.
void record_flush(const fs::path& folder) { g_flushed.push_back(folder.filename().string()); }

// Writes of a batch flush each file before its rename as ever, and each
// folder once, when the batch finishes (or goes out of scope).
TEST(AtomicFileWrite, BatchFlushesEachFolderOnceAtItsEnd) {
  vq::test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  g_flushed.clear();
  {
    // Declared in an inner block so that its destructor runs before the last comparison of
    // g_flushed.
    vq::platform::FolderFlushes batch(&record_flush);
    // The options hold a pointer to the batch, so the batch has to outlive the writes made with
    // them.
    const vq::platform::WriteOptions in_batch{.folder_flushes = &batch};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(vq::platform::write_file_atomic(dir / "a" / ("f" + std::to_string(i) + ".enc"),
                                                  vq::util::as_bytes("nuevo"), in_batch));
    }
    ASSERT_TRUE(vq::platform::write_file_atomic(dir / "b" / "x.enc", vq::util::as_bytes("nuevo"), in_batch));
    ASSERT_TRUE(vq::platform::write_file_new(dir / "a" / "vault.json", vq::util::as_bytes("{}"), in_batch));
    // A write that fails renames nothing and adds nothing.
    ASSERT_FALSE(vq::platform::write_file_atomic(dir / "missing" / "y.enc", vq::util::as_bytes("z"), in_batch));
    EXPECT_TRUE(g_flushed.empty());
    // Five writes have succeeded in two folders, so two are pending. The folder of the failed
    // write must not be counted.
    EXPECT_EQ(batch.pending(), 2u);
    batch.finish();
    EXPECT_EQ(g_flushed, (std::vector<std::string>{"a", "b"}));
    // A second finish with nothing new must not flush again: the list stays at two entries.
    batch.finish();
    EXPECT_EQ(g_flushed.size(), 2u);
    // The batch can still be used after finish. This write leaves b pending once more, and going
    // out of scope adds the third entry.
    ASSERT_TRUE(vq::platform::write_file_atomic(dir / "b" / "x.enc", vq::util::as_bytes("otra vez"), in_batch));
  }
  EXPECT_EQ(g_flushed, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(names_in(dir / "a"), (std::vector<std::string>{"f0.enc", "f1.enc", "f2.enc", "vault.json"}));
  EXPECT_EQ(vq::test::read_file(dir / "b" / "x.enc"), "otra vez");
}

// A process killed in the middle of a batch leaves every target whole: its
// old content or its new one, never a part, and at most flushed temporary
// files beside them.
TEST(AtomicFileWrite, BatchCutShortLeavesEachFileOldOrNew) {
  vq::test::TempDir dir;
  constexpr int kFiles = 300;
  // Old and new differ in both letter and length, so a truncated or mixed file equals neither of
  // them.
  const std::string old_text(3000, 'o');
  const std::string new_text(5000, 'n');
  for (int i = 0; i < kFiles; ++i) vq::test::write_file(dir / (std::to_string(i) + ".meta.enc"), old_text);
  // The marker sits beside the folder, not in it, because each name in the folder is checked at
  // the end.
  const fs::path progress = dir.path().parent_path() / (dir.path().filename().string() + ".progress");
  const pid_t pid = fork();
  if (pid == 0) {
    vq::platform::FolderFlushes batch;
    for (int i = 0; i < kFiles; ++i) {
      if (!vq::platform::write_file_atomic(dir / (std::to_string(i) + ".meta.enc"), vq::util::as_bytes(new_text),
                                           {.folder_flushes = &batch})) {
        _exit(1);
      }
      // Written after the eleventh replacement, number 10 counting from 0. Once the marker exists,
      // at least 11 files are known to have been renamed.
      if (i == 10) vq::test::write_file(progress, "x");
    }
    // Staying here keeps the batch from being finished or destroyed, so the folder flush at its
    // end does not happen before the kill.
    for (;;) pause();  // never finishes: killed before
  }
  while (!fs::exists(progress)) usleep(1000);
  // Gives the child time to move further into the batch, so the kill falls at an arbitrary point
  // of it.
  usleep(20000);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove(progress);
  // A child whose write failed would have exited with 1; only one that died by the signal makes
  // the checks below meaningful.
  ASSERT_TRUE(WIFSIGNALED(status));
  int replaced = 0;
  for (const auto& name : names_in(dir.path())) {
    const std::string content = vq::test::read_file(dir / name);
    if (name.ends_with(".meta.enc")) {
      ASSERT_TRUE(content == old_text || content == new_text) << name << " " << content.size();
      replaced += content == new_text;
    } else {
      // The name a temporary file gets by default: for 12.meta.enc the last extension is replaced,
      // giving 12.meta.tmp- and eight digits.
      EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d+\.meta\.tmp-[0-9a-f]{8})"))) << name;
    }
  }
  // Guards against a run in which nothing was replaced, where each file would pass simply by being
  // old.
  EXPECT_GE(replaced, 11);
}

TEST(NewFileWrite, NeverReplacesAndLeavesNoTemporaryFile) {
  vq::test::TempDir dir;
  ASSERT_TRUE(vq::platform::write_file_new(dir / "vault.json", vq::util::as_bytes("mío")));
  // The second write must report the name as taken and leave the first content, unlike
  // write_file_atomic, which replaces it.
  auto again = vq::platform::write_file_new(dir / "vault.json", vq::util::as_bytes("suyo"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
  // A folder under the target name counts as taken in the same way, not as a general I/O error.
  fs::create_directory(dir / "as-dir.json");
  auto over_folder = vq::platform::write_file_new(dir / "as-dir.json", vq::util::as_bytes("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(vq::test::read_file(dir / "vault.json"), "mío");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"as-dir.json", "vault.json"}));
}

TEST(ExclusiveCreate, RefusesATakenNameAndALinkWithoutFollowingIt) {
  vq::test::TempDir dir;
  vq::test::write_file(dir / "taken", "x");
  // The link points to a name that does not exist. Creation that followed it would succeed and
  // make "elsewhere", which is checked after the loop.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  for (const char* name : {"taken", "link"}) {
    auto r = vq::platform::create_exclusive(dir / name, vq::util::as_bytes("y"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, Kind::AlreadyExists) << name;
    EXPECT_EQ(r.error().error_number, EEXIST) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  EXPECT_EQ(vq::test::read_file(dir / "taken"), "x");
  // A free name is the counterpart: the file is created with its content and the requested mode.
  ASSERT_TRUE(vq::platform::create_exclusive(dir / "fresh", vq::util::as_bytes("z"), 0640, true));
  EXPECT_EQ(vq::test::read_file(dir / "fresh"), "z");
  EXPECT_EQ(mode_of(dir / "fresh"), 0640u);
}

}  // namespace
