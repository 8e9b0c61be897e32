// The window's web view: its own data folders, the program's scheme with the
// embedded pages, the command channel's bridge, the navigation that never
// leaves the program's pages, and the text menu.
#pragma once

#include <webkit2/webkit2.h>

namespace vq::shell {

// The web view of g_shell, not loaded yet. Main thread only.
WebKitWebView* make_web_view();

}  // namespace vq::shell
