#pragma once

// The minimap that gave the last fix, kept to tell when the next one shows
// the very same picture: a standing player's frame then gives that fix again
// without SIFT.

#include <opencv2/core.hpp>

namespace mmt {

class UnchangedMinimap {
 public:
  // `max_mean_diff`: grey levels, the most the smoothed pictures may differ
  // on average; 0 or less switches the check off.
  explicit UnchangedMinimap(double max_mean_diff) : max_mean_diff_(max_mean_diff) {}
  // The grey minimap of a fix at `at` (map pixels).
  void remember(const cv::Mat& gray, cv::Point at);
  // True when `gray` shows what the fix at `at` showed (under `mask`, all
  // pixels when empty). A fix elsewhere, or none remembered, is no match.
  bool shows(const cv::Mat& gray, const cv::Mat& mask, cv::Point at) const;

 private:
  double max_mean_diff_;
  cv::Mat view_;  // smoothed
  cv::Point at_;
};

}  // namespace mmt
