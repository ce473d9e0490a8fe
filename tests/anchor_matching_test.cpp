/*
 * Pins down the tracker's matching rules with hand-computed numbers: which map anchors a frame is
 * compared with, which candidate positions are accepted, and how headings and plausible poses are
 * read from a homography. A fixture replaces the map's anchors with a regular grid, so that the
 * size of a search window can be counted by hand. Tests adjust settings or the region mask in that
 * fixture, then question a tracker built from it on first use. Heading and rounding are tested
 * without a tracker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

#include "numeric.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

// A 2000 x 2000 map with anchors on a 10-pixel grid (descriptors unused here).
class GridAnchors : public ::testing::Test {
 protected:
  GridAnchors() : fx_(cv::Mat(2000, 2000, CV_8UC3, cv::Scalar(90, 90, 90))) {
    fx_.anchors.kp_big.clear();
    // Rows are the outer loop, so ascending indices run by y first and then x; the window test
    // relies on this when it reads the first and last index.
    for (int y = 0; y < 2000; y += 10)
      for (int x = 0; x < 2000; x += 10) fx_.anchors.kp_big.emplace_back(cv::Point2f(x, y), 4.f);
    fx_.anchors.des_big = cv::Mat::zeros(static_cast<int>(fx_.anchors.kp_big.size()), 128, CV_32F);
    // Positions are kept apart from the keypoints and have to be derived again once kp_big is
    // replaced, or they would describe the old anchors.
    fx_.anchors._kp_xy = anchor_positions(fx_.anchors.kp_big);
    fx_.settings.set("SIFT_USE_BF_BELOW", std::int64_t{1} << 40);  // no forest needed
    // With 0 there is no cap: the 17161 anchors of the widest window come back whole.
    fx_.settings.set("SIFT_LOCAL_MAX_ANCHORS", std::int64_t{0});
  }
  // Built on the first call, so a test can change the fixture beforehand. Settings changed later
  // must take effect too: TooFewLocalAnchorsMeansAllButNotFullMapRules changes the minimum between
  // two calls.
  Tracker& tracker() {
    if (!tracker_)
      tracker_ = test::make_tracker(fx_, std::make_shared<std::deque<cv::Mat>>(), log_);
    return *tracker_;
  }

  // Members are destroyed in reverse order, so the tracker goes before the fixture and the log it
  // was built with. Keep it last.
  test::MapFixture fx_;
  std::ostringstream log_;
  std::unique_ptr<Tracker> tracker_;
};

// A lock needs both coordinates: one without the other counts as none.
TEST_F(GridAnchors, FullMapConditionIsNoLockOrTenLostFrames) {
  EXPECT_TRUE(tracker()._force_fullmap_match_state(std::nullopt, std::nullopt, 0));
  EXPECT_TRUE(tracker()._force_fullmap_match_state(5, std::nullopt, 0));
  EXPECT_FALSE(tracker()._force_fullmap_match_state(5, 5, 9));
  EXPECT_TRUE(tracker()._force_fullmap_match_state(5, 5, 10));
}

TEST_F(GridAnchors, WindowBoundsAreInclusiveAndGrowWithLostFrames) {
  TrainSet t = tracker()._select_train_kp_des_state(1000, 1000, 0);  // r = 400
  ASSERT_FALSE(t.all);
  // 600 to 1400 in steps of 10, both ends included, is 81 positions a side.
  EXPECT_EQ(t.indices.size(), 81u * 81u);
  EXPECT_TRUE(std::is_sorted(t.indices.begin(), t.indices.end()));
  const cv::Mat& xy = fx_.anchors._kp_xy;
  EXPECT_EQ(xy.at<float>(t.indices.front(), 0), 600.f);
  EXPECT_EQ(xy.at<float>(t.indices.back(), 1), 1400.f);

  t = tracker()._select_train_kp_des_state(1000, 1000, 9);  // r = 652: 348..1652
  // The grid points within 348..1652 are 350 to 1650, which makes 131 a side.
  EXPECT_EQ(t.indices.size(), 131u * 131u);
  EXPECT_TRUE(tracker()._select_train_kp_des_state(1000, 1000, 10).all);
}

// The minimum is inclusive: 529 anchors fall short of 530 and all are used, while a minimum of 529
// keeps the window. The fallback widens the anchors only; the position still counts as locked.
TEST_F(GridAnchors, TooFewLocalAnchorsMeansAllButNotFullMapRules) {
  fx_.settings.set("SIFT_LOCAL_SEARCH_RADIUS", 110.0);  // 23 x 23 = 529 anchors
  fx_.settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{530});
  EXPECT_TRUE(tracker()._select_train_kp_des_state(1000, 1000, 0).all);
  EXPECT_FALSE(tracker()._force_fullmap_match_state(1000, 1000, 0));
  fx_.settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{529});
  EXPECT_EQ(tracker()._select_train_kp_des_state(1000, 1000, 0).indices.size(), 529u);
}

TEST_F(GridAnchors, CappedWindowIsADifferentAscendingSampleEachFrame) {
  fx_.settings.set("SIFT_LOCAL_MAX_ANCHORS", std::int64_t{12000});
  auto a = tracker()._select_train_kp_des_state(1000, 1000, 9);  // 17161 in the window
  auto b = tracker()._select_train_kp_des_state(1000, 1000, 9);
  ASSERT_EQ(a.indices.size(), 12000u);
  EXPECT_TRUE(std::is_sorted(a.indices.begin(), a.indices.end()));
  // A set drops repeats, so an unchanged size shows that no anchor was drawn twice.
  EXPECT_EQ(std::set<int>(a.indices.begin(), a.indices.end()).size(), 12000u);
  EXPECT_NE(a.indices, b.indices);
}

struct AcceptCase {
  const char* name;
  double x, y;
  std::optional<double> px, py;
  int lost, good, inliers;
  bool fullmap, accepted;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// AcceptCase.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class Acceptance : public GridAnchors, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(Acceptance, TestsInOrderWithLimitsInclusive) {
  const auto& c = GetParam();
  // at() takes row, then column: this masks x 60, y 50, the pixel that candidate (60.4, 49.6)
  // rounds to.
  fx_.maps._region_mask.at<uchar>(50, 60) = 0;
  EXPECT_EQ(
      tracker()._accept_sift_candidate(c.x, c.y, c.px, c.py, c.lost, c.good, c.inliers, c.fullmap),
      c.accepted);
}

// Each rejected case should fail one test only. 4 inliers of 10 have the same 0.4 share as the
// accepted 8 of 20, so only their number rejects them; 7 of 20 is 0.35. The motion limit is 170
// with no lost frame and 206 after one, hence 470 and 506 from a start at 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, Acceptance,
    ::testing::Values(
        AcceptCase{"plain", 300, 300, 300, 300, 0, 10, 10, false, true},
        AcceptCase{"off_the_map", -0.1, 300, std::nullopt, std::nullopt, 0, 10, 10, false, false},
        AcceptCase{"off_the_region_mask", 60.4, 49.6, std::nullopt, std::nullopt, 0, 10, 10, false,
                   false},
        AcceptCase{"too_few_inliers", 300, 300, std::nullopt, std::nullopt, 0, 10, 4, false, false},
        AcceptCase{"inlier_share_at_limit", 300, 300, std::nullopt, std::nullopt, 0, 20, 8, false,
                   true},
        AcceptCase{"inlier_share_below", 300, 300, std::nullopt, std::nullopt, 0, 20, 7, false,
                   false},
        AcceptCase{"motion_at_limit", 470, 300, 300, 300, 0, 10, 10, false, true},
        AcceptCase{"motion_beyond", 470.01, 300, 300, 300, 0, 10, 10, false, false},
        AcceptCase{"limit_grows_per_lost_frame", 506, 300, 300, 300, 1, 10, 10, false, true},
        AcceptCase{"full_map_skips_motion", 1500, 300, 300, 300, 0, 10, 10, true, true},
        AcceptCase{"no_lock_skips_motion", 1500, 300, std::nullopt, std::nullopt, 0, 10, 10, false,
                   true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(GridAnchors, ValidCentreClampsTheRoundedPixel) {
  EXPECT_TRUE(tracker()._is_valid_center(1999.5, 1999.5));  // rounds to 2000, clamped to 1999
  // The range is tested on the unrounded value; clamping first would let 2000.0 in.
  EXPECT_FALSE(tracker()._is_valid_center(2000.0, 10));
  EXPECT_FALSE(tracker()._is_valid_center(std::nan(""), 10));
  fx_.maps._region_mask.at<uchar>(1999, 1999) = 0;
  EXPECT_FALSE(tracker()._is_valid_center(1999.5, 1999.5));
}

TEST_F(GridAnchors, MotionLimitScalesOnlyTheBaseForTemplates) {
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(0), 170.0);
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(3), 278.0);
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(2.9), 242.0);
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(0, true), 229.5);
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(2, true), 301.5);
  EXPECT_DOUBLE_EQ(tracker()._local_motion_limit(-4), 170.0);
}

// A homography from query pixels to map pixels: turn by `deg` clockwise,
// scale by `sx`, `sy` (negative mirrors), centre the 150 x 150 query at (500, 400).
cv::Mat pose(double deg, double sx, double sy) {
  const double t = deg * CV_PI / 180.0;
  cv::Mat R = (cv::Mat_<double>(3, 3) << std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0,
               0, 0, 1);
  cv::Mat S = (cv::Mat_<double>(3, 3) << sx, 0, 0, 0, sy, 0, 0, 0, 1);
  cv::Mat C = (cv::Mat_<double>(3, 3) << 1, 0, -75, 0, 1, -75, 0, 0, 1);
  cv::Mat T = (cv::Mat_<double>(3, 3) << 1, 0, 500, 0, 1, 400, 0, 0, 1);
  // Applied from right to left: the query's centre moves to the origin first, so that scaling and
  // turning leave it in place, and then to (500, 400).
  return T * R * S * C;
}

TEST(Heading, ClockwiseFromMapUpWithMinus180ForDown) {
  struct Case {
    double deg, heading;
  };
  for (const Case& c : {Case{0, 0}, Case{90, 90}, Case{-90, -90}, Case{180, -180}, Case{30, 30}}) {
    auto h = Tracker::_estimate_align_angle_deg(pose(c.deg, 1, 1), 150, 150);
    ASSERT_TRUE(h) << c.deg;
    EXPECT_NEAR(*h, c.heading, 1e-9) << c.deg;
  }
  // Sends every query point to (5, 5), which leaves no direction to measure.
  cv::Mat flat = (cv::Mat_<double>(3, 3) << 0, 0, 5, 0, 0, 5, 0, 0, 1);
  EXPECT_FALSE(Tracker::_estimate_align_angle_deg(flat, 150, 150));
}

// Scale is judged per captured pixel, as map pixels per query pixel times query_per_capture: 2 x
// 0.5 = 1 for the downscaled query. The mirrored pose has a negative determinant, and the
// collapsed one has determinant 0, putting every point on the line x = y.
TEST_F(GridAnchors, PlausiblePosesAreTurnedScaledCopies) {
  struct Case {
    const char* name;
    cv::Mat M;
    double query_per_capture;
    bool plausible;
  };
  const std::vector<Case> cases = {
      {"similarity", pose(37, 1, 1), 1.0, true},
      {"map_at_another_scale", pose(-120, 2.5, 2.5), 1.0, true},
      {"mirrored", pose(10, -1, 1), 1.0, false},
      {"shrunk_to_a_fifth", pose(0, 0.2, 0.2), 1.0, false},
      {"grown_past_the_limit", pose(0, 3.2, 3.2), 1.0, false},
      {"squashed", pose(0, 3, 1), 1.0, false},
      // A query downscaled to half: two map pixels per query pixel is one per captured pixel.
      {"downscaled_query", pose(0, 2, 2), 0.5, true},
      {"collapsed", (cv::Mat_<double>(3, 3) << 1, 1, 0, 1, 1, 0, 0, 0, 1), 1.0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tracker().plausible_pose(c.M, 150, 150, c.query_per_capture), c.plausible) << c.name;
}

// Angles end up in [-180, 180), so 180 itself becomes -180 and -190 becomes 170. Ties go to the
// even neighbour, so 100.5 goes down and 101.5 up.
TEST(Numeric, HalfToEvenAndAngleNormalisation) {
  EXPECT_EQ(round_half_even_int(100.5), 100);
  EXPECT_EQ(round_half_even_int(101.5), 102);
  EXPECT_EQ(round_half_even_int(-0.5), 0);
  EXPECT_EQ(_normalize_angle_deg(180), -180);
  EXPECT_EQ(_normalize_angle_deg(540), -180);
  EXPECT_EQ(_normalize_angle_deg(-190), 170);
  EXPECT_EQ(_normalize_angle_deg(-180), -180);
}

}  // namespace
}  // namespace mmt
