#include "shell/window_placement.hpp"

#include <algorithm>

namespace vq::shell {

namespace {

// A strip this large of the window's top (where the title bar is) must lie
// on one monitor for the saved position to count as reachable.
constexpr int kGripWidth = 64, kGripHeight = 32;

long overlap(int a0, int a1, int b0, int b1) { return std::max(0, std::min(a1, b1) - std::max(a0, b0)); }

}  // namespace

WindowState placement_for_monitors(WindowState s, std::span<const ScreenArea> monitors) {
  if (monitors.empty()) return s;
  const ScreenArea* home = &monitors.front();
  if (s.x && s.y) {
    const int grip_w = std::min(kGripWidth, s.width), grip_h = std::min(kGripHeight, s.height);
    const ScreenArea* found = nullptr;
    long best = 0;
    for (const ScreenArea& m : monitors) {
      const long w = overlap(*s.x, *s.x + s.width, m.x, m.x + m.width);
      const long h = overlap(*s.y, *s.y + grip_h, m.y, m.y + m.height);
      if (w >= grip_w && h >= grip_h && w * h > best) {
        best = w * h;
        found = &m;
      }
    }
    if (found) {
      home = found;
    } else {
      s.x.reset();
      s.y.reset();
    }
  }
  const WindowSize size = fitted_to_area({s.width, s.height}, *home);
  s.width = size.width;
  s.height = size.height;
  return s;
}

WindowSize fitted_to_area(WindowSize size, const ScreenArea& area, WindowSize frame) {
  if (area.width > 0) size.width = std::min(size.width, std::max(1, area.width - frame.width));
  if (area.height > 0) size.height = std::min(size.height, std::max(1, area.height - frame.height));
  return size;
}

}  // namespace vq::shell
