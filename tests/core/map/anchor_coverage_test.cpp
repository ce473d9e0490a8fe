// How well anchors cover a map: the share of places a minimap could not be
// placed, and the picture that shows them.

#include "core/map/anchor_coverage.h"

#include <gtest/gtest.h>

namespace mmt {
namespace {

// A 1200 x 800 map with anchors every 10 px over its left half only.
struct HalfCovered {
  MapPair map;
  AnchorSet anchors;
  HalfCovered() {
    map.map_width = 1200;
    map.map_height = 800;
    map._region_mask = cv::Mat(800, 1200, CV_8U, cv::Scalar(255));
    map.display_map_bgr = cv::Mat(800, 1200, CV_8UC3, cv::Scalar(128, 128, 128));
    std::vector<cv::KeyPoint> kps;
    for (int y = 5; y < 800; y += 10)
      for (int x = 5; x < 600; x += 10) kps.emplace_back(cv::Point2f(float(x), float(y)), 4.f);
    anchors = anchor_set(kps, cv::Mat(int(kps.size()), 128, CV_32F, cv::Scalar(0)));
  }
};

TEST(AnchorCoverage, FindsTheBarePartAndDrawsItRed) {
  const HalfCovered h;
  const AnchorCoverage c = anchor_coverage(h.map, h.anchors, 200, 40);
  // Windows reaching the covered half hold anchors; the rest do not.
  EXPECT_NEAR(c.hard_share, 0.5, 0.1);
  EXPECT_GE(c.sparse_share, c.hard_share);
  EXPECT_NEAR(c.per_megapixel, h.anchors.kp_big.size() / 0.96, 1.0);
  const cv::Mat pic = coverage_picture(h.map, c, 40, 600);
  ASSERT_EQ(pic.size(), cv::Size(600, 400));
  const cv::Vec3b bare = pic.at<cv::Vec3b>(200, 550), covered = pic.at<cv::Vec3b>(200, 50);
  EXPECT_GT(bare[2], bare[1]);        // red over the bare half
  EXPECT_GT(covered[1], covered[2]);  // green over the covered one
}

TEST(AnchorCoverage, OnlyMapAreaCounts) {
  HalfCovered h;
  h.map._region_mask.colRange(600, 1200).setTo(0);  // the bare half is not map
  const AnchorCoverage c = anchor_coverage(h.map, h.anchors, 200, 40);
  EXPECT_LT(c.hard_share, 0.1);
}

}  // namespace
}  // namespace mmt
