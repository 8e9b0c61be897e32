/*
 * Serves the embedded pages under the custom scheme and keeps the web view on them. make_web_view
 * first prepares the web context (storage, scheme) and the content manager (bridge script, message
 * handler), which the view takes at construction, then connects the handlers. A page request runs
 * through on_scheme_request to serve_asset and back with the policy header, while a link meant for
 * a new window goes past the allow list to platform::open_url. The code reads g_shell throughout,
 * so the shell and its channel must exist before the view is made.
 */
#include "shell/gtk/web_view.hpp"

#include <string>

#include "platform/opener.hpp"
#include "shell/assets.hpp"
#include "shell/channel.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/page_channel.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/startup_report.hpp"
#include "startup/startup.hpp"

namespace vq::shell {

namespace {

// ---- The custom scheme ----------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // With G_URI_FLAGS_ENCODED the path keeps its percent escapes: serve_asset gets "/a%20b", not
  // "/a b".
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const bool own = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  // Copied into a string because the unref below may free the parsed URI and its path.
  const std::string raw_path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (!own) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "dirección no válida");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  AssetResponse served = serve_asset(*g_shell->context.assets, raw_path);
  // g_bytes_new copies the body, and stream, response and request each hold a reference to what
  // they were given, so the unrefs at the end leave the answer whole while WebKit still reads it.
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

// The colon is part of each prefix, so "httpx:" does not pass as "http:".
bool external_scheme(const std::string& uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") || uri.starts_with("tel:");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // A response decision carries no navigation action, so it has to leave before the cast below;
  // FALSE hands it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target ? target : "";
  // An own address aimed at a new window does not match here and ends at the ignore below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_url(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Without a click or key press of the user, a script's window request stops here and nothing
  // opens outside.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && external_scheme(uri) &&
      webkit_navigation_action_is_user_gesture(action)) {
    if (auto allowed = g_shell->context.acl->check_open_url(uri)) {
      // What is opened is the address the allow list gave back, not the page's `uri`; a refusal by
      // the list shows no message.
      if (auto opened = platform::open_url(*allowed); !opened) show_failure(opened.error().display());
    }
  }
  // Reached after a successful opening too: the address went outside, so the view itself must not
  // follow it.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null tells WebKit that no new view is made for the page's request.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- The text menu ----------------------------------------------------------

// The text menu of the view without the toolkit's emoji picker, which
// speaks English and inserts nothing the pages need; a separator left at
// either end or doubled goes with it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    // Step on before the removal, which frees this list node.
    l = l->next;
    if (webkit_context_menu_item_get_stock_action(item) == WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI) {
      webkit_context_menu_remove(menu, item);
    }
  }
  // Starting with true makes a separator at the top count as doubled. With Paste, separator,
  // emoji, separator, Select All, the first separator stays and the second, now next to it, goes.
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
  // FALSE lets WebKit show the menu as changed here.
  return FALSE;
}

}  // namespace

WebKitWebView* make_web_view() {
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
  // The script carries the channel's key, so it goes only into the top frame of pages that match
  // `allow`; embedded frames do not get it.
  const std::string script = bridge_script("webkit", g_shell->channel->key());
  const std::string own_pattern = std::string(kOrigin) + "/*";
  const gchar* allow[] = {own_pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (g_shell->report_startup) add_startup_report_script(content, allow);
  // Connected before the handler is registered, so that no message can arrive unheard. The detail
  // after "::" must equal the registered name.
  g_signal_connect(content, "script-message-received::velmoranquist", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "velmoranquist");

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // Context and content manager can be set only at construction, hence g_object_new with all three
  // properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  // The view holds its own references from here on.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_startup_report_load_changed), nullptr);
  install_test_page_script(view);
  // The new widget's reference is still floating; the container it is put in takes it over.
  return view;
}

}  // namespace vq::shell
