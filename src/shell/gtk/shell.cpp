#include "shell/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "commands/call.hpp"
#include "config/allow_list.hpp"
#include "config/app_config.hpp"
#include "lib/startup.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/window_state.hpp"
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
  const config::IconPixels* icon = nullptr;
  const AssetTable* assets = nullptr;
  const config::AllowList* acl = nullptr;
};

AppContext generate_app_context() {
  AppContext c;
  c.config = config::app_config();
  c.icon = &config::window_icon();
  c.assets = &embedded_ui();
  c.acl = &config::AllowList::program();
  return c;
}

struct Shell {
  AppContext context;
  std::shared_ptr<util::AppHandle> app;
  std::unique_ptr<CommandChannel> channel;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowState state;
  std::filesystem::path state_file;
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
  std::fflush(nullptr);
  _exit(code);
}

// ---- Replies back to the page --------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string envelope;
};

gboolean deliver_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(p->js, p->envelope.c_str());
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

// A reply channel whose one reply reaches the page on the main loop, from
// whichever thread sends it.
Reply page_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  struct Handle {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
  };
  return Reply([h = Handle{reply, js}](ReplyValue value) {
    auto* p = new PendingReply{h.reply, h.js, reply_envelope(value)};
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &deliver_reply, p, &free_reply);
  });
}

// ---- Shell modules (plugin calls) -----------------------------------------

std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* object_arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it != args.end() && it->is_object() ? &*it : nullptr;
}

void open_url(CommandCall& call) {
  const Json& args = std::get<Json>(call.payload);
  const std::string url = text_arg(args, "url");
  if (auto allowed = g_shell->context.acl->check_open_url(url); !allowed) return call.reply.failure(allowed.error());
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = "no se ha podido abrir " + url + ": " + (error ? error->message : "");
    g_clear_error(&error);
    return call.reply.failure(text);
  }
  call.reply.success(nullptr);
}

void reveal_item(CommandCall& call) {
  const std::string path = text_arg(std::get<Json>(call.payload), "path");
  if (path.empty() || !std::filesystem::exists(path)) {
    return call.reply.failure("no existe " + path);
  }
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus && uri) {
    const gchar* items[] = {uri, nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    shown = r != nullptr;
    if (r) g_variant_unref(r);
    g_clear_error(&error);
  }
  if (bus) g_object_unref(bus);
  g_free(uri);
  if (!shown) {
    gchar* parent = g_filename_to_uri(std::filesystem::absolute(path).parent_path().c_str(), nullptr, nullptr);
    const bool ok = parent && g_app_info_launch_default_for_uri(parent, nullptr, &error);
    g_free(parent);
    if (!ok) {
      std::string text = "no se ha podido mostrar " + path + ": " + (error ? error->message : "");
      g_clear_error(&error);
      return call.reply.failure(text);
    }
  }
  call.reply.success(nullptr);
}

void notify(CommandCall& call) {
  const Json* options = object_arg(std::get<Json>(call.payload), "options");
  const std::string title = options ? text_arg(*options, "title") : std::string();
  const std::string body = options ? text_arg(*options, "body") : std::string();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = std::string("no se ha podido mostrar el aviso: ") + (error ? error->message : "");
    g_clear_error(&error);
    return call.reply.failure(text);
  }
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "Velmoranquist", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!r) {
    std::string text = std::string("no se ha podido mostrar el aviso: ") + (error ? error->message : "");
    g_clear_error(&error);
    return call.reply.failure(text);
  }
  g_variant_unref(r);
  call.reply.success(nullptr);
}

// A dialog's reply waits in the dialog until the user answers.
struct DialogReply {
  Reply reply;
  std::vector<std::string> labels;  // response id -> button label sent back
  bool multiple = false;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<DialogReply*>(data);
  const std::size_t index = response >= 0 ? static_cast<std::size_t>(response) : d->labels.size() - 1;
  d->reply.success(d->labels.at(std::min(index, d->labels.size() - 1)));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete d;
}

