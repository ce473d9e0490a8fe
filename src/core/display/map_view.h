#pragma once

// The picture the tracker window shows: a square crop of the display map
// around a position with the position marker (or the searching screen), and
// the location update rate drawn into its top-right corner. Plain images, so
// that everything here is tested without a window.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/display/view_options.h"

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

}  // namespace mmt
