#pragma once

// The minimap found on a screenshot: the screenshot's SIFT features matched
// against every map's anchors, the one similarity (scale, turn, shift) that
// most of them agree on, and the rectangle of screen pixels where the map,
// seen through that similarity, agrees with the screen.

#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/map/map_set.h"
#include "core/settings/config.h"

namespace mmt {

struct FoundMinimap {
  cv::Rect rect;          // screenshot pixels: the minimap's rectangle
  double confidence = 0;  // 0-1
  std::string map;        // the id of the map it shows
  cv::Point2d centre;     // map pixels at the rectangle's centre
  double scale = 0;       // map pixels per screenshot pixel
  double heading = 0;     // degrees clockwise from map up
  int inliers = 0;        // screenshot features that agree on the pose
};

// nullopt when no part of the screenshot shows a map of the set (never a
// guess). Throws std::invalid_argument for an empty or non-8-bit image.
std::optional<FoundMinimap> find_minimap(const cv::Mat& screenshot_bgr, const MapSet& maps,
                                         const Settings& settings);

}  // namespace mmt
