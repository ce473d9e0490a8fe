// What stays put on the minimap while the map moves under it: minimaps drawn
// from the bundled map along a walk, with and without a panel over part of
// them.

#include "core/tracking/static_overlay.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "sample/minimap_render.h"
#include "test_support.h"

namespace mmt {
namespace {

class Overlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { map_ = new cv::Mat(test::bundled_logic_bgr({2048, 1536})); }
  static void TearDownTestSuite() { delete map_; }

  // Frame i of a walk east at `step` map pixels per frame, 2 map pixels per
  // minimap pixel, turning a little; grey as captured.
  static cv::Mat frame(int i, double panel_share, double step = 12.0) {
    sample::MinimapStyle style;
    style.map_per_pixel = 2.0;
    style.panel_share = panel_share;
    const cv::Point2d at(600.0 + step * i, 700.0 + 0.3 * step * i);
    cv::Mat grey;
    cv::cvtColor(sample::render_minimap(*map_, at, 3.0 * i, style, 40u + i), grey,
                 cv::COLOR_BGR2GRAY);
    return grey;
  }
  static cv::Mat disc() {
    cv::Mat m = cv::Mat::zeros(150, 150, CV_8U);
    cv::circle(m, {75, 75}, 73, cv::Scalar(255), -1);
    return m;
  }
  // Share of `region` that `mask` keeps.
  static double kept_in(const cv::Mat& mask, const cv::Rect& region) {
    return cv::countNonZero(mask(region) & disc()(region)) /
           static_cast<double>(std::max(1, cv::countNonZero(disc()(region))));
  }
  static cv::Mat* map_;
};

cv::Mat* Overlay::map_ = nullptr;

TEST_F(Overlay, LeavesOutAPanelOnceTheMapWasSeenMovingUnderIt) {
  StaticOverlay overlay;
  const cv::Mat base = disc();
  const cv::Rect panel(90, 0, 60, 150), map_part(0, 0, 80, 150);
  for (int i = 0; i < 4; ++i) overlay.observe(frame(i, 0.4), i == 0 ? -1.0 : 6.0);
  EXPECT_FALSE(overlay.known());
  EXPECT_EQ(cv::countNonZero(overlay.without_overlay(base) != base), 0) << "too soon to tell";
  for (int i = 4; i < 10; ++i) overlay.observe(frame(i, 0.4), 6.0);
  ASSERT_TRUE(overlay.known());
  const cv::Mat kept = overlay.without_overlay(base);
  EXPECT_EQ(kept_in(kept, panel), 0.0);
  EXPECT_GT(kept_in(kept, map_part), 0.8);
  // Nothing outside the minimap's own mask comes back.
  EXPECT_EQ(cv::countNonZero(kept & ~base), 0);
}

TEST_F(Overlay, KeepsTheMapWhenNothingCoversIt) {
  StaticOverlay overlay;
  for (int i = 0; i < 10; ++i) overlay.observe(frame(i, 0.0), i == 0 ? -1.0 : 6.0);
  ASSERT_TRUE(overlay.known());
  EXPECT_GT(kept_in(overlay.without_overlay(disc()), cv::Rect(0, 0, 150, 150)), 0.85);
}

TEST_F(Overlay, LearnsOnlyFromMovesItCanSee) {
  // A standing player (or a move too small to change the picture) shows
  // every pixel staying put: no lesson.
  StaticOverlay still;
  for (int i = 0; i < 10; ++i) still.observe(frame(0, 0.0), 0.5);
  EXPECT_FALSE(still.known());
  // Frames whose move is not known only set the next comparison up.
  StaticOverlay unknown;
  for (int i = 0; i < 10; ++i) unknown.observe(frame(i, 0.4), -1.0);
  EXPECT_FALSE(unknown.known());
  // Another minimap size starts afresh.
  StaticOverlay resized;
  for (int i = 0; i < 10; ++i) resized.observe(frame(i, 0.4), 6.0);
  cv::Mat bigger;
  cv::resize(frame(10, 0.4), bigger, {200, 200});
  resized.observe(bigger, 6.0);
  EXPECT_FALSE(resized.known());
}

TEST_F(Overlay, FlatGroundIsNotTakenForAPanel) {
  // Everything stays put: plain ground or a menu, not a panel over the map.
  StaticOverlay overlay;
  const cv::Mat plain(150, 150, CV_8U, cv::Scalar(120));
  for (int i = 0; i < 10; ++i) overlay.observe(plain, 6.0);
  ASSERT_TRUE(overlay.known());
  const cv::Mat base = disc();
  EXPECT_EQ(cv::countNonZero(overlay.without_overlay(base) != base), 0);
  EXPECT_TRUE(overlay.without_overlay(cv::Mat()).empty());
}

}  // namespace
}  // namespace mmt