void message_dialog(CommandCall& call) {
  const Json& args = std::get<Json>(call.payload);
  const std::string message = text_arg(args, "message");
  const std::string title = text_arg(args, "title");
  const std::string kind = text_arg(args, "kind");
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (kind == "warning") type = GTK_MESSAGE_WARNING;
  if (kind == "error") type = GTK_MESSAGE_ERROR;

  // Buttons: what the page sends back on each, and the label shown.
  std::vector<std::pair<std::string, std::string>> buttons;
  const auto b = args.is_object() ? args.find("buttons") : args.end();
  if (b != args.end() && b->is_string() && b->get<std::string>() == "YesNo") {
    buttons = {{"Yes", "Sí"}, {"No", "No"}};
  } else if (b != args.end() && b->is_string() && b->get<std::string>() == "OkCancel") {
    buttons = {{"Ok", "Aceptar"}, {"Cancel", "Cancelar"}};
  } else if (b != args.end() && b->is_object() && b->contains("OkCancelCustom") && (*b)["OkCancelCustom"].is_array() &&
             (*b)["OkCancelCustom"].size() == 2 && (*b)["OkCancelCustom"][0].is_string() &&
             (*b)["OkCancelCustom"][1].is_string()) {
    const std::string ok = (*b)["OkCancelCustom"][0].get<std::string>();
    const std::string cancel = (*b)["OkCancelCustom"][1].get<std::string>();
    buttons = {{ok, ok}, {cancel, cancel}};
  } else {
    buttons = {{"Ok", "Aceptar"}};
  }
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* d = new DialogReply{std::move(call.reply), {}, false};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].second.c_str(), static_cast<gint>(i));
    d->labels.push_back(buttons[i].first);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), d);
  gtk_widget_show(dialog);
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* d = static_cast<DialogReply*>(data);
  if (response != GTK_RESPONSE_ACCEPT) {
    d->reply.success(nullptr);
  } else if (d->multiple) {
    Json list = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) list.push_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    d->reply.success(list);
  } else {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    d->reply.success(name ? Json(name) : Json(nullptr));
    g_free(name);
  }
  g_object_unref(dialog);
  delete d;
}

void file_dialog(CommandCall& call, bool save) {
  const Json* options = object_arg(std::get<Json>(call.payload), "options");
  const Json none = Json::object();
  const Json& o = options ? *options : none;
  const bool directory = o.contains("directory") && o["directory"].is_boolean() && o["directory"].get<bool>();
  const bool multiple = o.contains("multiple") && o["multiple"].is_boolean() && o["multiple"].get<bool>();
  std::string title = text_arg(o, "title");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  if (title.empty()) title = save ? "Guardar" : directory ? "Elegir carpeta" : "Abrir";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(g_shell->window), action,
                                                             save ? "Guardar" : "Abrir", "Cancelar");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string default_path = text_arg(o, "defaultPath");
  if (!default_path.empty()) {
    const std::filesystem::path p(default_path);
    if (std::filesystem::is_directory(p)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path())) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      if (save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  if (o.contains("filters") && o["filters"].is_array()) {
    for (const auto& f : o["filters"]) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_arg(f, "name").c_str());
      if (f.contains("extensions") && f["extensions"].is_array()) {
        for (const auto& e : f["extensions"]) {
          if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
  }
  auto* d = new DialogReply{std::move(call.reply), {}, multiple && !save};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), d);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

[[noreturn]] void restart() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    gchar* argv[] = {exe, nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
  }
  end_process(0);
}

// The shell's modules; an admitted call that none of them serves is not found.
bool handle_plugin(CommandCall& call) {
  const std::string& n = call.name;
  if (!std::holds_alternative<Json>(call.payload)) return false;
  if (n == "plugin:opener|open_url") return open_url(call), true;
  if (n == "plugin:opener|reveal_item_in_dir") return reveal_item(call), true;
  if (n == "plugin:notification|is_permission_granted") return call.reply.success(true), true;
  if (n == "plugin:notification|request_permission" || n == "plugin:notification|permission_state") {
    return call.reply.success("granted"), true;
  }
  if (n == "plugin:notification|notify") return notify(call), true;
  if (n == "plugin:dialog|message") return message_dialog(call), true;
  if (n == "plugin:dialog|open") return file_dialog(call, false), true;
  if (n == "plugin:dialog|save") return file_dialog(call, true), true;
  if (n == "plugin:clipboard-manager|write_text") {
    const std::string text = text_arg(std::get<Json>(call.payload), "text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return call.reply.success(nullptr), true;
  }
  if (n == "plugin:process|exit") {
    const Json& args = std::get<Json>(call.payload);
    int code = 0;
    if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
    end_process(code);
  }
  if (n == "plugin:process|restart") restart();
  if (n == "plugin:window-state|filename") return call.reply.success(std::string(kWindowStateFile)), true;
  if (n == "plugin:window-state|save_window_state") {
    capture_window_state(GTK_WINDOW(g_shell->window), g_shell->state);
    save_window_state(g_shell->state_file, g_shell->state);
    return call.reply.success(nullptr), true;
  }
  if (n == "plugin:window-state|restore_state") {
    if (auto s = load_window_state(g_shell->state_file)) apply_window_state(GTK_WINDOW(g_shell->window), *s);
    return call.reply.success(nullptr), true;
  }
  if (n.starts_with("plugin:updater|")) {
    // No update server is configured for this build: say so instead of
    // claiming the program is up to date.
    return call.reply.failure("las actualizaciones automáticas no están disponibles en esta instalación"), true;
  }
  if (n == "plugin:app|version") return call.reply.success(std::string(util::kAppVersion)), true;
  if (n == "plugin:app|name") return call.reply.success(std::string(util::kAppName)), true;
  if (n == "plugin:app|identifier") return call.reply.success(std::string(util::kAppIdentifier)), true;
  if (n == "plugin:app|toolkit_version") {
    return call.reply.success(std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version())),
           true;
  }
  return false;
}

