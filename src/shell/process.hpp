// The process plugin's helpers: the program's own executable as it was at
// start-up (an update may replace the file meanwhile), and starting it again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vq::shell {

// /proc/self/exe read now; call it once at start-up and keep the result.
std::filesystem::path executable_at_startup();

// The one argument of a restart's new process: it takes the session's
// instance of the program over from the old one, which then ends (GLib's own
// option name for that).
inline constexpr const char* kRestartArgument = "--gapplication-replace";

// Starts the executable as a new process of its own, with kRestartArgument,
// the same environment (less what this process set for itself alone,
// platform/launch_environment.hpp) and working folder; it does not wait for it. The error
// text is Spanish and names the executable.
std::expected<void, std::string> start_detached(const std::filesystem::path& executable);

}  // namespace vq::shell
