#include "shell/gtk/main_window.hpp"

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/web_view.hpp"
#include "shell/gtk/window_state.hpp"

namespace vq::shell {

namespace {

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

}  // namespace

void create_main_window() {
  const config::WindowConfig& wc = g_shell->context.config.window;
  g_shell->view = make_web_view();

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

}  // namespace vq::shell
