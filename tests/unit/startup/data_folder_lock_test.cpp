/*
 * Checks that one process at a time can hold a data folder. A forked child takes the lock with
 * flock, reports through a pipe, and then sleeps for a set time or pauses until it is killed. The
 * parent calls hold_data_folder with a wait and compares the outcome with what that hold allows.
 * The child must own the lock before the parent tries, so building the holder blocks until its
 * byte arrives.
 */
#include "startup/data_folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The mask keeps setuid, setgid and sticky too, so a stray special bit breaks a comparison with
// 0700. If stat fails, the zeroed struct yields 0, which matches no mode expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Another process holding the folder's lock: it takes it, says so, and lets it
// go when it ends, after `hold` or when killed.
class OtherHolder {
 public:
  OtherHolder(const fs::path& folder, std::optional<std::chrono::milliseconds> hold) {
    fs::create_directories(folder);
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // flock conflicts arise between separate opens of a file, so the child opens the lock file
      // itself.
      const int fd = ::open((folder / std::string(vq::startup::kDataLockFileName)).c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      (void)::write(ready[1], "1", 1);
      if (hold) {
        ::usleep(static_cast<useconds_t>(std::chrono::microseconds(*hold).count()));
      } else {
        ::pause();
      }
      // _exit skips the exit handlers and the stdio buffers that fork copied from the test
      // process.
      _exit(0);
    }
    ::close(ready[1]);
    // If the child exits without writing, read returns 0 instead of hanging, because the parent's
    // own write end is already closed.
    char c = 0;
    (void)::read(ready[0], &c, 1);
    ::close(ready[0]);
  }
  // An ended child stays a zombie until waitpid, so its pid cannot have passed to another process
  // when the signal is sent.
  ~OtherHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherHolder(const OtherHolder&) = delete;
  OtherHolder& operator=(const OtherHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST(DataFolderLock, TheFirstHoldsTheFolderAndASecondProcessIsRefusedAfterItsWait) {
  vq::test::TempDir dir;
  const fs::path mine = dir.path() / "datos" / "es.marlowquendisvar.velmoranquist";
  ASSERT_TRUE(vq::startup::hold_data_folder(mine, 0ms).has_value());
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_EQ(mode_of(mine / std::string(vq::startup::kDataLockFileName)), 0600u);
  EXPECT_EQ(fs::file_size(mine / std::string(vq::startup::kDataLockFileName)), 0u);
  EXPECT_TRUE(vq::startup::hold_data_folder(mine, 0ms).has_value()) << "the holder's own second call";

  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> other_holds;  // nullopt: until the end of the case
    bool held;
  };
  const Case cases[] = {
      {"another process holds it", std::nullopt, false},
      {"another process ends within the wait", 300ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir.path() / c.what;
    OtherHolder other(folder, c.other_holds);
    // The 3000 ms wait outlasts the 300 ms hold, so that case succeeds; the pausing child never
    // lets go in time.
    auto r = vq::startup::hold_data_folder(folder, 3000ms);
    EXPECT_EQ(r.has_value(), c.held);
    if (!c.held && !r) {
      EXPECT_EQ(r.error(), vq::startup::data_folder_in_use_text(folder));
    }
  }
  EXPECT_EQ(vq::startup::data_folder_in_use_text("/home/ana/.local/share/x"),
            "Velmoranquist ya está abierto con la carpeta de datos /home/ana/.local/share/x (en otra sesión o en otro "
            "programa): ciérralo allí antes de abrirlo otra vez. No se ha cambiado nada.");
}

}  // namespace
