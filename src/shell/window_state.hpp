// The saved state of the window "main" in ".window-state.json" beside the
// database: size, position, maximized, visible, decorations, fullscreen.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vq::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 1400, height = 900;
  std::optional<int> x, y;  // none: centred
  bool maximized = false, visible = true, decorations = true, fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// nullopt when the file is missing or not a state this program wrote (the
// window then opens as configured).
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Written whole to a temporary file and renamed over the old one; failures ignored.
void save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace vq::shell
