#include "core/tracking/unchanged_minimap.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace mmt {

namespace {

// The minimap as compared between frames: smoothed so that capture noise
// and compression artefacts do not count as change.
cv::Mat still_view(const cv::Mat& gray) {
  cv::Mat out;
  cv::GaussianBlur(gray, out, cv::Size(5, 5), 1.0);
  return out;
}

}  // namespace

void UnchangedMinimap::remember(const cv::Mat& gray, cv::Point at) {
  view_ = still_view(gray);
  at_ = at;
}

bool UnchangedMinimap::shows(const cv::Mat& gray, const cv::Mat& mask, cv::Point at) const {
  if (!(max_mean_diff_ > 0) || view_.empty() || view_.size() != gray.size()) return false;
  if (at != at_) return false;  // another result was stored since
  cv::Mat diff;
  cv::absdiff(still_view(gray), view_, diff);
  const cv::Mat roi = mask.empty() ? cv::Mat(diff.size(), CV_8U, cv::Scalar(255)) : mask;
  const double area = std::max(1, cv::countNonZero(roi));
  // A small moved detail changes few pixels by much; a 1 px move of the
  // whole picture changes many a little. Either runs the full frame step.
  constexpr double kMaxChangedShare = 0.002;
  constexpr int kChangedLevels = 16;
  if (cv::mean(diff, roi)[0] > max_mean_diff_) return false;
  return cv::countNonZero((diff > kChangedLevels) & roi) <= kMaxChangedShare * area;
}

}  // namespace mmt
