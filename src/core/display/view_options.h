#pragma once

// What the tracker window's picture, its timing and the window itself take
// from the settings, read once when the window is made: nothing is looked up
// by name per draw.

#include <cstdint>
#include <string>

#include "core/settings/config.h"

namespace mmt {

enum class ViewMode { north_up, heading_up };

struct ViewOptions {
  int view_size;       // px, the square view and canvas
  int map_half_size;   // map px shown either side of the centre (at least view_size / 2)
  bool show_fps;       // the update rate on the view
  int interp_ms;       // smoothing tick period; 0 or less: each result drawn at once
  double smooth_tau;   // s
  double teleport_px;  // map px: a farther result is jumped to, not glided to
  int refresh_ms;      // from a handled result to the next frame step
  double zoom = 1.0;   // at start; the window changes it
  ViewMode mode = ViewMode::north_up;
  bool arrow = false;   // the marker points along the heading in north-up mode too
  bool status = false;  // status line, state colours and the rate of fixes
  static ViewOptions from_settings(const Settings& s);
};

// The window around the view.
struct WindowOptions {
  double opacity = 1.0;  // 0.2-1
  bool click_through = false;
  bool remember = true;  // place, size, zoom, opacity, mode kept across runs
  // Global keys as Qt writes them ("Ctrl+Alt+M"); empty: none.
  std::string hotkey_toggle, hotkey_click_through, hotkey_relocate;
  static WindowOptions from_settings(const Settings& s);
};

// Zoom limits of the view (the wheel and keys stop there).
constexpr double kMinViewZoom = 0.25, kMaxViewZoom = 8.0;

}  // namespace mmt
