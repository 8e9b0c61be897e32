// velmoranquist-xtool: what the window tests do to the program's window from
// outside, on a virtual X server with or without a window manager.
//
//   xtool hold                        prints DISPLAY and XAUTHORITY, waits for end of input
//   xtool geometry TITLE              {"id":..,"x":..,"y":..,"width":..,"height":..} or null
//   xtool move-resize TITLE X Y W H   as a window manager would on the user's drag
//   xtool close TITLE                 the window's close button (WM_DELETE_WINDOW)
//   xtool dialog                      the shown window transient for another one (id, title,
//                                     place on the screen), or null
//   xtool close-dialog                closes that window
//   xtool clipboard                   the clipboard's text as a JSON string, or null
//   xtool screenshot FILE             the whole screen as PNG, once two looks in a row
//                                     agree (the page has finished drawing), or after 2 s
//   xtool panel HEIGHT                a desktop panel along the screen's bottom edge that
//                                     keeps HEIGHT pixels from the windows (a dock with its
//                                     strut); prints "1" once shown, waits for end of input
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

Display* open_display() {
  // A busy server may refuse a connection for a moment.
  Display* d = nullptr;
  for (int i = 0; i < 50 && !(d = XOpenDisplay(nullptr)); ++i) usleep(100000);
  if (!d) {
    std::cerr << "xtool: no display\n";
    std::exit(2);
  }
  return d;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The window's title in UTF-8: _NET_WM_NAME, else WM_NAME (which the toolkit
// may set in Latin-1 or compound text).
std::string title_of(Display* d, Window w) {
  std::string out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  if (!out.empty()) return out;
  XTextProperty text{};
  if (XGetWMName(d, w, &text) && text.value) {
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list && n > 0) out = list[0];
    if (list) XFreeStringList(list);
    XFree(text.value);
  }
  return out;
}

// The shown top-level windows: the root's children, or under a window
// manager the program's windows inside its frames (a few levels down).
template <class F>
std::optional<Window> find_in(Display* d, Window under, int depth, F& match) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::optional<Window> found;
  if (!XQueryTree(d, under, &root, &parent, &children, &n)) return found;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (!viewable(d, children[i])) continue;
    if (match(children[i])) {
      found = children[i];
    } else if (depth > 0) {
      found = find_in(d, children[i], depth - 1, match);
    }
  }
  if (children) XFree(children);
  return found;
}

template <class F>
std::optional<Window> find(Display* d, F&& match) {
  return find_in(d, DefaultRootWindow(d), 2, match);
}

std::optional<Window> main_window(Display* d, const std::string& title) {
  return find(d, [&](Window w) {
    Window owner = 0;
    return title_of(d, w) == title && !XGetTransientForHint(d, w, &owner);
  });
}

std::optional<Window> dialog_window(Display* d) {
  return find(d, [&](Window w) {
    Window owner = 0;
    return XGetTransientForHint(d, w, &owner) && owner != 0;
  });
}

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hold") {
    std::cout << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << "\n"
              << (std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : "") << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (cmd == "clipboard") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::cout << (text ? nlohmann::json(text) : nlohmann::json(nullptr)).dump() << std::endl;
    g_free(text);
    return 0;
  }
  if (cmd == "screenshot" && argc == 3) {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    GdkWindow* root = gdk_get_default_root_window();
    const int width = gdk_window_get_width(root), height = gdk_window_get_height(root);
    auto look = [&] { return gdk_pixbuf_get_from_window(root, 0, 0, width, height); };
    auto same = [](GdkPixbuf* a, GdkPixbuf* b) {
      guint na = 0, nb = 0;
      const guint8* pa = gdk_pixbuf_get_pixels_with_length(a, &na);
      const guint8* pb = gdk_pixbuf_get_pixels_with_length(b, &nb);
      return na == nb && std::memcmp(pa, pb, na) == 0;
    };
    GdkPixbuf* shot = look();
    for (int i = 0; shot && i < 10; ++i) {
      usleep(200000);
      GdkPixbuf* next = look();
      if (!next) break;
      const bool settled = same(shot, next);
      g_object_unref(shot);
      shot = next;
      if (settled) break;
    }
    if (!shot) return 1;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(shot, argv[2], "png", &error, nullptr);
    g_object_unref(shot);
    if (!saved) {
      std::cerr << "xtool: " << (error ? error->message : "no se pudo guardar") << "\n";
      g_clear_error(&error);
      return 1;
    }
    return 0;
  }
  Display* d = open_display();
  if (cmd == "geometry" && argc == 3) {
    auto w = main_window(d, argv[2]);
    nlohmann::json out = nullptr;
    if (w) {
      XWindowAttributes a{};
      XGetWindowAttributes(d, *w, &a);
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      out = {{"id", *w}, {"x", x}, {"y", y}, {"width", a.width}, {"height", a.height}};
    }
    std::cout << out.dump() << std::endl;
    return 0;
  }
  if (cmd == "move-resize" && argc == 7) {
    auto w = main_window(d, argv[2]);
    if (!w) return 1;
    XMoveResizeWindow(d, *w, std::atoi(argv[3]), std::atoi(argv[4]), static_cast<unsigned>(std::atoi(argv[5])),
                      static_cast<unsigned>(std::atoi(argv[6])));
    XSync(d, False);
    return 0;
  }
  if (cmd == "close" && argc == 3) {
    auto w = main_window(d, argv[2]);
    if (!w) return 1;
    close_window(d, *w);
    return 0;
  }
  if (cmd == "dialog" || cmd == "close-dialog") {
    auto w = dialog_window(d);
    if (cmd == "close-dialog") {
      if (!w) return 1;
      close_window(d, *w);
      return 0;
    }
    nlohmann::json out = nullptr;
    if (w) {
      Window owner = 0;
      XGetTransientForHint(d, *w, &owner);
      XWindowAttributes a{};
      XGetWindowAttributes(d, *w, &a);
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, *w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      out = {{"id", *w}, {"title", title_of(d, *w)}, {"transient_for", owner}, {"x", x},
             {"y", y},   {"width", a.width},         {"height", a.height}};
    }
    std::cout << out.dump() << std::endl;
    return 0;
  }
  if (cmd == "panel" && argc == 3) {
    const int height = std::atoi(argv[2]);
    const int screen_width = DisplayWidth(d, DefaultScreen(d)), screen_height = DisplayHeight(d, DefaultScreen(d));
    const Window w =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, screen_height - height, static_cast<unsigned>(screen_width),
                            static_cast<unsigned>(height), 0, 0, 0x303030);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each along its edge
    const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screen_width - 1};
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(strut), 4);
    XSizeHints hints{};  // placed where it says, not where the window manager would put it
    hints.flags = USPosition | PPosition | USSize | PSize;
    hints.x = 0;
    hints.y = screen_height - height;
    hints.width = screen_width;
    hints.height = height;
    XSetWMNormalHints(d, w, &hints);
    XMapWindow(d, w);
    XSync(d, False);
    std::cout << "1" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  std::cerr << "uso: velmoranquist-xtool hold|geometry|move-resize|close|dialog|close-dialog|clipboard|screenshot|"
               "panel\n";
  return 2;
}
