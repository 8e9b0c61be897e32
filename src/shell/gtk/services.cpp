/*
 * Connects the shell's dialog and window interfaces to GTK and WebKit, and carries calls into the
 * page. Dialogs are asynchronous: each allocates a wait record with the caller's callback, which
 * the response handler frees before running the callback. Clipboard text lives in the process-wide
 * g_clipboard, used by writing, by clipboard_hand_over and by the keeper process that runs
 * keep_clipboard_main. Strings for the page are wrapped by variant_string and sent by
 * call_page_function, which together free each text once its call no longer needs it. With
 * VQ_TEST_HOOKS, a script read from a file also runs in the loaded page and pauses on standard
 * input.
 */
#include "shell/gtk/services.hpp"

#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/gtk/window_state.hpp"
#include "shell/window_placement.hpp"

namespace vq::shell {

namespace {

// ---- Dialogs ----------------------------------------------------------------

GtkMessageType message_type(MessageKind kind) {
  // There is no default case, so a compiler that checks switches over enums can point out a kind
  // added later; Info leaves through the final return.
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Allocated by GtkDialogLayer::message and deleted by on_message_response. buttons is at least 1,
// so that buttons - 1 cannot wrap around.
struct MessageWait {
  std::move_only_function<void(std::size_t)> done;
  std::size_t buttons = 1;
};

// message() uses each button's index as its response id, while GTK's own responses are negative:
// GTK_RESPONSE_DELETE_EVENT (-4) on a two-button dialog gives index 1.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<MessageWait*>(data);
  // Closed by the window's close button or Escape: the last button.
  const std::size_t index = response >= 0 && static_cast<std::size_t>(response) < wait->buttons
                                ? static_cast<std::size_t>(response)
                                : wait->buttons - 1;
  // The callback is moved out first because the record holding it is deleted, and it runs last so
  // that it may open another dialog once this one is gone.
  auto done = std::move(wait->done);
  delete wait;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  done(index);
}

struct PickWait {
  std::move_only_function<void(std::vector<std::string>)> done;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* wait = static_cast<PickWait*>(data);
  // Stays empty for every response but accept, which is how the caller learns of a cancelled
  // dialog.
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and its strings belong to the caller; the names are copied into paths before both
    // are freed.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      if (f->data) paths.emplace_back(static_cast<const char*>(f->data));
    }
    g_slist_free_full(files, g_free);
  }
  auto done = std::move(wait->done);
  delete wait;
  // Drops the reference that pick() got from gtk_file_chooser_native_new and left in place while
  // the dialog was showing.
  g_object_unref(dialog);
  done(std::move(paths));
}

