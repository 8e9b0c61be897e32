// Reading the window's state from GTK and putting a saved one back.
#pragma once

#include <gtk/gtk.h>

#include "shell/window_state.hpp"

namespace vq::shell {

inline void capture_window_state(GtkWindow* window, WindowState& s) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  const GdkWindowState flags = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  s.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  s.decorations = gtk_window_get_decorated(window);
  // Size and place are those of the normal window, kept while maximized.
  if (!s.maximized && !s.fullscreen) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    if (w > 0 && h > 0) {
      s.width = w;
      s.height = h;
    }
    s.x = x;
    s.y = y;
  }
}

inline void apply_window_state(GtkWindow* window, const WindowState& s) {
  gtk_window_set_default_size(window, s.width, s.height);
  gtk_window_resize(window, s.width, s.height);
  if (s.x && s.y) {
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, *s.x, *s.y);
  }
  gtk_window_set_decorated(window, s.decorations);
  if (s.maximized) gtk_window_maximize(window);
  if (s.fullscreen) gtk_window_fullscreen(window);
}

}  // namespace vq::shell