// ---- The command channel --------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Reply page = page_reply(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    page.failure(std::string(kBadMessageText));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  Caller caller;
  const gchar* uri = webkit_web_view_get_uri(g_shell->view);
  if (!uri || !is_own_url(uri)) caller.origin = config::Origin::remote(uri ? uri : "");
  g_shell->channel->handle_message(text, caller, std::move(page));
  g_free(text);
  return TRUE;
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
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- Navigation: the view never leaves its own pages -----------------------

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
      webkit_navigation_action_is_user_gesture(action) && g_shell->context.acl->check_open_url(uri)) {
    g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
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
  // After the page has shown the version, wait for two frames: the time of
  // the first painted page.
  static const char kScript[] =
      "const until = Date.now() + 10000;"
      "while (Date.now() < until) {"
      "  const v = document.querySelector('[data-testid=version]');"
      "  if (v && !v.textContent.includes('…')) break;"
      "  await new Promise((r) => setTimeout(r, 5));"
      "}"
      "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "return { painted_at_ms: Date.now(), title: document.title, text: document.body.innerText };";
  webkit_web_view_call_async_javascript_function(view, kScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 &on_startup_report, nullptr);
}

// ---- The window -----------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { end_process(0); }

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer) {
  capture_window_state(GTK_WINDOW(widget), g_shell->state);
  return FALSE;
}

void create_main_window() {
  const config::WindowConfig& wc = g_shell->context.config.window;
  const std::filesystem::path folder = lib::app_data_folder();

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
  g_signal_connect(content, "script-message-with-reply-received::velmoranquist", G_CALLBACK(on_script_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "velmoranquist", nullptr);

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
  g_signal_connect(g_shell->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), std::string(wc.title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(g_shell->context.icon->data(), GDK_COLORSPACE_RGB, TRUE, 8, config::kIconSize,
                               config::kIconSize, config::kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));

  if (auto saved = load_window_state(g_shell->state_file)) {
    g_shell->state = *saved;
    apply_window_state(GTK_WINDOW(window), *saved);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_configure), nullptr);

  webkit_web_view_load_uri(g_shell->view, (std::string(kOrigin) + "/").c_str());
  gtk_widget_show_all(window);
}

gboolean on_first_ready(gpointer) {
  create_main_window();
  // No command is served before the start-up hook has returned: the page's
  // messages wait in the main loop while it runs.
  lib::setup_app_or_fault(*g_shell->app);
  return G_SOURCE_REMOVE;
}

}  // namespace

void run() {
  lib::install_panic_log_hook();

  auto* shell = new Shell();
  shell->app = std::make_shared<util::AppHandle>();
  shell->channel = std::make_unique<CommandChannel>(shell->app, make_channel_key(), &handle_plugin);
  shell->state_file = lib::app_data_folder() / std::string(kWindowStateFile);
  const char* report = std::getenv("VQ_STARTUP_REPORT");
  shell->report_startup = report && std::string(report) == "1";
  g_shell = shell;

  // The application context is built on a thread of its own with a large stack.
  std::optional<AppContext> slot;
  lib::run_on_context_thread([&slot] { slot = generate_app_context(); });
  shell->context = std::move(*slot);

  if (!gtk_init_check(nullptr, nullptr)) {
    util::fault("error while running the application: no se puede abrir la pantalla (¿falta DISPLAY?)");
  }
  g_idle_add(&on_first_ready, nullptr);
  gtk_main();
  end_process(0);
}

}  // namespace vq::shell
