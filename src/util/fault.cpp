/*
 * Records a fatal error and aborts the process. Faults and escaped exceptions meet in fault_with,
 * which builds one entry, appends it to the log in the user's state folder and then writes it to
 * standard error. Failures to create the folder, open the log or write are ignored, so they cannot
 * keep the process from ending. panic_log_record shares the log but returns to its caller.
 */
#include "util/fault.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "util/app.hpp"

namespace vq::util {

namespace {

// Set once a fault is being handled on this thread, so that a second fault raised while reporting
// the first aborts at once instead of recursing.
thread_local bool t_in_fault = false;

// Continues after partial writes and interrupted calls, and gives up on any other error.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates each missing component of an absolute folder path with mode 0700.
void make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // The root itself needs no creation. For the rest the result of mkdir is ignored, since a
    // folder that exists already also makes it fail.
    if (partial == partial.root_path()) continue;
    ::mkdir(partial.c_str(), 0700);
  }
}

void append_to_panic_log(std::string_view entry) {
  if (const auto path = panic_log_path()) {
    // O_NOFOLLOW refuses a log name that is a symbolic link, and O_APPEND keeps the entries of
    // earlier runs.
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, entry);
      ::close(fd);
    }
  }
}

[[noreturn]] void fault_with(std::optional<std::string_view> message, const std::source_location& where) {
  if (t_in_fault) std::abort();
  t_in_fault = true;
  const std::string entry = panic_entry(where.file_name(), where.line(), where.column(), message);
  append_to_panic_log(entry);
  write_all(STDERR_FILENO, entry);
  std::abort();
}

[[noreturn]] void on_terminate() {
  std::string message = "uncaught exception";
  // Null when std::terminate was called with no exception in flight. Otherwise rethrowing is the
  // way to reach its what() text.
  if (const std::exception_ptr ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      message += ": ";
      message += e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch): not an std::exception, so no text to add
    }
  }
  // The location recorded is this handler's own, not the place of the throw.
  fault_with(message, std::source_location::current());
}

}  // namespace

std::string panic_entry(std::string_view file, unsigned line, unsigned column,
                        std::optional<std::string_view> message) {
  std::string entry = "panicked at ";
  entry.append(file);
  entry += ':' + std::to_string(line) + ':' + std::to_string(column);
  if (message) {
    entry += ":\n";
    entry.append(*message);
  }
  entry += '\n';
  return entry;
}

std::optional<std::filesystem::path> panic_log_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  // An empty or relative XDG_STATE_HOME counts as unset and falls back to HOME.
  if (state && *state && std::filesystem::path(state).is_absolute()) {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "state";
  }
  return base / std::string(kAppIdentifier);
}

std::optional<std::filesystem::path> panic_log_path() {
  auto folder = panic_log_folder();
  if (!folder) return std::nullopt;
  // Asking for the path creates the folders, while panic_log_folder only computes a name.
  make_private_folders(*folder);
  return *folder / std::string(kPanicLogName);
}

void fault(std::string_view message, std::source_location where) { fault_with(message, where); }

void fault_silent(std::source_location where) { fault_with(std::nullopt, where); }

void panic_log_record(std::string_view message, std::source_location where) {
  append_to_panic_log(panic_entry(where.file_name(), where.line(), where.column(), message));
}

void install_panic_hook() { std::set_terminate(on_terminate); }

}  // namespace vq::util
