#include "core/tracking/static_overlay.h"

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

// A two-pixel move changes every pixel of a textured map by far more than
// this; capture noise and compression, once smoothed, by less.
constexpr double kStillDiff = 3.0;
constexpr double kMinMove = 2.0;
// Each move's share in the running estimate: a pixel that stayed put five
// moves running counts as overlay (ground merely smooth changes now and
// then), one that then changes once no longer does.
constexpr float kLearnRate = 0.3f, kOverlayShare = 0.8f;
constexpr int kMinMoves = 5;
// Below this share of the minimap left, the "overlay" is more likely flat
// ground than a panel: nothing is left out.
constexpr double kMinKept = 0.2;

}  // namespace

void StaticOverlay::observe(const cv::Mat& gray, double moved_px) {
  cv::Mat smooth;
  cv::blur(gray, smooth, cv::Size(3, 3));
  if (last_.size() == smooth.size() && moved_px >= kMinMove) {
    cv::Mat diff, still;
    cv::absdiff(smooth, last_, diff);
    cv::compare(diff, kStillDiff, still, cv::CMP_LE);  // 255 where it stayed put
    still.convertTo(still, CV_32F, kLearnRate / 255.0);
    if (still_.size() != smooth.size()) still_ = cv::Mat::zeros(smooth.size(), CV_32F);
    still_ = still_ * (1.0f - kLearnRate) + still;
    moves_ += 1;
  } else if (last_.size() != smooth.size()) {
    still_.release();
    moves_ = 0;
  }
  last_ = smooth;
}

// A picture of another size starts the count afresh, so a count of moves
// always belongs to `still_` at the size of `last_`.
bool StaticOverlay::known() const { return moves_ >= kMinMoves; }

cv::Mat StaticOverlay::without_overlay(const cv::Mat& base) const {
  if (!known()) return base;
  cv::Mat overlay;
  cv::compare(still_, kOverlayShare, overlay, cv::CMP_GE);
  if (cv::countNonZero(overlay) == 0) return base;
  // Specks are smooth ground, not a panel; and the overlay's edge blurs
  // into the map's: leave a margin.
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
  cv::morphologyEx(overlay, overlay, cv::MORPH_OPEN, square);
  cv::dilate(overlay, overlay, square);
  cv::Mat kept = ~overlay;
  if (!base.empty()) cv::bitwise_and(base, kept, kept);
  const double area = base.empty() ? static_cast<double>(kept.total()) : cv::countNonZero(base);
  return cv::countNonZero(kept) < kMinKept * area ? base : kept;
}

}  // namespace mmt