class GtkDialogLayer final : public DialogLayer {
 public:
  // The parent is a function, asked anew for each dialog, so a window created after this layer is
  // still found. An empty function gives a dialog without a parent.
  explicit GtkDialogLayer(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void message(const MessageRequest& r, std::move_only_function<void(std::size_t)> done) override {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    const bool titled = !r.title.empty();
    // The texts go in as "%s" arguments because GTK takes a printf format here, and a "%" in the
    // page's text would otherwise be read as a directive. Without a title the message itself
    // becomes the main line.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(r.kind),
        GTK_BUTTONS_NONE, "%s", titled ? r.title.c_str() : r.message.c_str());
    if (titled) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", r.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), titled ? r.title.c_str() : "Velmoranquist");
    // Cancel on the left, OK on the right; a warning defaults to cancel.
    for (std::size_t i = r.buttons.size(); i-- > 0;) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), r.buttons[i].label.c_str(), static_cast<gint>(i));
    }
    // Errors are treated like warnings here: with two buttons the default is index 1. An info
    // message or a single button defaults to index 0.
    const bool careful = r.kind != MessageKind::Info && r.buttons.size() > 1;
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), careful ? static_cast<gint>(r.buttons.size() - 1) : 0);
    // Only the callback and the button count are kept, since the response arrives after this
    // method has returned and r may be gone.
    auto* wait = new MessageWait{std::move(done), std::max<std::size_t>(r.buttons.size(), 1)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), wait);
    gtk_widget_show(dialog);
  }

  void pick(const FileRequest& r, std::move_only_function<void(std::vector<std::string>)> done) override {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    const GtkFileChooserAction action = r.mode == FileDialogMode::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : r.mode == FileDialogMode::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(r.title.c_str(), parent, action,
                                                               r.mode == FileDialogMode::Save         ? "Guardar"
                                                               : r.mode == FileDialogMode::OpenFolder ? "Elegir"
                                                                                                      : "Abrir",
                                                               "Cancelar");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Restricts the choice to local files, because on_pick_response reads the result as file names
    // and not as URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, r.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, r.confirm_overwrite);
    if (!r.folder.empty()) gtk_file_chooser_set_current_folder(chooser, r.folder.c_str());
    if (!r.name.empty()) {
      // Only a save dialog accepts a proposed name. When opening, the name can at most preselect a
      // file, so it is joined to the folder and used only if that path exists.
      if (r.mode == FileDialogMode::Save) {
        gtk_file_chooser_set_current_name(chooser, r.name.c_str());
      } else if (!r.folder.empty()) {
        const std::string full = (std::filesystem::path(r.folder) / r.name).string();
        if (std::filesystem::exists(full)) gtk_file_chooser_select_filename(chooser, full.c_str());
      }
    }
    for (const FileFilter& f : r.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    auto* wait = new PickWait{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  std::function<GtkWindow*()> parent_;
};

// ---- Clipboard --------------------------------------------------------------

struct ClipboardText {
  std::string text;
  bool owned = false;  // this process still owns the clipboard with `text`
  // Run by clipboard_clear. Set only in the keeper process, where losing the clipboard ends the
  // main loop; null otherwise.
  void (*on_lost)() = nullptr;
};

ClipboardText g_clipboard;

// GTK calls this whenever some program asks for the text, so g_clipboard.text has to stay
// unchanged for as long as the clipboard is owned.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
  gtk_selection_data_set_text(data, g_clipboard.text.c_str(), static_cast<gint>(g_clipboard.text.size()));
}

void clipboard_clear(GtkClipboard*, gpointer) {
  g_clipboard.owned = false;
  if (g_clipboard.on_lost) g_clipboard.on_lost();
}

bool own_clipboard(const std::string& text) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // Setting new data first clears the old (clipboard_clear), then owns anew.
  const bool ok =
      gtk_clipboard_set_with_data(cb, targets, static_cast<guint>(count), &clipboard_get, &clipboard_clear, nullptr);
  if (ok) {
    // Set only after the call above: the clearing it triggers would put owned back to false.
    g_clipboard.text = text;
    g_clipboard.owned = true;
    // Marks the text formats as storable, which gtk_clipboard_store in clipboard_hand_over depends
    // on.
    gtk_clipboard_set_can_store(cb, targets, static_cast<gint>(count));
  }
  gtk_target_table_free(targets, count);
  return ok;
}

class GtkWindowHostImpl final : public WindowHost {
 public:
  explicit GtkWindowHostImpl(GtkHostHooks hooks) : hooks_(std::move(hooks)) {}
  void write_clipboard(const std::string& text) override { own_clipboard(text); }
  void save_window_state() override {
    if (hooks_.save_state) hooks_.save_state();
  }
  void restore_window_state() override {
    if (hooks_.restore_state) hooks_.restore_state();
  }
  // Unlike the other hooks, which are skipped when empty, end_process is called unchecked and must
  // be set.
  void exit(int code) override { hooks_.end_process(code); }
  void channel_message(std::uint64_t channel, std::uint64_t index, const std::string& message_json) override {
    if (!hooks_.channel_message) return;
    // From any thread to the main loop, in the order sent.
    struct Message {
      // Borrowed from the host, which therefore has to outlive the messages still queued.
      GtkHostHooks* hooks;
      std::uint64_t channel, index;
      std::string text;
    };
    auto* m = new Message{&hooks_, channel, index, message_json};
    // The record is deleted by the destroy notification and not by the callback, so it is released
    // even if the source is dropped before it runs.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* msg = static_cast<Message*>(data);
          msg->hooks->channel_message(msg->channel, msg->index, msg->text);
          return G_SOURCE_REMOVE;
        },
        m, [](gpointer data) { delete static_cast<Message*>(data); });
  }

 private:
  GtkHostHooks hooks_;
};

// A pipe may take only part of the text: if write accepts 65536 of 100000 bytes, the next round
// offers the remaining 34464. An interrupted call is repeated; any other failure returns false
// with part of the text possibly sent.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Runs in the spawned child before the program is executed. A session of its own detaches the
// keeper from this process's terminal and the signals that come from it.
void new_session(gpointer) { setsid(); }

}  // namespace

void call_page_function(WebKitWebView* view, const char* body, GVariant* arguments) {
  // WebKit does not take the arguments over: a floating reference left to it
  // would keep every reply's text for as long as the process runs.
  GVariant* owned = g_variant_ref_sink(arguments);
  // The length -1 means that body ends at its null byte. No completion callback is given, so
  // whatever the script returns or throws is not reported.
  webkit_web_view_call_async_javascript_function(view, body, -1, owned, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(owned);
}

// To be called from the completion callback of an asynchronous call, since it finishes that call.
// A script that failed gives WebKit's message as the error.
std::expected<std::string, std::string> page_call_result(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    std::string message = error ? error->message : "";
    g_clear_error(&error);
    return std::unexpected(std::move(message));
  }
  gchar* text = jsc_value_to_json(value, 0);
  // A value without a JSON form, such as undefined, yields no text and is reported as "null".
  std::string json = text ? text : "null";
  g_free(text);
  g_object_unref(value);
  return json;
}

