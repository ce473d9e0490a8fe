#pragma once

// What the tracker window does with each track result besides storing it:
// the location update rate and the display smoothing that glides the marker
// toward each new result. Clock readings are passed in (seconds on a
// monotonic clock), so every step is tested without timers.

#include <optional>

#include "core/display/view_options.h"

namespace mmt {

// Completed frame steps per second, an exponential average over hand-offs.
class UpdateRate {
 public:
  // One hand-off at time `now`. The first only records the time.
  void _bump_track_fps_ema(double now);
  double fps() const { return _fps_ema; }

 private:
  std::optional<double> _fps_last_t;
  double _fps_ema = 0.0;
};

// The smoothed marker position in map pixels (fractions kept), or none.
class DisplaySmoothing {
 public:
  struct Point {
    double x, y;
  };

  // A result with a position: snap to it when there is no smoothed position
  // or it lies more than SIFT_DISPLAY_TELEPORT_PX away; otherwise glide.
  void _snap_smooth_on_teleport(const ViewOptions& options, int lx, int ly);
  // A result (or tick) without a position.
  void clear() { pos_.reset(); }
  // One tick at time `now` toward `target` (the last position, or none);
  // `interp_ms` is the nominal tick period. Returns the position to draw.
  std::optional<Point> tick(const ViewOptions& options, std::optional<Point> target, double now,
                            int interp_ms);
  std::optional<Point> position() const { return pos_; }

 private:
  std::optional<Point> pos_;
  std::optional<double> _smooth_tick_last_t;
};

// The whole part of SIFT_DISPLAY_INTERP_MS (value or 0); smoothing is on above 0.
int display_interp_ms(const ViewOptions& options);

}  // namespace mmt
