// The window of the program: GTK 3 with a WebKitGTK web view showing the
// embedded pages on velmoranquist://localhost/.
#pragma once

namespace vq::shell {

// Installs the panic hook and registers the session's one instance of the
// program on the session bus. A start that finds one running hands it the
// activation (its window comes to the front) and ends. The instance builds
// the application context, holds the data folder (a second process on it,
// where no bus makes the instance unique, refuses in a message and ends),
// opens the window "main", runs the start-up hook and serves the command
// channel until the window closes; then the process ends. `restarting`: the
// new process of a restart (shell/process.hpp, kRestartArgument).
[[noreturn]] void run(bool restarting);

}  // namespace vq::shell
