// The application's configuration, compiled into the program: identity, the
// one window, the update settings and the package information.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vq::config {

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
  // Semantic-version precedence: major, then minor, then patch.
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

// "1.2.30" -> {1, 2, 30}; nothing else is accepted: three numbers without
// leading zeros that fit an unsigned int (a build with a malformed version
// does not compile, see the static_assert in app_config.cpp).
constexpr bool parse_semver(std::string_view text, SemVer& out) {
  unsigned parts[3] = {0, 0, 0};
  int index = 0;
  bool digit = false;
  bool leading_zero = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit || index == 2) return false;
      ++index;
      digit = false;
      leading_zero = false;
    } else if (c >= '0' && c <= '9') {
      if (leading_zero) return false;  // "01"
      const unsigned d = static_cast<unsigned>(c - '0');
      if (parts[index] > (~0u - d) / 10) return false;
      parts[index] = parts[index] * 10 + d;
      leading_zero = !digit && c == '0';
      digit = true;
    } else {
      return false;
    }
  }
  if (index != 2 || !digit) return false;
  out = SemVer{parts[0], parts[1], parts[2]};
  return true;
}

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Velmoranquist";
  std::string_view content = "index.html";
  int width = 1400, height = 900;         // first start; centred
  int min_width = 960, min_height = 640;  // no maximum
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true;
  bool fullscreen = false, maximized = false, always_on_top = false;
  bool zoom_hotkeys = false;
};

// The update settings are build settings (CMake cache variables
// VQ_UPDATE_ENDPOINT and VQ_UPDATE_PUBKEY); app_config() fills them in.
struct UpdaterConfig {
  // The manifest's https: address on the maker's update server; empty when
  // the build has none (the updater then says updates are not available).
  std::string_view endpoint;
  // Base64 of the minisign public-key text that verifies update packages.
  std::string_view pubkey;
};

struct PackageInfo {
  std::string_view name = "Velmoranquist";
  std::string_view version = VQ_VERSION;  // the project version of CMakeLists.txt
  std::string_view authors = "Marlowquendis Var";
  std::string_view description = "Gestor de certificados digitales para escritorio";
  std::string_view crate_name = "velmoranquist";
};

struct AppConfig {
  std::string_view product_name = "Velmoranquist";
  std::string_view identifier = "es.marlowquendisvar.velmoranquist";
  SemVer version;
  WindowConfig window;
  UpdaterConfig updater;
  PackageInfo package;
  // No content-security policy: the pages are served without the header.
  bool content_security_policy = false;
};

// The window icon: 32 x 32 RGBA, rows from the top (4,096 bytes).
inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;
const IconPixels& window_icon();
// The same mark drawn at `size` x `size` (RGBA, rows from the top), and the
// sizes the window carries, so that the desktop scales none of them.
std::vector<std::uint8_t> window_icon_of_size(int size);
inline constexpr std::array<int, 6> kWindowIconSizes = {16, 24, 32, 48, 64, 128};

AppConfig app_config();

}  // namespace vq::config
