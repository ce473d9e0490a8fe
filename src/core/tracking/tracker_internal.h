#pragma once

// Pieces shared by the tracker's source units; not part of its interface.

#include <chrono>
#include <vector>

#include <opencv2/core.hpp>

#include "core/tracking/tracker_core.h"

namespace mmt {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Trees of a KD-tree forest: the full map's, and a local window's when the
// exact search is off.
constexpr int kKdTrees = kFullMapForestTrees;

// The query side of one frame: the downscaled minimap and its SIFT features.
struct TrackerCore::FrameQuery {
  cv::Mat mini_gray;
  std::vector<cv::KeyPoint> kp;
  cv::Mat des;  // empty when absent or discarded
  int capture_width = 0;
};

}  // namespace mmt
