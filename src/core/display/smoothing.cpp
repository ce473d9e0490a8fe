/*
 * Keeps two independent running states: an averaged rate of hand-offs and a marker position that
 * approaches its target exponentially. Both depend on the previous call's time, so readings should
 * be passed in order from one clock.
 */
#include "core/display/smoothing.h"

#include <algorithm>
#include <cmath>

namespace mmt {

void UpdateRate::_bump_track_fps_ema(double now) {
  if (_fps_last_t) {
    const double dt = now - *_fps_last_t;
    // Equal or backward readings give no sample, which avoids dividing by zero, but the time is
    // still recorded. From 10, a gap of 0.05 s (20 per second) moves the average to 11.2.
    if (dt > 1e-09) {
      const double inst = 1.0 / dt;
      // The first sample replaces the initial 0 instead of averaging with it.
      _fps_ema = _fps_ema <= 1e-06 ? inst : 0.88 * _fps_ema + 0.12 * inst;
    }
  }
  _fps_last_t = now;
}

void DisplaySmoothing::_snap_smooth_on_teleport(const ViewOptions& o, int lx, int ly) {
  const double tp = o.teleport_px;
  if (!pos_ || std::hypot(pos_->x - lx, pos_->y - ly) > tp) pos_ = Point{double(lx), double(ly)};
}

std::optional<DisplaySmoothing::Point> DisplaySmoothing::tick(const ViewOptions& o,
                                                              std::optional<Point> target,
                                                              double now, int interp_ms) {
  const double tau = o.smooth_tau;
  // The first tick uses the nominal period; later ones the time really elapsed.
  const double dt =
      _smooth_tick_last_t ? std::max(0.0001, now - *_smooth_tick_last_t) : interp_ms * 0.001;
  // Recorded even without a target, so the next tick does not count the idle time as one long
  // step.
  _smooth_tick_last_t = now;
  if (!target) {
    pos_.reset();
    return std::nullopt;
  }
  if (!pos_) {
    pos_ = target;
  } else {
    // Using the elapsed time makes the glide independent of the tick rate. With dt equal to tau, k
    // is about 0.63; a tau near zero jumps straight to the target.
    const double k = tau > 1e-06 ? 1.0 - std::exp(-dt / tau) : 1.0;
    pos_->x += k * (target->x - pos_->x);
    pos_->y += k * (target->y - pos_->y);
  }
  return pos_;
}

int display_interp_ms(const ViewOptions& o) { return o.interp_ms; }

}  // namespace mmt
