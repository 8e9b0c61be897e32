#include "shell/process.hpp"

#include <glib.h>
#include <unistd.h>

#include <system_error>

#include "platform/launch_environment.hpp"

namespace vq::shell {

std::filesystem::path executable_at_startup() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

namespace {
// In the child, before exec: a session of its own, so that the new instance
// outlives this one's process group.
void new_session(gpointer) { setsid(); }
}  // namespace

std::expected<void, std::string> start_detached(const std::filesystem::path& executable) {
  const std::string shown = executable.string();
  if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
    return std::unexpected("no se puede reiniciar: no se encuentra el programa " + shown);
  }
  gchar* argv[] = {const_cast<gchar*>(executable.c_str()), const_cast<gchar*>(kRestartArgument), nullptr};
  GError* error = nullptr;
  // The new instance sets its own values of what this one set for itself.
  gchar** env = platform::launch_environment();
  // Without DO_NOT_REAP_CHILD GLib forks twice: the new instance is nobody's
  // child here and nothing has to wait for it.
  const bool started = g_spawn_async(nullptr, argv, env, G_SPAWN_DEFAULT, &new_session, nullptr, nullptr, &error);
  g_strfreev(env);
  if (!started) {
    std::string text = "no se puede reiniciar: " + shown + ": " + (error && error->message ? error->message : "");
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace vq::shell
