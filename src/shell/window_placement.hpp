// Where a saved window state may be put back on the monitors there are now.
#pragma once

#include <span>

#include "shell/window_state.hpp"

namespace vq::shell {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The saved state adjusted to the monitors: a position that would leave the
// window's top edge outside every monitor is not restored (the window is
// then centred), and a size larger than the monitor it lands on shrinks to
// that monitor. With no monitor known the state is kept as it is.
WindowState placement_for_monitors(WindowState saved, std::span<const ScreenArea> monitors);

}  // namespace vq::shell
