// The window of the program: GTK 3 with a WebKitGTK web view showing the
// embedded pages on velmoranquist://localhost/.
#pragma once

namespace vq::shell {

// Installs the panic hook, builds the application context, opens the window
// "main", runs the start-up hook, serves the command channel until the
// window closes, and ends the process with the loop's exit code.
[[noreturn]] void run();

}  // namespace vq::shell
