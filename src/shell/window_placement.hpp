// Where a saved window state may be put back on the monitors there are now.
#pragma once

#include <span>

#include "shell/window_state.hpp"

namespace vq::shell {

// A monitor's work area: the part of it that the desktop's panels and docks
// leave to windows (the whole monitor when the desktop says nothing).
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
};

// The saved state adjusted to the monitors' work areas: a position that
// would leave the window's top edge outside every work area is not restored
// (the window is then centred), and a size larger than the work area it
// lands on shrinks to that area. With no monitor known the state is kept as
// it is.
WindowState placement_for_monitors(WindowState saved, std::span<const ScreenArea> monitors);

struct WindowSize {
  int width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// A size of the window's contents (its least size, the size it asks for)
// that, with the frame the desktop draws around them (`frame`: what the
// frame adds to each side's length), fits within `area`; a size that fits
// already is kept. An area not known (empty) changes nothing; a frame larger
// than the area leaves at least one pixel.
WindowSize fitted_to_area(WindowSize size, const ScreenArea& area, WindowSize frame = {});

}  // namespace vq::shell
