#pragma once

// What the tracker window's picture and its timing take from the settings,
// read once when the window is made: nothing is looked up by name per draw.

#include <cstdint>

#include "core/settings/config.h"

namespace mmt {

struct ViewOptions {
  int view_size;       // px, the square view and canvas
  int map_half_size;   // map px shown either side of the centre (at least view_size / 2)
  bool show_fps;       // the update rate on the view
  int interp_ms;       // smoothing tick period; 0 or less: each result drawn at once
  double smooth_tau;   // s
  double teleport_px;  // map px: a farther result is jumped to, not glided to
  int refresh_ms;      // from a handled result to the next frame step
  static ViewOptions from_settings(const Settings& s);
};

}  // namespace mmt
