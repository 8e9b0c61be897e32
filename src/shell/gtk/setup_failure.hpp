// The start-up hook's failure in a window of its own: the program that cannot
// open its data folder says so to the user before it ends.
#pragma once

namespace vq::shell {

// From now on a failed start-up hook is shown in a GTK message dialog on the
// main loop; the hook's thread waits until the user has closed it, then the
// process ends (startup::setup_app_or_end). Call once in main, before the
// shell runs.
void show_setup_failures_in_a_window();

}  // namespace vq::shell
