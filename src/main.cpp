// The program's entry: everything happens in run(), which never returns. The
// one exception is the clipboard keeper that a closing instance may start.
#include <cstring>

#include "shell/gtk/services.hpp"
#include "shell/gtk/setup_failure.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/process.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  vq::startup::bound_malloc_arenas();
  vq::startup::use_session_language();
  if (argc == 2 && std::strcmp(argv[1], vq::shell::kKeepClipboardArgument) == 0) {
    return vq::shell::keep_clipboard_main();
  }
  vq::shell::show_setup_failures_in_a_window();
  vq::shell::run(argc == 2 && std::strcmp(argv[1], vq::shell::kRestartArgument) == 0);
}
