// The bare reference of the start-up measurement (bench/startup_measure.py):
// a GTK 3 window of the program's first-start size with a WebKitGTK 4.1 web
// view that shows one static page, embedded as the program embeds its pages
// (a web context of its own with its data folder, a custom scheme answered from
// memory, a user content manager, the same settings) and making the same
// renderer choice. Nothing else: no database, no command channel, no scripts of
// its own besides the measurement's (with VQ_STARTUP_REPORT=1, which prints
// "startup-report {json}" on the standard error stream as the program does).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shell/startup_report_script.hpp"

namespace {

constexpr const char* kScheme = "bare";

// The entry page of the program as it is first painted: the side bar with the
// brand, the navigation and the version, and an empty main area.
constexpr const char kPage[] = R"HTML(<!doctype html>
<html lang="es">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Velmoranquist</title>
    <style>
      :root { font-family: system-ui, sans-serif; color: #1f2933; background: #f5f7fa; }
      body { margin: 0; }
      .shell { display: flex; min-height: 100vh; }
      .sidebar { flex: 0 0 14.5rem; display: flex; flex-direction: column; background: #17233a; color: #c9d4e5;
                 padding: 1rem 0.75rem; box-sizing: border-box; height: 100vh; }
      .brand { font-size: 1.2rem; font-weight: 700; color: #fff; padding: 0 0.5rem 1rem; }
      nav { display: flex; flex-direction: column; gap: 0.15rem; }
      .nav-entry { display: flex; padding: 0.45rem 0.6rem; border-radius: 6px; color: #c9d4e5; text-decoration: none; }
      .sidebar-footer { margin-top: auto; font-size: 0.85rem; }
      .main { flex: 1 1 auto; }
    </style>
  </head>
  <body>
    <div class="shell">
      <aside class="sidebar">
        <div class="brand">Velmoranquist</div>
        <nav aria-label="Navegación principal">
          <a href="/" class="nav-entry">Certificados</a>
          <a href="/notificaciones" class="nav-entry">Notificaciones</a>
          <a href="/documentos" class="nav-entry">Documentos</a>
          <a href="/sincronizacion" class="nav-entry">Sincronización</a>
          <a href="/ajustes" class="nav-entry">Ajustes</a>
          <a href="/acerca" class="nav-entry">Acerca de</a>
        </nav>
        <footer class="sidebar-footer">
          <a href="/novedades" class="nav-entry" data-testid="version">Versión )HTML" VQ_VERSION R"HTML( · novedades</a>
        </footer>
      </aside>
      <main class="main"></main>
    </div>
  </body>
</html>
)HTML";

bool g_report = false;

// The program's renderer choice, repeated here: without a GPU render node the
// web view does not use the DMABUF renderer; a variable set by the caller wins.
void choose_renderer() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  bool render_node = false;
  if (dir) {
    for (const gchar* name; (name = g_dir_read_name(dir));) {
      if (g_str_has_prefix(name, "renderD")) render_node = true;
    }
    g_dir_close(dir);
  }
  if (!render_node) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GBytes* bytes = g_bytes_new_static(kPage, sizeof kPage - 1);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kPage - 1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_report(GObject* view, GAsyncResult* result, gpointer) {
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
  if (event != WEBKIT_LOAD_FINISHED || !g_report) return;
  g_report = false;
  webkit_web_view_call_async_javascript_function(view, "return await window.__vqStartupReport();", -1, nullptr, nullptr,
                                                 nullptr, nullptr, &on_report, nullptr);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("VQ_STARTUP_REPORT");
  g_report = report && std::strcmp(report, "1") == 0;
  choose_renderer();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }

  const std::string folder = std::string(g_get_user_data_dir()) + "/velmoranquist-bare-reference";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (folder + "/webview").c_str(), "base-cache-directory",
                                      (folder + "/webview/cache").c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, kScheme, &on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (g_report) {
    const gchar* allow[] = {"bare://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(std::string(vq::shell::kStartupReportScript).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmoranquist");
  GdkGeometry geometry{};
  geometry.min_width = 960;
  geometry.min_height = 640;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  webkit_web_view_load_uri(view, "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
