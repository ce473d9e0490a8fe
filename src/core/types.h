#pragma once

// The small types that cross the program's layers: where the minimap is on
// the screen, a screen rectangle, and what one frame step found. Light on
// purpose: the feed, the logs and the update loop use a result without
// compiling the matcher.

#include <optional>

namespace mmt {

// Minimap rectangle in screen pixels of the capture facility's coordinates.
struct MinimapRegion {
  int top = 0;
  int left = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MinimapRegion&) const = default;
};

// A rectangle of the screen (a monitor) in the capture's coordinates.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What one frame step found.
struct TrackResult {
  std::optional<int> x, y;  // whole map pixels, both present or both absent
  int lost_frames = 0;
  bool inertial = false;  // x, y are the held lock, not a new fix
  // The minimap's rotation on a new fix, degrees clockwise from map up.
  std::optional<double> heading = std::nullopt;
  bool operator==(const TrackResult&) const = default;
};

}  // namespace mmt
