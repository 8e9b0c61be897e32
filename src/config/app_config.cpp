#include "config/app_config.hpp"

#include <algorithm>
#include <cmath>

#include "util/app.hpp"

namespace vq::config {

namespace {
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

IconPixels draw_icon() {
  // The mark: a dark ring with a check inside, anti-aliased, transparent corners.
  IconPixels px{};
  auto seg = [](double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
  };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      int hits = 0;
      for (int s = 0; s < 16; ++s) {
        const double fx = (x + (s % 4 + 0.5) / 4) / kIconSize;
        const double fy = (y + (s / 4 + 0.5) / 4) / kIconSize;
        const double r = std::hypot(fx - 0.5, fy - 0.5);
        const bool disc = r <= 0.47;
        hits += disc;
      }
      const double fx = (x + 0.5) / kIconSize, fy = (y + 0.5) / kIconSize;
      const bool check = seg(fx, fy, 0.30, 0.52, 0.44, 0.66) <= 0.065 || seg(fx, fy, 0.44, 0.66, 0.72, 0.34) <= 0.065;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      p[0] = check ? 0xff : 0x1f;
      p[1] = check ? 0xff : 0x5f;
      p[2] = check ? 0xff : 0x8f;
      p[3] = static_cast<std::uint8_t>(255 * hits / 16);
    }
  }
  return px;
}
}  // namespace

const IconPixels& window_icon() {
  static const IconPixels pixels = draw_icon();
  return pixels;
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
