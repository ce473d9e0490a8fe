/*
 * Checks the steps that turn a frame's matches into a position, each fed with hand-made numbers
 * instead of real pictures. The order follows a frame: which anchors are searched given the last
 * lock, which matches survive and how many are needed, whether the candidate pose is accepted, and
 * how its heading and shape are judged. The window tests share a fixture whose tracker is built on
 * first use and keeps the settings it saw then, so a test must change settings before that or
 * reset the tracker. The remaining tests call free functions with options built from settings, and
 * need no tracker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>

#include "core/numeric.h"
#include "core/tracking/anchor_matching.h"
#include "core/tracking/pose.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

// Anchors on a 10-pixel grid over a 2000 x 2000 map (descriptors unused here).
AnchorSet grid_anchors() {
  std::vector<cv::KeyPoint> kps;
  // Rows go from top to bottom and left to right, so an anchor's index is (y / 10) * 200 + x / 10.
  // The window tests rely on this: the lowest index in a window is its top-left corner and the
  // highest its bottom-right.
  for (int y = 0; y < 2000; y += 10)
    for (int x = 0; x < 2000; x += 10) kps.emplace_back(cv::Point2f(x, y), 4.f);
  return anchor_set(std::move(kps), cv::Mat::zeros(static_cast<int>(kps.size()), 128, CV_32F));
}

Lock at(int x, int y, int lost) { return Lock{x, y, lost}; }

// A tracker over 40,000 evenly spaced anchors, so the number inside a window can be worked out by
// hand.
class GridAnchors : public ::testing::Test {
 protected:
  GridAnchors() : fx_(cv::Mat(2000, 2000, CV_8UC3, cv::Scalar(90, 90, 90)), grid_anchors()) {
    // The threshold of 2^40 is far above the anchor count, which keeps the search brute force.
    fx_.settings.set("SIFT_USE_BF_BELOW", std::int64_t{1} << 40);  // no forest needed
    // Zero means no cap: a window returns each anchor in it. The sampling tests set a cap of their
    // own.
    fx_.settings.set("SIFT_LOCAL_MAX_ANCHORS", std::int64_t{0});
    fx_.settings.set("SIFT_FORCE_FULLMAP_LOST_FRAMES", std::int64_t{10});
    fx_.settings.set("SIFT_LOCAL_SEARCH_RADIUS", 400.0);
    fx_.settings.set("SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", 28.0);
    fx_.settings.set("SIFT_LOCAL_SEARCH_MAX_RADIUS", 760.0);
    fx_.settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{500});
  }
  // Built on the first call and then kept, so later changes to `fx_.settings` do not reach it
  // until `tracker_.reset()`.
  Tracker& tracker() {
    if (!tracker_)
      tracker_ = test::make_tracker(fx_, std::make_shared<std::deque<cv::Mat>>(), log_);
    return *tracker_;
  }
  bool full_map(const Lock& lock) {
    return TrackerTestAccess::force_fullmap_state(tracker(), lock);
  }
  TrainSet train(const Lock& lock) { return TrackerTestAccess::select_train(tracker(), lock); }

  test::MapFixture fx_;
  std::ostringstream log_;
  // Declared after the fixture and the log it is built with, so it is destroyed before them.
  std::unique_ptr<Tracker> tracker_;
};

TEST_F(GridAnchors, FullMapConditionIsNoLockOrTenLostFrames) {
  EXPECT_TRUE(full_map(Lock{}));
  // A lock needs both coordinates; x alone counts as none.
  EXPECT_TRUE(full_map(Lock{5, std::nullopt, 0}));
  EXPECT_FALSE(full_map(at(5, 5, 9)));
  EXPECT_TRUE(full_map(at(5, 5, 10)));
}

TEST_F(GridAnchors, WindowBoundsAreInclusiveAndGrowWithLostFrames) {
  // The window covers 600 to 1400 on both axes with both ends included: 800 / 10 + 1 = 81 anchors
  // a side.
  TrainSet t = train(at(1000, 1000, 0));  // r = 400
  ASSERT_FALSE(t.is_all());
  EXPECT_EQ(t.indices().size(), 81u * 81u);
  EXPECT_TRUE(std::is_sorted(t.indices().begin(), t.indices().end()));
  const cv::Mat& xy = fx_.anchors._kp_xy;
  EXPECT_EQ(xy.at<float>(t.indices().front(), 0), 600.f);
  EXPECT_EQ(xy.at<float>(t.indices().back(), 1), 1400.f);

  // 400 + 9 * 28 = 652, still under the maximum of 760. The outermost grid points within it are
  // 350 and 1650, which makes 131 a side.
  t = train(at(1000, 1000, 9));  // r = 652: 348..1652
  EXPECT_EQ(t.indices().size(), 131u * 131u);
  // One lost frame more reaches the full-map limit, so the window no longer applies.
  EXPECT_TRUE(train(at(1000, 1000, 10)).is_all());
}

TEST_F(GridAnchors, TooFewLocalAnchorsMeansAllButNotFullMapRules) {
  fx_.settings.set("SIFT_LOCAL_SEARCH_RADIUS", 110.0);  // 23 x 23 = 529 anchors
  // One more than the window holds, so the search falls back to all anchors.
  fx_.settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{530});
  EXPECT_TRUE(train(at(1000, 1000, 0)).is_all());
  // The fallback widens only the search: the frame is still not in the full-map state.
  EXPECT_FALSE(full_map(at(1000, 1000, 0)));
  // The minimum is inclusive: exactly 529 anchors are enough to stay local.
  fx_.settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{529});
  tracker_.reset();  // the tracker reads its settings when it is made
  EXPECT_EQ(train(at(1000, 1000, 0)).indices().size(), 529u);
}

TEST_F(GridAnchors, CappedWindowIsADifferentAscendingSampleEachFrame) {
  fx_.settings.set("SIFT_LOCAL_MAX_ANCHORS", std::int64_t{12000});
  // The window holds 131 * 131 anchors and 12,000 of them are drawn. Two calls with the same lock
  // stand for two frames.
  auto a = train(at(1000, 1000, 9));  // 17161 in the window
  auto b = train(at(1000, 1000, 9));
  ASSERT_EQ(a.indices().size(), 12000u);
  EXPECT_TRUE(std::is_sorted(a.indices().begin(), a.indices().end()));
  // A set drops repeats, so an unchanged size proves that no anchor was drawn twice.
  EXPECT_EQ(std::set<int>(a.indices().begin(), a.indices().end()).size(), 12000u);
  EXPECT_NE(a.indices(), b.indices());
}

// A seed makes a replay repeat exactly: the same sequence of samples on
// every run, another with another seed.
TEST_F(GridAnchors, ASeedRepeatsTheSamplesOfAnotherRun) {
  fx_.settings.set("SIFT_LOCAL_MAX_ANCHORS", std::int64_t{12000});
  // Returns the first two samples of a new tracker. The reset matters: a kept tracker would ignore
  // the new seed and go on with its old random sequence. Braced initialisers are evaluated from
  // left to right, so the order of the two samples is fixed.
  const auto samples = [&](std::int64_t seed) {
    fx_.settings.set("SIFT_RANDOM_SEED", seed);
    tracker_.reset();  // the tracker reads its settings when it is made
    return std::vector{train(at(1000, 1000, 9)).indices(), train(at(1000, 1000, 9)).indices()};
  };
  const auto first = samples(7);
  // A seed fixes the whole sequence, not one sample: successive frames still differ.
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(samples(7), first);
  EXPECT_NE(samples(8), first);
}

// ---- the matching gate: ratio test and the good matches a frame needs -------

TEST(MatchingGate, RatioTestKeepsStrictlyCloserNearestNeighbours) {
  // Each entry holds the nearest and second nearest anchor and their distances, with -1 for none.
  // A match is kept when d1 < ratio * d2, strictly, so 86 against 0.86 * 100 fails, as does 0
  // against 0.
  const std::vector<TwoNearest> lists = {
      {7, 8, 50.f, 100.f},  // 0.5: kept
      {3, 4, 86.f, 100.f},  // exactly the ratio: dropped
      {5, 6, 85.f, 100.f},  // kept
      {9, -1, 10.f, 0.f},   // no second neighbour: dropped
      {-1, -1, 0.f, 0.f},   // nothing found: dropped
      {11, 12, 0.f, 0.f},   // two identical distances of 0: dropped
  };
  const auto good = ratio_test_matches(lists, 0.86);
  // Each pair is the query's position in the list and its anchor, so dropped entries leave gaps:
  // 0, then 2.
  const std::vector<std::pair<int, int>> expected = {{0, 7}, {2, 5}};
  EXPECT_EQ(good, expected);
}

TEST(MatchingGate, TheRivalOfANearestAnchorIsTheNearestAtAnotherPlace) {
  // Anchors 0-2 are one feature of the map at three levels of detail (size
  // 20 map px: "the same place" reaches 5 px); 3 lies 6 px off, 4 far off.
  const std::vector<cv::KeyPoint> anchors = {
      cv::KeyPoint({100.f, 100.f}, 20.f), cv::KeyPoint({101.f, 100.5f}, 30.f),
      cv::KeyPoint({103.f, 103.f}, 45.f), cv::KeyPoint({106.f, 100.f}, 20.f),
      cv::KeyPoint({900.f, 40.f}, 20.f),  cv::KeyPoint({100.f, 101.f}, 2.f),
      cv::KeyPoint({101.5f, 101.f}, 2.f)};
  struct Case {
    const char* name;
    std::vector<Neighbour> list;
    TwoNearest want;
  };
  // The radius of "the same place" is a quarter of the nearest anchor's size but at least 2 px.
  // Anchor 2 lies about 4.2 px from anchor 0 and is skipped; anchor 3 at 6 px is a rival. Anchors
  // 5 and 6 have size 2, a quarter of which is only 0.5 px, but they are 1.5 px apart and so count
  // as one place.
  const Case cases[] = {
      {"levels_skipped", {{0, 50.f}, {1, 52.f}, {2, 55.f}, {4, 120.f}}, {0, 4, 50.f, 120.f}},
      {"just_beyond_a_quarter_of_the_size", {{0, 50.f}, {3, 60.f}}, {0, 3, 50.f, 60.f}},
      {"small_features_are_one_place_within_2_px", {{5, 50.f}, {6, 51.f}}, {5, -1, 50.f, 0.f}},
      {"nothing_at_another_place", {{0, 50.f}, {2, 51.f}}, {0, -1, 50.f, 0.f}},
      {"unfilled_slots_skipped", {{0, 50.f}, {-1, 0.f}, {4, 70.f}}, {0, 4, 50.f, 70.f}},
      {"nothing_found", {}, {-1, -1, 0.f, 0.f}},
  };
  for (const Case& c : cases) {
    const TwoNearest got = nearest_at_two_places({c.list}, anchors)[0];
    EXPECT_EQ(got.first, c.want.first) << c.name;
    EXPECT_EQ(got.second, c.want.second) << c.name;
    // Exact comparison is right here, since distances are passed through from the list unchanged.
    EXPECT_EQ(got.d1, c.want.d1) << c.name;
    EXPECT_EQ(got.d2, c.want.d2) << c.name;
  }
}

TEST(MatchingGate, FullMapFramesNeedTheExtraMatches) {
  struct Case {
    const char* name;
    std::int64_t min_count, extra;
    bool fullmap;
    std::int64_t need;
  };
  // On the full map the extra is added, 6 + 5 = 11; a local frame ignores it, even when it is as
  // large as 40.
  const Case cases[] = {
      {"local", 6, 5, false, 6},
      {"full_map", 6, 5, true, 11},
      {"full_map_without_extra", 6, 0, true, 6},
      {"extra_only_counts_on_full_map", 9, 40, false, 9},
  };
  for (const Case& c : cases) {
    Settings s = shipped_settings("/nonexistent/out");
    s.set("SIFT_MIN_MATCH_COUNT", c.min_count);
    s.set("SIFT_RELOC_EXTRA_MIN_MATCH", c.extra);
    EXPECT_EQ(required_good_matches(MatchOptions::from_settings(s), c.fullmap), c.need) << c.name;
  }
}

// ---- acceptance -----------------------------------------------------------------

struct AcceptCase {
  // One candidate at (x, y) with the last lock at (px, py), or no lock when those are empty.
  // `good` and `inliers` count matches before and after the pose fit.
  const char* name;
  double x, y;
  std::optional<double> px, py;
  int lost, good, inliers;
  bool fullmap, accepted;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class Acceptance : public ::testing::TestWithParam<AcceptCase> {
 protected:
  Acceptance() {
    s_.set("SIFT_MIN_INLIER_COUNT", std::int64_t{5});
    s_.set("SIFT_MIN_INLIER_RATIO", 0.4);
    s_.set("SIFT_LOCAL_MAX_JUMP", 170.0);
    s_.set("SIFT_LOCAL_JUMP_PER_LOST_FRAME", 36.0);
    // Matrix access takes the row first, so the one masked pixel is x = 60, y = 50. The candidate
    // (60.4, 49.6) rounds to it.
    mask_.at<uchar>(50, 60) = 0;
  }
  Settings s_ = shipped_settings("/nonexistent/out");
  cv::Mat mask_ = cv::Mat(2000, 2000, CV_8U, cv::Scalar(255));
};

TEST_P(Acceptance, TestsInOrderWithLimitsInclusive) {
  const auto& c = GetParam();
  EXPECT_EQ(_accept_sift_candidate(AcceptOptions::from_settings(s_), mask_, c.x, c.y, c.px, c.py,
                                   c.lost, c.good, c.inliers, c.fullmap),
            c.accepted);
}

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

TEST(ValidCentre, ClampsTheRoundedPixel) {
  cv::Mat mask(2000, 2000, CV_8U, cv::Scalar(255));
  EXPECT_TRUE(_is_valid_center(mask, 1999.5, 1999.5));  // rounds to 2000, clamped to 1999
  // The bounds are tested on the unrounded value, so the clamp does not rescue a centre at the
  // map's full width.
  EXPECT_FALSE(_is_valid_center(mask, 2000.0, 10));
  EXPECT_FALSE(_is_valid_center(mask, std::nan(""), 10));
  // With the last pixel masked the same centre fails, which shows that the clamped pixel is the
  // one looked up.
  mask.at<uchar>(1999, 1999) = 0;
  EXPECT_FALSE(_is_valid_center(mask, 1999.5, 1999.5));
}

TEST(MotionLimit, ScalesOnlyTheBaseForTemplates) {
  Settings s = shipped_settings("/nonexistent/out");
  s.set("SIFT_LOCAL_MAX_JUMP", 170.0);
  s.set("SIFT_LOCAL_JUMP_PER_LOST_FRAME", 36.0);
  s.set("SIFT_TEMPLATE_JUMP_SCALE", 1.35);
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), 0), 170.0);
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), 3), 278.0);
  // A fractional frame count is cut down, not rounded: 2.9 counts as 2, giving 170 + 2 * 36 = 242.
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), 2.9), 242.0);
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), 0, true), 229.5);
  // The scale applies to the base alone: 170 * 1.35 + 2 * 36 = 301.5. Scaling the sum would give
  // 326.7.
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), 2, true), 301.5);
  // A negative count is treated as 0, so the limit cannot drop below the base.
  EXPECT_DOUBLE_EQ(_local_motion_limit(AcceptOptions::from_settings(s), -4), 170.0);
}

// A local pose far off the lock needs twice the strong support; the share 1
// restores taking anything within the motion limit.
TEST(MotionLimit, FarLocalJumpsNeedOverwhelmingSupport) {
  struct Case {
    double share, distance;
    int inliers;
    bool too_far;
  };
  // A quarter of 170 is 42.5 px: 42 passes with weak support and 43 does not. Beyond that, support
  // must reach twice the strong count of 12, so 23 inliers fail and 24 pass. With a share of 0
  // even half a pixel needs it.
  const Case cases[] = {
      {0.25, 42.0, 5, false},  // within a quarter of 170
      {0.25, 43.0, 5, true},  {0.25, 43.0, 23, true}, {0.25, 150.0, 24, false},
      {1.0, 169.0, 5, false}, {1.0, 171.0, 5, true},  {0.0, 0.5, 11, true},
  };
  Settings s = shipped_settings("/nonexistent/out");
  for (const Case& c : cases) {
    s.set("SIFT_LOCAL_WEAK_JUMP_SHARE", c.share);
    EXPECT_EQ(local_jump_too_far(AcceptOptions::from_settings(s), c.distance, 170.0, c.inliers, 12),
              c.too_far)
        << "share " << c.share << ", " << c.distance << " px, " << c.inliers << " inliers";
  }
}

// From a lock at (100, 100), moving 10 px a frame to the right, 4 frames on.
TEST(MotionLimit, APoseIsMeasuredFromTheWayThePlayerCouldHaveGone) {
  struct Case {
    const char* name;
    cv::Point2d at;
    double turn_deg;
    double distance;
  };
  // Walking on for 4 frames ends at (140, 100). With a turn, the player may have turned at any
  // moment, so the reachable places form a line: for 180 degrees from (140, 100) back to (60,
  // 100), for 90 degrees from (140, 100) to (100, 140). The distance is to the nearest point of
  // that line, hence 30 for (80, 130).
  const Case cases[] = {
      {"walked on", {140, 100}, 0.0, 0.0},
      {"a copy behind, facing on", {60, 100}, 0.0, 80.0},
      {"turned round at the lock", {60, 100}, 180.0, 0.0},
      {"turned round halfway", {100, 100}, -180.0, 0.0},
      {"turned round, off the way", {80, 130}, 180.0, 30.0},
      {"turned right, a quarter", {100, 140}, 90.0, 0.0},
      {"turned right, seen left", {100, 60}, 90.0, std::hypot(40.0, 40.0)},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(distance_from_expected(c.at, {100, 100}, {10, 0}, 4.0, c.turn_deg), c.distance,
                1e-9)
        << c.name;
  // With no move there is no way to follow, so the turn has no effect and the plain distance
  // counts: hypot(30, 40) = 50.
  EXPECT_DOUBLE_EQ(distance_from_expected({130, 140}, {100, 100}, {0, 0}, 4.0, 90.0), 50.0)
      << "without a known move, from the lock";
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
  // The product acts from right to left: the query's centre goes to the origin, then it is scaled,
  // turned and moved to its place. Scaling or turning before centring would shift the centre. As y
  // grows downwards, this rotation looks clockwise.
  return T * R * S * C;
}

TEST(Heading, ClockwiseFromMapUpWithMinus180ForDown) {
  struct Case {
    double deg, heading;
  };
  // Headings lie in the half-open range from -180 up to but not including 180, so half a turn
  // comes out as -180.
  for (const Case& c : {Case{0, 0}, Case{90, 90}, Case{-90, -90}, Case{180, -180}, Case{30, 30}}) {
    auto h = _estimate_align_angle_deg(pose(c.deg, 1, 1), 150, 150);
    ASSERT_TRUE(h) << c.deg;
    EXPECT_NEAR(*h, c.heading, 1e-9) << c.deg;
  }
  // This matrix sends each query point to (5, 5). No direction is left to measure, so there is no
  // heading rather than a heading of 0.
  cv::Mat flat = (cv::Mat_<double>(3, 3) << 0, 0, 5, 0, 0, 5, 0, 0, 1);
  EXPECT_FALSE(_estimate_align_angle_deg(flat, 150, 150));
}

TEST(Pose, PlausiblePosesAreTurnedScaledCopies) {
  Settings s = shipped_settings("/nonexistent/out");
  s.set("SIFT_POSE_MIN_SCALE", 1.0 / 3.0);
  s.set("SIFT_POSE_MAX_SCALE", 3.0);
  s.set("SIFT_POSE_MAX_ANISOTROPY", 2.0);
  struct Case {
    const char* name;
    cv::Mat M;
    double query_per_capture;
    bool plausible;
  };
  // The mirrored case keeps a scale of 1, so only its reversed orientation gives it away. The
  // squashed one is stretched 3 to 1, past the allowed 2, and the collapsed one has a determinant
  // of 0 and flattens the query to a line.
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
    EXPECT_EQ(plausible_pose(PoseOptions::from_settings(s), c.M, 150, 150, c.query_per_capture),
              c.plausible)
        << c.name;
}

TEST(Numeric, HalfToEvenAndAngleNormalisation) {
  // Ties go to the even neighbour: 100.5 falls to 100 while 101.5 rises to 102.
  EXPECT_EQ(round_half_even_int(100.5), 100);
  EXPECT_EQ(round_half_even_int(101.5), 102);
  EXPECT_EQ(round_half_even_int(-0.5), 0);
  EXPECT_EQ(_normalize_angle_deg(180), -180);
  // Whole turns are taken off until the angle is in range: 540 - 720 = -180.
  EXPECT_EQ(_normalize_angle_deg(540), -180);
  EXPECT_EQ(_normalize_angle_deg(-190), 170);
  EXPECT_EQ(_normalize_angle_deg(-180), -180);
}

}  // namespace
}  // namespace mmt
