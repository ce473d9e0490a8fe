#pragma once

// The picture the tracker window shows: a square crop of the display map
// around a position with the position marker (or the searching screen), and
// the location update rate drawn into its top-right corner. Plain images, so
// that everything here is tested without a window.

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/display/markers.h"
#include "core/display/view_options.h"
#include "core/display/view_warp.h"
#include "core/types.h"

namespace mmt {

// A new VIEW_SIZE x VIEW_SIZE BGR view of `display_map_bgr` around
// (center_x, center_y) in map pixels (fractions kept for the marker), or the
// searching screen when either is absent. Inertial positions get the yellow marker.
cv::Mat _compose_display_view(const ViewOptions& options, const cv::Mat& display_map_bgr,
                              std::optional<double> center_x, std::optional<double> center_y,
                              bool is_inertial);

// "FPS 9.9" above 0.15 completed frame steps per second, "FPS ---" otherwise.
std::string fps_label_text(double fps_ema);

// Draws the FPS label into `display_bgr` (unless SIFT_SHOW_FPS is off) and
// returns the same image.
cv::Mat& _overlay_fps_on(const ViewOptions& options, cv::Mat& display_bgr, double fps_ema);

// The display map with coarser copies of itself, each made on first need,
// so that a zoomed-out view samples the level nearest its scale: no
// aliasing, and a draw's cost does not grow with the zoom.
class DisplayPyramid {
 public:
  explicit DisplayPyramid(const cv::Mat& display_bgr) : levels_{display_bgr} {}
  // Level i has 1 / 2^i of the map's size; i is at most kMaxLevel.
  const cv::Mat& level(int i);
  static constexpr int kMaxLevel = 4;
  // The turned view's copy of the pixels it reads, its memory kept.
  ViewWarpBuffer& warp_buffer() { return warp_buffer_; }

 private:
  std::vector<cv::Mat> levels_;
  ViewWarpBuffer warp_buffer_;
};

// What the view shows on the map.
struct ViewMarker {
  std::optional<cv::Point2d> at = std::nullopt;  // map px; none: the searching screen
  bool inertial = false;
  TrackState state = TrackState::lost;
  std::optional<double> heading = std::nullopt;  // clockwise from map up: up on the minimap
};

// The view's shape as the window has it now.
struct ViewLayout {
  cv::Size size;
  double zoom = 1.0;
  ViewMode mode = ViewMode::north_up;
};

// The layout at start: VIEW_SIZE square, SIFT_VIEW_ZOOM and SIFT_VIEW_MODE.
ViewLayout initial_layout(const ViewOptions& options);

// True when the view is the classic one (the square view at its set size,
// no zoom, north up, the classic marker and label): it is then drawn
// exactly as _compose_display_view draws it.
bool is_classic_view(const ViewOptions& options, const ViewLayout& layout);

// A new BGR view of layout.size. The classic view as above; otherwise the
// marker stays at the centre (the map's outside shows the background),
// `zoom` scales the classic crop, heading-up turns the map so that the
// minimap's up is up, and the marker may be an arrow along the heading.
cv::Mat compose_view(const ViewOptions& options, DisplayPyramid& map, const ViewLayout& layout,
                     const ViewMarker& marker);

// Where a map point shows in the view compose_view makes (view px = M * (x, y, 1)).
cv::Matx23d map_to_view(const ViewOptions& options, const ViewLayout& layout,
                        const ViewMarker& marker, cv::Size map_size);

// Draws placed markers (see markers.h) into the view: a diamond in the
// category's colour for one inside, an arrowhead at the edge pointing
// towards one outside. Their labels are the window's to draw.
void draw_markers(cv::Mat& view, const std::vector<PlacedMarker>& placed);

// Map pixels per view pixel at this zoom.
double map_px_per_view_px(const ViewOptions& options, double zoom);

}  // namespace mmt
