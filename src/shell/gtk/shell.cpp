#include "shell/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "platform/opener.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/window_state.hpp"
#include "shell/plugins.hpp"
#include "shell/process.hpp"
#include "shell/renderer.hpp"
#include "shell/startup_report_script.hpp"
#include "startup/data_folder_lock.hpp"
#include "startup/startup.hpp"
#include "startup/test_services.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"
#include "util/app.hpp"
#include "util/fault.hpp"
#include "util/json.hpp"

namespace vq::shell {

namespace {

using commands::CommandCall;
using commands::Json;
using commands::Reply;
using commands::ReplyValue;

// What start-up assembles on the context thread and the shell then owns.
struct AppContext {
  config::AppConfig config;
  const AssetTable* assets = nullptr;
  const config::AllowList* acl = nullptr;
  std::string policy;  // the pages' content-security policy (page_policy)
};

AppContext generate_app_context() {
  AppContext c;
  c.config = config::app_config();
  c.assets = &embedded_ui();
  c.acl = &config::AllowList::program();
  c.policy = page_policy(*c.assets);
  return c;
}

struct Shell {
  AppContext context;
  std::shared_ptr<util::AppHandle> app;
  std::unique_ptr<CommandChannel> channel;
  GtkApplication* application = nullptr;  // the session's one instance
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowState state;
  std::filesystem::path state_file;
  std::filesystem::path executable;  // as it was at start-up
  std::unique_ptr<Plugins> plugins;
  std::shared_ptr<DialogLayer> dialogs;  // the plugins' too
  bool report_startup = false;
};

Shell* g_shell = nullptr;

// ---- Ending the process ---------------------------------------------------

[[noreturn]] void end_process(int code) {
  // The window state is saved; then the process ends without running static
  // destructors while the task pool may still work.
  if (g_shell && g_shell->window) {
    capture_window_state(GTK_WINDOW(g_shell->window), g_shell->state);
    save_window_state(g_shell->state_file, g_shell->state);
  }
  if (g_shell) clipboard_hand_over(g_shell->executable);
  std::fflush(nullptr);
  _exit(code);
}

// ---- Replies back to the page --------------------------------------------

// The page posts each call as {id, text} and keeps its promise; the reply
// goes back by a call into the page, __velmoranquistReply(id, text) (see
// call_page_function for why never as a script value of the shell's own).
struct PendingReply {
  double id;
  std::string envelope;
};

// The page's numbers for its calls: whole, from 1 up to where a double still
// counts one by one.
bool call_id(double id) {
  return id >= 1 && id <= 9007199254740992.0 && id == static_cast<double>(static_cast<std::int64_t>(id));
}

gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  if (!g_shell->view) return G_SOURCE_REMOVE;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(p->id));
  g_variant_builder_add(&args, "{sv}", "text", variant_string(std::move(p->envelope)));
  call_page_function(g_shell->view, "window.__velmoranquistReply && window.__velmoranquistReply(id, text);",
                     g_variant_builder_end(&args));
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) { delete static_cast<PendingReply*>(data); }

// A reply channel whose one reply reaches the page on the main loop, from
// whichever thread sends it.
Reply page_reply(double id) {
  return Reply([id](ReplyValue value) {
    auto* p = new PendingReply{id, reply_envelope(std::move(value))};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply, p, &free_reply);
  });
}

// ---- Shell modules (plugin calls) -----------------------------------------

bool handle_plugin(CommandCall& call) { return g_shell->plugins->handle(call); }

// One message of an ordered channel (the updater's progress) to the page.
void deliver_channel_message(std::uint64_t channel, std::uint64_t index, const std::string& message_json) {
  if (!g_shell->view) return;
  const std::string script = "window.__velmoranquistChannel && window.__velmoranquistChannel(" +
                             std::to_string(channel) + ", " + std::to_string(index) + ", " + message_json + ");";
  webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---- The command channel --------------------------------------------------

// A message without a usable id cannot be answered (only the program's own
// bridge posts here) and is dropped.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* message = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(message)) return;
  JSCValue* id_value = jsc_value_object_get_property(message, "id");
  const double id = jsc_value_is_number(id_value) ? jsc_value_to_double(id_value) : 0;
  g_object_unref(id_value);
  if (!call_id(id)) return;
  Reply page = page_reply(id);
  JSCValue* text_value = jsc_value_object_get_property(message, "text");
  if (!jsc_value_is_string(text_value)) {
    g_object_unref(text_value);
    page.failure(std::string(kBadMessageText));
    return;
  }
  gchar* text = jsc_value_to_string(text_value);
  g_object_unref(text_value);
  Caller caller;
  const gchar* uri = webkit_web_view_get_uri(g_shell->view);
  if (!uri || !is_own_url(uri)) caller.origin = config::Origin::remote(uri ? uri : "");
  g_shell->channel->handle_message(text, caller, std::move(page));
  g_free(text);
}

