#pragma once

// The small types that cross the program's layers: where the minimap is on
// the screen, a screen rectangle, and what one frame step found. Light on
// purpose: the feed, the logs and the update loop use a result without
// compiling the matcher.

#include <cstdint>
#include <optional>
#include <string>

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

// A point of the screen in the capture's coordinates.
struct ScreenPoint {
  int x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Where the tracker stands after a frame step (the README defines each).
enum class TrackState {
  tracking,    // a new fix on this frame
  held,        // no fix: the last fix is held (a short gap, a loading screen, a cover)
  relocating,  // no fix: searching the whole map after a loading screen or a cover
  lost,        // no position at all
  ambiguous,   // a place was found but held back: a far hit waiting to be confirmed,
               // or a look-alike place with nearly as much support
  waiting,     // nothing to capture: the followed game window is closed, or the minimap
               // is being looked for in it after a resize
};

constexpr const char* track_state_name(TrackState s) {
  switch (s) {
    case TrackState::tracking:
      return "tracking";
    case TrackState::held:
      return "held";
    case TrackState::relocating:
      return "relocating";
    case TrackState::lost:
      return "lost";
    case TrackState::ambiguous:
      return "ambiguous";
    case TrackState::waiting:
      return "waiting";
  }
  return "lost";
}

// What one frame step found.
struct TrackResult {
  std::optional<int> x, y;  // whole map pixels, both present or both absent
  int lost_frames = 0;
  bool inertial = false;  // x, y are the held lock, not a new fix
  // The minimap's rotation on a new fix, degrees clockwise from map up.
  std::optional<double> heading = std::nullopt;
  TrackState state = TrackState::lost;
  // 0-1: how strongly the evidence places the minimap at x, y (README).
  double confidence = 0.0;
  std::int64_t seq = 0;  // the tracker's count of results, from 1
  std::string map = {};  // the id of the map x, y lie on
  bool operator==(const TrackResult&) const = default;
};

}  // namespace mmt
