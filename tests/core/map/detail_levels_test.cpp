#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/map/map_data.h"
#include "test_support.h"

namespace mmt {
namespace {

// A part of the bundled map (textured ground beside smooth ground) with a
// band outside the region mask, extracted as the map as it is and with two
// coarser levels of detail.
TEST(DetailLevels, CoarserLevelsFollowTheMapAsItIsOnTheMapAndInsideTheMask) {
  Settings settings = shipped_settings("/nonexistent/out");
  const cv::Mat bgr = test::bundled_logic_bgr({1536, 1152});
  cv::Mat mask(bgr.size(), CV_8U, cv::Scalar(255));
  mask.rowRange(0, 100).setTo(0);
  mask.colRange(1400, 1536).setTo(0);
  const MapPair pair = map_pair_from_images(settings, bgr, mask, bgr);

  settings.set("SIFT_MAP_DETAIL_LEVELS", std::int64_t{0});
  const AnchorSet plain = extract_anchors(settings, pair);
  settings.set("SIFT_MAP_DETAIL_LEVELS", std::int64_t{2});
  std::vector<std::size_t> per_level;
  const AnchorSet all = extract_anchors(settings, pair, {}, &per_level);

  ASSERT_EQ(per_level.size(), 2u);
  EXPECT_EQ(all.kp_big.size(), plain.kp_big.size() + per_level[0] + per_level[1]);
  EXPECT_EQ(all.des_big.rows, static_cast<int>(all.kp_big.size()));
  // Fewer anchors the coarser the level, roughly in proportion to its area.
  EXPECT_GT(per_level[0], plain.kp_big.size() / 5);
  EXPECT_LT(per_level[0], plain.kp_big.size());
  EXPECT_GT(per_level[1], per_level[0] / 5);
  EXPECT_LT(per_level[1], per_level[0]);
  // The map as it is comes first, exactly as without levels.
  const auto n = static_cast<int>(plain.kp_big.size());
  EXPECT_EQ(cv::norm(all.des_big.rowRange(0, n), plain.des_big, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(all._kp_xy.rowRange(0, n), plain._kp_xy, cv::NORM_INF), 0.0);

  // The coarser levels' anchors lie on the map, inside the mask, at map
  // scale: their smallest features are larger than the full map's.
  float smallest_coarse = 1e9f, smallest_plain = 1e9f;
  cv::Mat spread = cv::Mat::zeros(4, 4, CV_32S);  // where they lie, in quarters of the map
  for (std::size_t i = plain.kp_big.size(); i < all.kp_big.size(); ++i) {
    const cv::KeyPoint& k = all.kp_big[i];
    ASSERT_TRUE(k.pt.x >= 0.f && k.pt.y >= 0.f && k.pt.x <= bgr.cols - 1.f &&
                k.pt.y <= bgr.rows - 1.f)
        << k.pt;
    ASSERT_EQ(mask.at<uchar>(cvRound(k.pt.y), cvRound(k.pt.x)), 255) << k.pt;
    smallest_coarse = std::min(smallest_coarse, k.size);
    spread.at<int>(static_cast<int>(k.pt.y * 4 / bgr.rows),
                   static_cast<int>(k.pt.x * 4 / bgr.cols)) += 1;
  }
  for (const auto& k : plain.kp_big) smallest_plain = std::min(smallest_plain, k.size);
  EXPECT_GT(smallest_coarse, 1.3f * smallest_plain);
  // Placed back over the whole map, not shrunk into its top-left corner.
  EXPECT_GT(spread.at<int>(3, 2), 0);
  EXPECT_GT(spread.at<int>(2, 3) + spread.at<int>(3, 3), 0);
}

}  // namespace
}  // namespace mmt