// ---- The custom scheme ----------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const bool own = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  const std::string raw_path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (!own) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "dirección no válida");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  AssetResponse served = serve_asset(*g_shell->context.assets, raw_path);
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, std::string(kPolicyHeader).c_str(), g_shell->context.policy.c_str());
  soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // the response owns them
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- Navigation: the view never leaves its own pages -----------------------

// What the shell could not do for the user, in a message modal to the window.
void show_failure(const std::string& text) {
  g_shell->dialogs->message(
      MessageRequest{.title = "", .message = text, .kind = MessageKind::Error, .buttons = {{"Aceptar", "Ok"}}},
      [](std::size_t) {});
}

bool external_scheme(const std::string& uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") || uri.starts_with("tel:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target ? target : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && external_scheme(uri) &&
      webkit_navigation_action_is_user_gesture(action)) {
    if (auto allowed = g_shell->context.acl->check_open_url(uri)) {
      if (auto opened = platform::open_url(*allowed); !opened) show_failure(opened.error().display());
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- Start-up report (measurements) --------------------------------------

void on_startup_report(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    gchar* json = jsc_value_to_json(value, 0);
    std::fprintf(stderr, "startup-report %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "startup-report {\"error\":\"%s\"}\n", error ? error->message : "");
    g_clear_error(&error);
  }
  std::fflush(stderr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || !g_shell->report_startup) return;
  g_shell->report_startup = false;
  // The page script of the measurement (put in at document start) knows when
  // the entry page was first painted with its version.
  webkit_web_view_call_async_javascript_function(view, "return await window.__vqStartupReport();", -1, nullptr, nullptr,
                                                 nullptr, nullptr, &on_startup_report, nullptr);
}

// ---- The window -----------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { end_process(0); }

// The keys the desktop's programs share, before the page sees them: Ctrl+Q
// quits, Ctrl+W closes the window (the program's only one, so it ends as by
// its close button).
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  const GdkModifierType mods = static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
  if (mods != GDK_CONTROL_MASK) return FALSE;
  switch (gdk_keyval_to_lower(event->keyval)) {
    case GDK_KEY_q:
      end_process(0);
    case GDK_KEY_w:
      gtk_window_close(GTK_WINDOW(widget));
      return TRUE;
    default:
      return FALSE;
  }
}

// The text menu of the view without the toolkit's emoji picker, which
// speaks English and inserts nothing the pages need; a separator left at
// either end or doubled goes with it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    l = l->next;
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI) {
      webkit_context_menu_remove(menu, item);
    }
  }
  bool previous_separator = true;
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    const bool last = l->next == nullptr;
    l = l->next;
    const bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && (previous_separator || last)) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    previous_separator = separator;
  }
  return FALSE;
}

// The window's icon at every size the desktop asks for (title bar, task
// switcher, dock), drawn from the same figure.
void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const int size : config::kWindowIconSizes) {
    const std::vector<std::uint8_t> px = config::window_icon_of_size(size);
    GBytes* bytes = g_bytes_new(px.data(), px.size());
    icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    g_bytes_unref(bytes);
  }
  gtk_window_set_icon_list(window, icons);
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
  capture_window_state(GTK_WINDOW(widget), g_shell->state);
  return FALSE;
}

