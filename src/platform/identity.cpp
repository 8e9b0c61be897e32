/*
 * Joins a user and a host into one text, taking both from environment variables where it can. Only
 * when neither host variable is usable is the system asked: first by gethostname, then by running
 * a program and reading its output through a pipe. A part that cannot be had becomes "?" rather
 * than an error.
 */
#include "platform/identity.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "util/text.hpp"

extern char** environ;

namespace vq::platform {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!util::utf8_valid(s)) return std::nullopt;
  return std::string(s);
}

std::string trimmed_or_unknown(std::string_view raw) {
  const std::string text = util::utf8_lossy(raw);
  const std::string_view t = util::trim_white_space(text);
  return t.empty() ? std::string("?") : std::string(t);
}

std::string system_host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  if (gethostname(buf, sizeof buf - 1) == 0) {
    // A name cut to fit may come back without a terminator, so the last byte is kept out of the
    // call and set to zero.
    buf[sizeof buf - 1] = '\0';
    const std::string h = trimmed_or_unknown(buf);
    if (h != "?") return h;
  }
  return host_from_program("hostname");
}

}  // namespace

std::string host_from_program(const std::string& program) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "?";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Standard error is taken away from the terminal and dropped: only standard
  // output names the host.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the loop below, or read would never see the end of the
  // output.
  close(out[1]);
  std::string output;
  if (rc == 0) {
    char buf[512];
    while (true) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) {
        // Output past the limit is still read but dropped, so the child cannot block on a full
        // pipe; at most 65535 + 512 bytes are kept.
        if (output.size() < 64 * 1024) output.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  close(out[0]);
  if (rc != 0) return "?";
  int status = 0;
  // Reaps the child so that no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return trimmed_or_unknown(output);
}

std::string current_user_identity() {
  std::string user = "?";
  if (auto u = env_text("USER")) {
    user = std::move(*u);
  } else if (auto n = env_text("USERNAME")) {
    user = std::move(*n);
  }
  std::string host;
  if (auto h = env_text("HOSTNAME")) {
    host = h->empty() ? "?" : std::move(*h);
  } else if (auto c = env_text("COMPUTERNAME")) {
    host = c->empty() ? "?" : std::move(*c);
  } else {
    host = system_host_name();
  }
  return user + "@" + host;
}

}  // namespace vq::platform