GVariant* variant_string(std::string text) {
  // A GVariant string must be valid UTF-8, so broken input is repaired here instead of being
  // refused later. A null byte inside the text also counts as invalid.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    text = valid;
    g_free(valid);
  }
  // The text is moved to the heap and the variant points straight at it, which spares a copy of a
  // large reply. The variant's release deletes the string; the size includes the terminating null
  // that the string type requires.
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, TRUE,
      [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

namespace {

// ---- Test page script ----------------------------------------------------------

// Only test builds (VQ_TEST_HOOKS) put a page script into the view: it would
// hold every command of the page.
#ifdef VQ_TEST_HOOKS

void on_test_script_done(GObject* view, GAsyncResult* result, gpointer) {
  const auto json = page_call_result(view, result);
  if (json) {
    std::fprintf(stderr, "page-script %s\n", json->c_str());
  } else {
    std::fprintf(stderr, "page-script-error %s\n", json.error().c_str());
  }
  std::fflush(stderr);
}

// The page script's pauses: window.__vqTestStep(v) posts v to the vqTestStep
// handler, which writes "page-script-step JSON" to standard error, and its
// promise resolves with the next line read from standard input (as a string),
// so the test can look at the window while the page waits. The page keeps the
// waiting promises; the shell counts them and hands each line back by a call
// into the page.
constexpr const char* kTestStepPrelude = R"js(
if (!window.__vqTestStep) {
  const waiting = [];
  Object.defineProperty(window, '__vqTestStep', {
    value: (v) => new Promise((resolve) => {
      waiting.push(resolve);
      window.webkit.messageHandlers.vqTestStep.postMessage(v);
    }),
  });
  Object.defineProperty(window, '__vqTestStepAnswer', { value: (line) => waiting.shift()?.(line) });
}
// The script begins once the application has replaced the served frame (its
// layout marks the page shown; the router follows links from the same task
// on). A link of the served frame clicked before that is loaded as a new
// page, and the script's own call would go with the old one: WebKit then
// answers it with "Completion handler for function call is no longer
// reachable" when the old page's objects are collected.
for (const end = Date.now() + 60000; !document.querySelector('aside a[aria-current]'); ) {
  if (Date.now() > end) throw new Error('the application did not start');
  await new Promise((r) => setTimeout(r, 10));
}
)js";
WebKitWebView* g_test_view = nullptr;
std::size_t g_test_steps = 0;  // steps the page waits on
// Input read so far that does not yet end in a newline; one line may arrive over several reads.
std::string g_test_input;

void on_test_step(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  std::fprintf(stderr, "page-script-step %s\n", text ? text : "null");
  std::fflush(stderr);
  g_free(text);
  ++g_test_steps;
}

gboolean on_test_input(GIOChannel* channel, GIOCondition condition, gpointer) {
  char buffer[4096];
  gsize got = 0;
  // A hang-up without readable data counts as end of file with got still 0, so the append below
  // adds nothing.
  const GIOStatus status =
      (condition & G_IO_IN) ? g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) : G_IO_STATUS_EOF;
  g_test_input.append(buffer, got);
  // Takes out every complete line: "ab\ncd" hands over "ab" and leaves "cd" for the next read.
  for (std::size_t end; (end = g_test_input.find('\n')) != std::string::npos;) {
    std::string line = g_test_input.substr(0, end);
    g_test_input.erase(0, end + 1);
    // A line that arrives while no step is waiting is dropped, not saved for a later step.
    if (g_test_steps == 0) continue;
    --g_test_steps;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "line", variant_string(std::move(line)));
    call_page_function(g_test_view, "window.__vqTestStepAnswer(line);", g_variant_builder_end(&args));
  }
  return status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void install_test_steps(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  g_test_view = view;
  g_signal_connect(content, "script-message-received::vqTestStep", G_CALLBACK(on_test_step), nullptr);
  // Registered only after the signal is connected, so that no message can arrive without a
  // handler.
  webkit_user_content_manager_register_script_message_handler(content, "vqTestStep");
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // Without an encoding the channel delivers raw bytes, so a read may end in the middle of a
  // multi-byte character. variant_string checks the text once the line is complete.
  g_io_channel_set_encoding(input, nullptr, nullptr);
  // The watch runs on the main loop, where a read waiting for a full buffer would freeze the
  // window.
  g_io_channel_set_flags(input, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_test_input, nullptr);
  g_io_channel_unref(input);
}

