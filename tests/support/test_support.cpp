/*
 * Gives tests scratch folders, child processes and plain file access. run_command connects a child
 * to three pipes, moves the data in one poll loop and reaps the child once both outputs have
 * ended. run_as_unprivileged forks instead, so the given function runs on a copy of this process
 * and reports back only through its exit status.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/bytes.hpp"

extern char** environ;

namespace vq::test {

namespace {

// The scratch HOME that the test runner gives every test, when this process
// runs under it; a benchmark or a test started by hand uses the system's
// temporary folder, never the real home.
std::filesystem::path scratch_base() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && std::string(home).starts_with(VQ_TEST_BINARY_DIR)) return std::filesystem::path(home) / "tmp";
  return std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir(Reach reach) {
  if (reach == Reach::ThisUser) {
    make_under(scratch_base());
    return;
  }
  // /tmp itself, not $TMPDIR: it may be private as well.
  std::string name = "/tmp/vq-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, and makes the folder for its
  // owner alone, hence the chmod that follows.
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a scratch folder under /tmp");
  if (chmod(name.c_str(), 0755) != 0) {
    rmdir(name.c_str());
    throw std::runtime_error("cannot open a scratch folder under /tmp to every user");
  }
  path_ = name;
}

TempDir::TempDir(const std::filesystem::path& base) { make_under(base); }

void TempDir::make_under(const std::filesystem::path& base) {
  std::filesystem::create_directories(base);
  path_ = base / ("t-" + vq::util::random_hex(8));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the folder, which would stop its removal. Errors
  // go into `ec`, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input) {
  // Writing to a child that has closed its input now fails with EPIPE instead of killing the test
  // program. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 lose the
  // flag and survive as 0, 1 and 2.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end of an output pipe, reading
  // that pipe would never reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  CommandResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  std::size_t written = 0;
  // With nothing to send, the child sees the end of its input at once.
  if (input.empty()) {
    close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  int open_outputs = 2;
  while (open_outputs > 0) {
    const int nfds = in_pipe[1] >= 0 ? 3 : 2;
    // A poll interrupted by a signal is simply tried again.
    if (poll(fds, nfds, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
        char buf[65536];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // poll skips negative descriptors, so a finished output can stay in the array.
          fds[i].fd = -1;
          --open_outputs;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    if (nfds == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n =
          (fds[2].revents & POLLOUT) ? write(in_pipe[1], input.data() + written, input.size() - written) : -1;
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  // Both outputs may end before the child took all the input; closing here lets it see the end of
  // its input before the wait.
  if (in_pipe[1] >= 0) close(in_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports as in a shell: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int run_as_unprivileged(const std::filesystem::path& folder, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. A process that is not root keeps its user.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    // 98 means the folder cannot be entered and 99 that root could not be given up, so `fn` should
    // return other values.
    if (access(folder.c_str(), X_OK) != 0) _exit(98);
    // _exit skips the exit handlers and static destructors inherited from the parent. Only the low
    // eight bits of the result arrive: 256 reads as 0.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::filesystem::path source_dir() { return VQ_TEST_SOURCE_DIR; }

}  // namespace vq::test
