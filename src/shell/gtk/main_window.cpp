#include "shell/gtk/main_window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/instance.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/web_view.hpp"
#include "shell/gtk/window_state.hpp"
#include "shell/window_placement.hpp"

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

// ---- Within the screen's work area ---------------------------------------------

ScreenArea work_area(GdkMonitor* monitor) {
  GdkRectangle a{};
  if (monitor) gdk_monitor_get_workarea(monitor, &a);
  return {a.x, a.y, a.width, a.height};
}

// The monitor the window will open on: the one at its restored position, or
// where the toolkit centres it (the monitor with the pointer, else the middle
// one).
GdkMonitor* opening_monitor(GtkWindow* window, const WindowState& state) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (state.x && state.y) return gdk_display_get_monitor_at_point(display, *state.x + 32, *state.y + 16);
  if (GdkSeat* seat = gdk_display_get_default_seat(display); seat && gdk_seat_get_pointer(seat)) {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
  }
  const int n = gdk_display_get_n_monitors(display);
  return n > 0 ? gdk_display_get_monitor(display, n / 2) : nullptr;
}

void set_least_size(GtkWindow* window, WindowSize least) {
  GdkGeometry geometry{};
  geometry.min_width = least.width;
  geometry.min_height = least.height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// Once the window is on the screen, its frame is known: the least size and
// the size leave room for it within the work area of the monitor the window
// is on, and a window reaching past that area's edge comes back inside it.
gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(&on_first_map), nullptr);
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return FALSE;
  const config::WindowConfig& wc = g_shell->context.config.window;
  const ScreenArea area = work_area(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  GdkRectangle outer{};
  gdk_window_get_frame_extents(gdk, &outer);
  const WindowSize inner{gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  const WindowSize frame{std::max(0, outer.width - inner.width), std::max(0, outer.height - inner.height)};
  set_least_size(window, fitted_to_area({wc.min_width, wc.min_height}, area, frame));
  const GdkWindowState flags = gdk_window_get_state(gdk);
  if ((flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0 || area.width <= 0) return FALSE;
  const WindowSize size = fitted_to_area(inner, area, frame);
  if (size != inner) gtk_window_resize(window, size.width, size.height);
  const int right = area.x + area.width, bottom = area.y + area.height;
  const int x = std::max(area.x, std::min(outer.x, right - (size.width + frame.width)));
  const int y = std::max(area.y, std::min(outer.y, bottom - (size.height + frame.height)));
  if (x != outer.x || y != outer.y) gtk_window_move(window, x, y);
  return FALSE;
}

// The time of the start that asked for the window: the launcher's, carried in
// its startup-notification id ("…_TIME<time>", which the toolkit has read from
// the activation), or else the X server's now, since a start is the user's
// own request.
guint32 activation_time(GdkWindow* gdk) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  const gchar* id = gdk_x11_display_get_startup_notification_id(display);
  if (id && g_strrstr(id, "_TIME")) return gdk_x11_display_get_user_time(display);
  return gdk_x11_get_server_time(gdk);
}

}  // namespace

void bring_main_window_to_user() {
  if (!g_shell || !g_shell->window) return;
  GtkWindow* window = GTK_WINDOW(g_shell->window);
  GdkWindow* gdk = gtk_widget_get_window(g_shell->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
    gtk_window_present(window);
    return;
  }
  gdk_x11_window_move_to_current_desktop(gdk);
  gtk_window_present_with_time(window, activation_time(gdk));
}

void create_main_window() {
  const config::WindowConfig& wc = g_shell->context.config.window;
  g_shell->view = make_web_view();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_shell->window = window;
  gtk_window_set_application(GTK_WINDOW(window), g_shell->application);
  gtk_window_set_title(GTK_WINDOW(window), std::string(wc.title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_icons(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_shell->view));

  // Never more than the work area of the monitor it opens on, however large
  // the configured or the restored size (its frame is fitted in once known).
  const bool restored = restore_saved_window_state(GTK_WINDOW(window), g_shell->state_file, g_shell->state);
  const ScreenArea area = work_area(opening_monitor(GTK_WINDOW(window), g_shell->state));
  set_least_size(GTK_WINDOW(window), fitted_to_area({wc.min_width, wc.min_height}, area));
  if (!restored) {
    const WindowSize size = fitted_to_area({wc.width, wc.height}, area);
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  }
  g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_configure), nullptr);

  webkit_web_view_load_uri(g_shell->view, (std::string(kOrigin) + "/").c_str());
  gtk_widget_show_all(window);
}

}  // namespace vq::shell
