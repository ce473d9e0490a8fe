#pragma once

// The parts of the minimap that stay put while the map moves under them: a
// game panel over part of it, fixed icons, a compass. Learnt from pairs of
// consecutive frames whose view moved; the probe leaves them out, since a
// panel that correlates with nothing on the map would pull every placement's
// score under the bar.

#include <opencv2/core.hpp>

namespace mmt {

class StaticOverlay {
 public:
  // This frame's captured grey. `moved_px`: how far the view moved since the
  // last frame given, in captured pixels (negative: not known, as after a
  // frame without a fix); only a move of at least two pixels teaches.
  void observe(const cv::Mat& gray, double moved_px);
  // `base` (the minimap's own mask; empty: all of it) without the parts
  // that stayed put. `base` itself until a few moves were seen, or when
  // nearly everything stayed put (flat ground, a menu): nothing to tell.
  cv::Mat without_overlay(const cv::Mat& base) const;
  // Enough moves seen to tell the overlay from the map.
  bool known() const;
  void reset() { *this = StaticOverlay{}; }

 private:
  cv::Mat last_;   // the last frame's grey, smoothed
  cv::Mat still_;  // per pixel, how often it stayed put while the view moved (0-1)
  int moves_ = 0;  // moves seen
};

}  // namespace mmt
