#pragma once

// Minimap frames rendered from a logic map with known truth: what a game's
// round minimap would show at a position and heading, with a frame around it,
// the player arrow in the middle and a little rendering noise.

#include <vector>

#include <opencv2/core.hpp>

namespace mmt::sample {

// A marker the game draws over its minimap at a place of the world (a quest,
// a chest, a waypoint) that the map itself does not show. It keeps its size
// on screen and stays upright however the minimap zooms or turns.
struct MapIcon {
  cv::Point2d pos;  // map pixels
  int kind = 0;     // one of kIconKinds looks
};
inline constexpr int kIconKinds = 4;

// `per_megapixel` icons for every million pixels of a map of `size`, at
// places and of kinds drawn from `seed`.
std::vector<MapIcon> scatter_icons(cv::Size size, double per_megapixel, unsigned seed);

struct MinimapStyle {
  int size = 150;              // captured square, in screen pixels
  double map_per_pixel = 1.0;  // map pixels per minimap pixel
  double noise_sigma = 2.0;    // grey levels of rendering noise
  // A degraded capture (a streamed or recorded game): the picture blurred
  // before the noise, then the whole capture JPEG-compressed at a quality
  // drawn per frame from [jpeg_quality_min, jpeg_quality_max] (0: lossless).
  double blur_sigma = 0.0;
  int jpeg_quality_min = 0, jpeg_quality_max = 0;
  // A game panel over this share of the minimap (from its right edge).
  double panel_share = 0.0;
  // The minimap drawn in another style than the map: its level of detail
  // (the map seen at this share of its resolution), edge-keeping smoothing
  // (sigma in pixels), then its colours: hue turned by hue_deg, saturation
  // times `saturation`, brightness through a tone curve v^tone (below 1
  // lightens the mid-tones). The defaults draw the map as it is.
  double detail = 1.0;
  double smooth_sigma = 0.0;
  double hue_deg = 0.0;
  double saturation = 1.0;
  double tone = 1.0;
  // Markers over the map, drawn in screen pixels (about a 14th of the side).
  std::vector<MapIcon> icons;
};

// The map's picture drawn in the style's look (a copy; the same picture when
// the style draws the map as it is).
cv::Mat restyle(const cv::Mat& bgr, const MinimapStyle& style);

// The minimap showing the map around `centre` (map pixels, at the minimap's
// point (size/2, size/2)) turned so that `heading_deg` (clockwise from map
// up) points up. `seed` varies the noise.
cv::Mat render_minimap(const cv::Mat& logic_bgr, cv::Point2d centre, double heading_deg,
                       const MinimapStyle& style, unsigned seed, bool flat = false);

// A flat game panel covering the whole minimap rectangle.
cv::Mat covered_minimap(const MinimapStyle& style);

// Flat: the player crosses featureless ground (the minimap shows the map
// around the position smoothed to plain colour), so no fix is possible.
enum class FrameKind { Normal, Black, Covered, Flat };

struct TruthFrame {
  cv::Point2d pos;
  double heading = 0.0;
  FrameKind kind = FrameKind::Normal;
  double scale = 1.0;  // times the style's map_per_pixel (a zooming minimap)
};

// The name of a kind in recordings' truth files ("normal", "black", ...).
const char* kind_name(FrameKind kind);

// What the minimap shows on frame `t`, of any kind.
cv::Mat render_frame(const cv::Mat& logic_bgr, const TruthFrame& t, const MinimapStyle& style,
                     unsigned seed);

// A recording made harder: the map scale drifts smoothly within
// [1 - scale_drift, 1 + scale_drift], and `flat_frames` frames from a third of
// the way on cross flat ground.
void degrade_walk(std::vector<TruthFrame>& frames, double scale_drift, int flat_frames,
                  unsigned seed);

// A player who zooms the minimap in steps: every 60 to 140 frames its scale
// jumps to `factor` times what it was at the start, and back again.
void zoom_in_steps(std::vector<TruthFrame>& frames, double factor, unsigned seed);

// A camera the player swings: every 20 to 60 frames a turn of 45 to 180
// degrees either way, at `deg_per_frame`, on top of the way they walk.
void swing_camera(std::vector<TruthFrame>& frames, double deg_per_frame, unsigned seed);

// A smooth walk of `frames` frames at about `step` map pixels per frame that
// stays inside `region_mask` (255 = map) and at least `margin` pixels from
// the map's edges. With `turning`, the heading follows the direction of travel.
// Throws std::invalid_argument when the map has no room for such a walk.
std::vector<TruthFrame> walk(const cv::Mat& region_mask, int frames, double step, double margin,
                             bool turning, unsigned seed);

}  // namespace mmt::sample
