// The program's one window, "main": the web view in a toplevel of the
// configured size (never larger than the work area of the monitor it opens
// on), its icons, the desktop's shared keys, its state kept as it changes and
// put back from the last run.
#pragma once

namespace vq::shell {

// Builds the window around a new web view, loads the entry page and shows
// it; both go into g_shell. Main thread only.
void create_main_window();

// Shows the window to the user wherever it is (put away, covered, on another
// desktop), for a later start in the session: moved to the desktop the user
// is on and activated with the time of that start, so that the desktop's
// focus-stealing prevention gives it the focus rather than only marking it.
void bring_main_window_to_user();

}  // namespace vq::shell
