// The GTK side of the shell's plugin modules: native dialogs modal to the
// window, the clipboard (kept after the program ends), and the window state
// put back within the monitors there are.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/plugins.hpp"
#include "shell/window_state.hpp"

namespace vq::shell {

// Dialogs modal to the window that `parent` returns when they open.
std::shared_ptr<DialogLayer> make_gtk_dialog_layer(std::function<GtkWindow*()> parent);

struct GtkHostHooks {
  std::function<void()> save_state;
  std::function<void()> restore_state;
  std::function<void(int)> end_process;  // does not return
  // On the main loop: hands one channel message to the page.
  std::function<void(std::uint64_t channel, std::uint64_t index, const std::string& message_json)> channel_message;
};
std::shared_ptr<WindowHost> make_gtk_window_host(GtkHostHooks hooks);

// Loads the state file and puts it on the window, adjusted to the monitors'
// work areas;
// `current` becomes the applied state. False when there is no usable file.
bool restore_saved_window_state(GtkWindow* window, const std::filesystem::path& file, WindowState& current);

// At exit: text this program put on the clipboard stays there after it ends,
// through the desktop's clipboard manager or, on X11 without one, a small
// keeper process (this executable started with kKeepClipboardArgument) that
// holds it until something else is copied.
void clipboard_hand_over(const std::filesystem::path& executable);

inline constexpr const char* kKeepClipboardArgument = "--keep-clipboard";
// The keeper's body: takes the text from standard input, owns the clipboard,
// says "1" on standard output once it does, and ends when it loses it.
int keep_clipboard_main();

// Calls `body` as an async function in the page, with `arguments` (a GVariant
// "a{sv}", consumed when floating) as its named parameters; its outcome is not
// waited for. The shell hands values to the page only this way, never as
// script values of its own: a script value lives in a script machine of
// WebKit's UI process, which WebKit drops once it has been idle for a while,
// and a value made or released there outside WebKit's own order tears that
// machine down under it. Main thread only.
void call_page_function(WebKitWebView* view, const char* body, GVariant* arguments);

// In the callback of webkit_web_view_call_async_javascript_function: the
// value the page function returned, as JSON ("null" when it has none), or the
// error's message.
std::expected<std::string, std::string> page_call_result(GObject* view, GAsyncResult* result);

// A GVariant string that takes `text` over without a copy; text that is not
// valid UTF-8 is made valid first (each bad byte a U+FFFD). `text` holds no
// NUL inside.
GVariant* variant_string(std::string text);

// For the window tests: when $VQ_TEST_PAGE_SCRIPT names a file of this user
// that nobody else may write, its text runs as the body of an async function
// in the first page loaded, and its result is written to standard error as
// one line "page-script JSON" (or "page-script-error TEXT"). It can do
// nothing a page could not: every call goes through the command channel.
// The script may pause: `await window.__vqTestStep(v)` writes
// "page-script-step JSON" and resolves with the next line of standard input,
// so the test looks at the window while the page waits.
void install_test_page_script(WebKitWebView* view);

}  // namespace vq::shell
