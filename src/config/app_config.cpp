/*
 * Supplies the settings compiled into the program and draws its icon in code. The version text is
 * parsed at compile time, and app_config puts it and the build's update settings over the defaults
 * of the structs. Both icon functions share one drawing routine that works in fractions of the
 * side.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <cmath>

#include "util/app.hpp"

namespace vq::config {

namespace {
// The result of parse_semver is ignored here; the assertion below stops the build when it would be
// false.
constexpr SemVer parsed_version() {
  SemVer v;
  parse_semver(util::kAppVersion, v);
  return v;
}
constexpr bool version_parses() {
  SemVer v;
  return parse_semver(util::kAppVersion, v);
}
static_assert(version_parses(), "the program's version must read MAJOR.MINOR.PATCH");

// The mark: a dark ring with a check inside, anti-aliased, transparent
// corners, drawn at any size from the same figure.
void draw_icon(std::uint8_t* px, int size) {
  // Distance from a point to a segment. Clamping t to 0..1 measures past the ends to the end
  // point, which rounds the strokes. The two ends must differ, or the division is by zero.
  auto seg = [](double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      // Sixteen samples on a 4 x 4 grid give the edge its alpha: 8 hits make 255 * 8 / 16 = 127.
      for (int s = 0; s < 16; ++s) {
        const int column = s % 4;
        const int row = s / 4;
        const double fx = (x + (column + 0.5) / 4) / size;
        const double fy = (y + (row + 0.5) / 4) / size;
        const double r = std::hypot(fx - 0.5, fy - 0.5);
        const bool disc = r <= 0.47;
        hits += disc;
      }
      const double fx = (x + 0.5) / size, fy = (y + 0.5) / size;
      const bool check = seg(fx, fy, 0.30, 0.52, 0.44, 0.66) <= 0.065 || seg(fx, fy, 0.44, 0.66, 0.72, 0.34) <= 0.065;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * size + x) * 4)];
      p[0] = check ? 0xff : 0x1f;
      p[1] = check ? 0xff : 0x5f;
      p[2] = check ? 0xff : 0x8f;
      p[3] = static_cast<std::uint8_t>(255 * hits / 16);
    }
  }
}
}  // namespace

const IconPixels& window_icon() {
  static const IconPixels pixels = [] {
    IconPixels px{};
    draw_icon(px.data(), kIconSize);
    return px;
  }();
  return pixels;
}

// The size must not be negative, as it is cast to an unsigned type for the allocation.
std::vector<std::uint8_t> window_icon_of_size(int size) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  draw_icon(px.data(), size);
  return px;
}

#ifndef VQ_UPDATE_ENDPOINT
#define VQ_UPDATE_ENDPOINT ""
#endif
#ifndef VQ_UPDATE_PUBKEY
#define VQ_UPDATE_PUBKEY ""
#endif

AppConfig app_config() {
  AppConfig c;
  c.updater.endpoint = VQ_UPDATE_ENDPOINT;
  c.updater.pubkey = VQ_UPDATE_PUBKEY;
  c.version = parsed_version();
  c.identifier = util::kAppIdentifier;
  c.package.version = util::kAppVersion;
  return c;
}

}  // namespace vq::config