void on_test_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* script = static_cast<std::string*>(data);
  // Later page loads must not start the script again. The data pointer has to be the one given at
  // connection, or the handler is not found.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_test_page_loaded), data);
  webkit_web_view_call_async_javascript_function(view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &on_test_script_done, nullptr);
}

#endif  // VQ_TEST_HOOKS

}  // namespace

void install_test_page_script([[maybe_unused]] WebKitWebView* view) {
#ifdef VQ_TEST_HOOKS
  const char* file = std::getenv("VQ_TEST_PAGE_SCRIPT");
  if (!file || !*file) return;
  struct stat st {};
  // The script is ignored unless it is a regular file of the current user that neither group nor
  // others can write: mode 0644 passes, while 0664 & 022 leaves 020 and is refused.
  if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) return;
  gchar* text = nullptr;
  if (!g_file_get_contents(file, &text, nullptr, nullptr)) return;
  // The prelude comes first, so the script starts with __vqTestStep defined and after the wait for
  // the application.
  auto* script = new std::string(std::string(kTestStepPrelude) + text);  // lives as long as the process
  g_free(text);
  install_test_steps(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_test_page_loaded), script);
#endif
}

std::shared_ptr<DialogLayer> make_gtk_dialog_layer(std::function<GtkWindow*()> parent) {
  return std::make_shared<GtkDialogLayer>(std::move(parent));
}

std::shared_ptr<WindowHost> make_gtk_window_host(GtkHostHooks hooks) {
  return std::make_shared<GtkWindowHostImpl>(std::move(hooks));
}

// Returns false and leaves current untouched when no state could be loaded; create_main_window
// then applies the configured size itself.
bool restore_saved_window_state(GtkWindow* window, const std::filesystem::path& file, WindowState& current) {
  auto saved = load_window_state(file);
  if (!saved) return false;
  std::vector<ScreenArea> monitors;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkRectangle g{};
    // Work areas are used instead of whole monitors, so space reserved for panels is not counted
    // as room for the window.
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &g);
    monitors.push_back({g.x, g.y, g.width, g.height});
  }
  current = placement_for_monitors(*saved, monitors);
  apply_window_state(window, current);
  return true;
}

// Keeps the copied text available after this process ends. A clipboard manager is preferred;
// without one, on X11, the program starts itself again as a keeper and passes it the text through
// a pipe. Does nothing if another program owns the clipboard by now.
void clipboard_hand_over(const std::filesystem::path& executable) {
  if (!g_clipboard.owned) return;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  if (gdk_display_supports_clipboard_persistence(display)) {
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return;
  }
  if (!GDK_IS_X11_DISPLAY(display) || executable.empty()) return;
  gchar* argv[] = {const_cast<gchar*>(executable.c_str()), const_cast<gchar*>(kKeepClipboardArgument), nullptr};
  gint in = -1, out = -1;
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, &new_session, nullptr, nullptr, &in,
                                &out, nullptr, nullptr)) {
    return;
  }
  // The keeper reads until end of file, so the pipe must be closed before the wait below;
  // otherwise each side would wait for the other until the time runs out.
  const bool sent = write_all(in, g_clipboard.text);
  ::close(in);
  if (sent) {
    // Until the keeper owns the clipboard (or gives up), this process keeps it.
    pollfd p{out, POLLIN, 0};
    // Wakes on the keeper's "1" or on the hang-up when it exits without one. After 3000 ms with
    // neither, this process goes on regardless.
    if (::poll(&p, 1, 3000) > 0) {
      char c = 0;
      (void)::read(out, &c, 1);
    }
  }
  ::close(out);
}

// The keeper's side of clipboard_hand_over: reads the text from standard input, takes the
// clipboard, reports that and then serves the text until another program copies something. Returns
// 1 if the text is too long, no display opens or the clipboard cannot be taken.
int keep_clipboard_main() {
  std::string text;
  char buffer[65536];
  // 64 << 20 is 67108864 bytes, or 64 MiB. The check follows each append, so the text exceeds this
  // by at most one buffer before the keeper gives up.
  constexpr std::size_t kMost = 64u << 20;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMost) return 1;
  }
  gtk_disable_setlocale();  // main has set it
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_clipboard.on_lost = [] { gtk_main_quit(); };
  if (!own_clipboard(text)) return 1;
  // The byte clipboard_hand_over is polling for, written only once the clipboard is owned, since
  // the other process may end as soon as it arrives. It is flushed before stdout is pointed at
  // /dev/null, which lets go of the pipe.
  std::fputs("1", stdout);
  std::fflush(stdout);
  std::freopen("/dev/null", "w", stdout);
  gtk_main();
  return 0;
}

}  // namespace vq::shell
