// The start-up measurement of bench/ ($VQ_STARTUP_REPORT=1): when the entry
// page was first painted with its version, written to standard error as one
// line "startup-report JSON" once the page has loaded.
#pragma once

#include <webkit2/webkit2.h>

namespace vq::shell {

// Puts the measurement's page script in at document start of the pages that
// `allow` matches.
void add_startup_report_script(WebKitUserContentManager* content, const gchar* const* allow);

// The view's "load-changed" handler: asks the page for its report once, the
// first time a page has loaded, when the shell reports its start-up.
void on_startup_report_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);

}  // namespace vq::shell
