/*
 * Takes an exclusive flock on a file in the data folder and keeps the descriptor open, so the
 * kernel drops the lock when the process ends, however it ends. A call ends with the lock held,
 * with a refusal once the wait is over, or with success but no lock; g_held is set only in the
 * first case.
 */
#include "startup/data_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

namespace vq::startup {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::chrono::milliseconds kRetryEvery{50};

std::mutex g_held_mutex;
std::filesystem::path g_held;  // the folder this process holds, if any (guarded by g_held_mutex)

int open_lock_file(const std::filesystem::path& file) {
  // The second try serves a lock file that exists but cannot be opened for writing.
  for (const int flags : {O_RDWR | O_CREAT, O_RDONLY}) {
    const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, kFileMode);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

std::string data_folder_in_use_text(const std::filesystem::path& folder) {
  return "Velmoranquist ya está abierto con la carpeta de datos " + folder.string() +
         " (en otra sesión o en otro programa): ciérralo allí antes de abrirlo otra vez. "
         "No se ha cambiado nada.";
}

std::expected<void, std::string> hold_data_folder(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  std::lock_guard guard(g_held_mutex);
  // flock belongs to each open of the file, so without this test a second call would wait on the
  // process's own lock and then be refused.
  if (!g_held.empty() && g_held == folder) return {};
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return {};
  const int fd = open_lock_file(folder / std::string(kDataLockFileName));
  if (fd < 0) return {};
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return {};
    }
    // The time is tested after a failed try, so a wait of 0 still tries once; a wait of 120 ms
    // tries at about 0, 50, 100 and 150 ms.
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return std::unexpected(data_folder_in_use_text(folder));
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  g_held = folder;  // the descriptor stays open until the process ends
  return {};
}

}  // namespace vq::startup
