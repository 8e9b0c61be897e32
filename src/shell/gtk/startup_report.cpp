/*
 * Puts a measuring script into the page at document start and, at the first finished load, calls
 * window.__vqStartupReport and prints its answer to standard error.
 */
#include "shell/gtk/startup_report.hpp"

#include <cstdio>
#include <string>

#include "shell/gtk/instance.hpp"
#include "shell/gtk/services.hpp"
#include "shell/startup_report_script.hpp"

namespace vq::shell {

namespace {

void on_startup_report(GObject* view, GAsyncResult* result, gpointer) {
  const auto json = page_call_result(view, result);
  if (json) {
    std::fprintf(stderr, "startup-report %s\n", json->c_str());
  } else {
    std::fprintf(stderr, "startup-report {\"error\":\"%s\"}\n", json.error().c_str());
  }
  std::fflush(stderr);
}

}  // namespace

void add_startup_report_script(WebKitUserContentManager* content, const gchar* const* allow) {
  WebKitUserScript* report =
      webkit_user_script_new(std::string(kStartupReportScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, report);
  // The content manager keeps a reference of its own; this drops the one made here.
  webkit_user_script_unref(report);
}

void on_startup_report_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_shell->report_startup) return;
  // Cleared before the call, so a reload finds it false and returns above. The call names no
  // script world and so runs in the default one, where the script added at document start ran too.
  g_shell->report_startup = false;
  // The page script of the measurement (put in at document start) knows when
  // the entry page was first painted with its version.
  webkit_web_view_call_async_javascript_function(view, "return await window.__vqStartupReport();", -1, nullptr, nullptr,
                                                 nullptr, nullptr, &on_startup_report, nullptr);
}

}  // namespace vq::shell
