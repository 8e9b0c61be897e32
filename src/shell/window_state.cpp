/*
 * Loads and saves the main window's state as one JSON object under the key "main". The two
 * functions share the same key names, so a field added to one must be added to the other. A load
 * gives a complete state or nothing, never a half-filled one.
 */
#include "shell/window_state.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "util/json.hpp"

namespace vq::shell {

using json::Json;

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = json::parse_strict(text.str());
  if (!doc || !doc->is_object() || !doc->contains("main")) return std::nullopt;
  json::Fields f((*doc)["main"], "struct WindowState");
  WindowState s;
  s.width = f.req<int>("width");
  s.height = f.req<int>("height");
  s.x = f.opt<std::optional<int>>("x");
  s.y = f.opt<std::optional<int>>("y");
  s.maximized = f.opt<bool>("maximized", false);
  s.visible = f.opt<bool>("visible", true);
  s.decorations = f.opt<bool>("decorations", true);
  s.fullscreen = f.opt<bool>("fullscreen", false);
  // All fields are read before this one check: a width of 0 or 100001 discards the whole file,
  // while 1 and 100000 pass.
  if (!f.ok() || s.width < 1 || s.height < 1 || s.width > 100000 || s.height > 100000) return std::nullopt;
  return s;
}

void save_window_state(const std::filesystem::path& file, const WindowState& s) {
  Json main = Json::object();
  main["width"] = s.width;
  main["height"] = s.height;
  main["x"] = s.x ? Json(*s.x) : Json(nullptr);
  main["y"] = s.y ? Json(*s.y) : Json(nullptr);
  main["maximized"] = s.maximized;
  main["visible"] = s.visible;
  main["decorations"] = s.decorations;
  main["fullscreen"] = s.fullscreen;
  Json doc = Json::object();
  doc["main"] = main;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // The temporary file lies in the target's folder, so the rename stays within one file system.
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json::write_pretty(doc) << '\n';
    if (!out) return;
  }
  // The block above has closed the stream, so its buffer is flushed before the name changes.
  std::filesystem::rename(temp, file, ec);
}

}  // namespace vq::shell