void create_main_window() {
  const config::WindowConfig& wc = g_shell->context.config.window;
  const std::filesystem::path folder = startup::app_data_folder();

  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (folder / "webview").c_str(), "base-cache-directory",
                                      (folder / "webview/cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), &on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script("webkit", g_shell->channel->key());
  const std::string own_pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {own_pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (g_shell->report_startup) {
    WebKitUserScript* report =
        webkit_user_script_new(std::string(kStartupReportScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, report);
    webkit_user_script_unref(report);
  }
  g_signal_connect(content, "script-message-received::velmoranquist", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "velmoranquist");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                               content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(g_shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_shell->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(g_shell->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(g_shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  install_test_page_script(g_shell->view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell->window = window;
  gtk_window_set_application(GTK_WINDOW(window), g_shell->application);
  gtk_window_set_title(GTK_WINDOW(window), std::string(wc.title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_icons(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));

  restore_saved_window_state(GTK_WINDOW(window), g_shell->state_file, g_shell->state);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_configure), nullptr);

  webkit_web_view_load_uri(g_shell->view, (std::string(kOrigin) + "/").c_str());
  gtk_widget_show_all(window);
}

gboolean on_setup_done(gpointer) {
  g_shell->channel->release();
  return G_SOURCE_REMOVE;
}

gboolean on_first_ready(gpointer) {
  // The page is requested first; the start-up hook (database and migrations)
  // runs meanwhile on a thread of its own. No command is served before it has
  // registered the shared states: the channel holds the page's calls until
  // then and serves them on this loop, in order.
  create_main_window();
  // Test builds only: the services named by the test's file, before the
  // set-up reads them.
  startup::apply_test_services(*g_shell->app);
  startup::setup_app_in_background(g_shell->app, [] { g_main_context_invoke(nullptr, &on_setup_done, nullptr); });
  return G_SOURCE_REMOVE;
}

// ---- One program per session ------------------------------------------------

// The refusal of a start that finds the data folder held by another process
// (a session without a message bus, where the application cannot be unique):
// in a message of its own, then the process ends having written nothing.
[[noreturn]] void refuse_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Velmoranquist");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::fflush(nullptr);
  _exit(1);
}

// The first activation of the session's one instance: the shell, its window
// and the store. `restarting`: the new process of a restart, whose old one is
// ending meanwhile.
void start_shell(GtkApplication* application, bool restarting) {
  if (auto held = startup::hold_data_folder(startup::app_data_folder(),
                                            restarting ? startup::kDataLockWaitRestart : startup::kDataLockWait);
      !held) {
    refuse_start(held.error());
  }
  // Only with the data folder held (a start refused above may find the
  // program of the running one installing an update), and before anything
  // reads the program's folder: finish what an update that was cut short
  // left behind (or put the previous version back).
  updater::recover_install_folder(executable_at_startup().parent_path());

  auto* shell = new Shell();
  shell->application = application;
  shell->app = std::make_shared<util::AppHandle>();
  shell->channel = std::make_unique<CommandChannel>(shell->app, make_channel_key(), &handle_plugin);
  shell->channel->hold();
  shell->state_file = startup::app_data_folder() / std::string(kWindowStateFile);
  shell->executable = executable_at_startup();
  shell->dialogs = make_gtk_dialog_layer([] { return g_shell->window ? GTK_WINDOW(g_shell->window) : nullptr; });
  shell->plugins = std::make_unique<Plugins>(
      shell->dialogs,
      make_gtk_window_host(GtkHostHooks{
          .save_state =
              [] {
                if (!g_shell->window) return;
                capture_window_state(GTK_WINDOW(g_shell->window), g_shell->state);
                save_window_state(g_shell->state_file, g_shell->state);
              },
          .restore_state =
              [] {
                if (g_shell->window) {
                  restore_saved_window_state(GTK_WINDOW(g_shell->window), g_shell->state_file, g_shell->state);
                }
              },
          .end_process = [](int code) { end_process(code); },
          .channel_message = &deliver_channel_message,
      }),
      PluginSettings{shell->executable,
                     std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                         "." + std::to_string(webkit_get_micro_version()),
                     std::make_shared<updater::Updater>(updater::program_updater_settings(shell->executable))});
  const char* report = std::getenv("VQ_STARTUP_REPORT");
  shell->report_startup = report && std::string(report) == "1";
  g_shell = shell;

  // The application context is built on a thread of its own with a large stack.
  std::optional<AppContext> slot;
  startup::run_on_context_thread([&slot] { slot = generate_app_context(); });
  shell->context = std::move(*slot);
  g_idle_add(&on_first_ready, nullptr);
}

// Every start in the session reaches the one instance here: the first builds
// the shell, a later one (the second process has ended already) brings the
// window to the front.
void on_activate(GApplication* application, gpointer) {
  static bool started = false;
  if (started) {
    if (g_shell && g_shell->window) gtk_window_present(GTK_WINDOW(g_shell->window));
    return;
  }
  started = true;
  g_application_hold(application);  // the process ends by end_process alone
  start_shell(GTK_APPLICATION(application), (g_application_get_flags(application) & G_APPLICATION_REPLACE) != 0);
}

// A restart's new process has taken the session's name over: this one saves
// the window's state and ends.
gboolean on_name_lost(GApplication*, gpointer) { end_process(0); }

}  // namespace

[[noreturn]] void run(bool restarting) {
  startup::install_panic_log_hook();
  // Before any web process starts: no DMABUF renderer without a GPU, and the
  // script engine's compilers only for code that stays hot.
  choose_web_renderer();
  choose_script_engine_thresholds();
  gtk_disable_setlocale();  // main has set it, with numbers in the "C" form
  // The launcher entry's name is the program's, in both halves of WM_CLASS,
  // so that the desktop pairs the window with its entry and its icon.
  const std::string identifier(util::kAppIdentifier);
  g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    util::fault("error while running the application: no se puede abrir la pantalla (¿falta DISPLAY?)");
  }
  gdk_set_program_class(identifier.c_str());  // after the toolkit's start, which sets its own
  // One instance per session, by the launcher entry's application id on the
  // session bus: a second start hands its activation to the first and ends.
  // A restart's new process takes the name over from the old one.
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT |
                                                    (restarting ? G_APPLICATION_REPLACE : G_APPLICATION_DEFAULT_FLAGS));
  GtkApplication* application = gtk_application_new(identifier.c_str(), flags);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(application, "name-lost", G_CALLBACK(on_name_lost), nullptr);
  const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
  // A start that handed its activation over (or could not) ends here; the
  // instance itself ends by end_process.
  if (g_shell) end_process(status);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace vq::shell
