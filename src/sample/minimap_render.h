#pragma once

// Minimap frames rendered from a logic map with known truth: what a game's
// round minimap would show at a position and heading, with a frame around it,
// the player arrow in the middle and a little rendering noise.

#include <vector>

#include <opencv2/core.hpp>

namespace mmt::sample {

struct MinimapStyle {
  int size = 150;              // captured square, in screen pixels
  double map_per_pixel = 1.0;  // map pixels per minimap pixel
  double noise_sigma = 2.0;    // grey levels of rendering noise
};

// The minimap showing the map around `centre` (map pixels, at the minimap's
// point (size/2, size/2)) turned so that `heading_deg` (clockwise from map
// up) points up. `seed` varies the noise.
cv::Mat render_minimap(const cv::Mat& logic_bgr, cv::Point2d centre, double heading_deg,
                       const MinimapStyle& style, unsigned seed);

// A flat game panel covering the whole minimap rectangle.
cv::Mat covered_minimap(const MinimapStyle& style);

enum class FrameKind { Normal, Black, Covered };

struct TruthFrame {
  cv::Point2d pos;
  double heading = 0.0;
  FrameKind kind = FrameKind::Normal;
};

// A smooth walk of `frames` frames at about `step` map pixels per frame that
// stays inside `region_mask` (255 = map) and at least `margin` pixels from
// the map's edges. With `turning`, the heading follows the direction of travel.
// Throws std::invalid_argument when the map has no room for such a walk.
std::vector<TruthFrame> walk(const cv::Mat& region_mask, int frames, double step, double margin,
                             bool turning, unsigned seed);

}  // namespace mmt::sample
