#pragma once

// A picture of a recorded route: the display map cropped around the track,
// the fixes and the inertial holds drawn in two colours, breaks where the
// track had no position or jumped (a loading screen and a teleport), and the
// start and the end marked.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace mmt {

struct RoutePoint {
  cv::Point pos;  // map pixels
  bool inertial = false;
};

struct RoutePlot {
  cv::Mat image;       // BGR
  cv::Rect crop;       // of the map
  double scale = 1.0;  // image pixels per map pixel
  cv::Point2d to_image(cv::Point2d map) const {
    return {(map.x - crop.x) * scale, (map.y - crop.y) * scale};
  }
};

// The colours of the route (BGR).
inline const cv::Scalar kRouteFixColour(255, 60, 255);
inline const cv::Scalar kRouteHoldColour(0, 170, 255);

// `track` has one entry per frame (nullopt: no position). Consecutive
// positions further apart than `break_px` are not joined. The image's longer
// side is at most `max_side`. An empty track gives an empty image.
RoutePlot plot_route(const cv::Mat& display_bgr,
                     const std::vector<std::optional<RoutePoint>>& track, double break_px,
                     int max_side = 2048);

}  // namespace mmt
