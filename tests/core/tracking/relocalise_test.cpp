// Relocalisation among look-alikes: pose voting, the pose model, and a map
// on which the same terrain appears twice.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/tracking/pose.h"
#include "core/tracking/pose_voting.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

// A minimap pose on the map: map = centre + s R(turn) (query - query_centre).
struct Similarity {
  double s, turn_deg;
  cv::Point2d centre, query_centre;
  cv::Point2d apply(cv::Point2d q) const {
    const double t = turn_deg * CV_PI / 180.0, c = std::cos(t), sn = std::sin(t);
    const cv::Point2d d = q - query_centre;
    return centre + s * cv::Point2d(c * d.x - sn * d.y, sn * d.x + c * d.y);
  }
};

cv::KeyPoint random_keypoint(cv::RNG& rng, double w, double h) {
  return cv::KeyPoint(
      cv::Point2f(rng.uniform(0.f, static_cast<float>(w)), rng.uniform(0.f, static_cast<float>(h))),
      rng.uniform(2.f, 9.f), rng.uniform(0.f, 360.f));
}

// Query keypoints, each with `decoys` random anchors as candidates and,
// when `with_truth`, its true anchor under `pose` among them.
struct VotingCase {
  std::vector<cv::KeyPoint> query, anchors;
  std::vector<std::vector<Neighbour>> candidates;
};

VotingCase voting_case(const Similarity& pose, int queries, int decoys, bool with_truth,
                       unsigned seed) {
  cv::RNG rng(seed);
  VotingCase c;
  for (int j = 0; j < queries; ++j) {
    const cv::KeyPoint q = random_keypoint(rng, 224, 224);
    c.query.push_back(q);
    std::vector<Neighbour> list;
    for (int d = 0; d < decoys; ++d) {
      list.push_back({static_cast<int>(c.anchors.size()), 0.f});
      c.anchors.push_back(random_keypoint(rng, 4000, 3000));
    }
    if (with_truth) {
      const cv::Point2d p = pose.apply(q.pt);
      float angle = static_cast<float>(q.angle + pose.turn_deg);
      if (angle >= 360.f) angle -= 360.f;
      list.insert(list.begin() + rng.uniform(0, decoys + 1),
                  {static_cast<int>(c.anchors.size()), 0.f});
      c.anchors.emplace_back(cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)),
                             static_cast<float>(q.size * pose.s), angle);
    }
    c.candidates.push_back(std::move(list));
  }
  return c;
}

TEST(PoseVoting, TheTruePoseGathersTheVotesOfEveryMatchedKeypoint) {
  for (const Similarity pose : {Similarity{1.7, 35.0, {1000, 700}, {112, 112}},
                                Similarity{0.6, 300.0, {3100, 250}, {112, 112}},
                                Similarity{2.5, 179.0, {40, 2900}, {112, 112}}}) {
    const VotingCase c = voting_case(pose, 40, 4, true, 11);
    const auto sets =
        vote_for_poses(c.query, c.anchors, c.candidates, pose.query_centre, VoteBins{}, 5, 4);
    ASSERT_FALSE(sets.empty()) << pose.turn_deg;
    EXPECT_EQ(distinct_queries(sets[0]), 40) << pose.turn_deg;
    for (const auto& p : sets[0]) {
      // Every pair of the winning set is a true one: its anchor lies where the pose puts it.
      const cv::Point2d want = pose.apply(c.query[p.query].pt);
      EXPECT_LT(cv::norm(want - cv::Point2d(c.anchors[p.anchor].pt)), 1e-3) << pose.turn_deg;
    }
  }
}

TEST(PoseVoting, ChanceAgreementsStayBelowTheVoteThreshold) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const VotingCase c = voting_case({1, 0, {0, 0}, {112, 112}}, 300, 5, false, seed);
    EXPECT_TRUE(
        vote_for_poses(c.query, c.anchors, c.candidates, {112, 112}, VoteBins{}, 5, 4).empty())
        << seed;
  }
}

TEST(PoseVoting, ScalesOutsideTheAllowedRangeDoNotVote) {
  const Similarity pose{4.0, 0.0, {1000, 1000}, {112, 112}};
  const VotingCase c = voting_case(pose, 30, 0, true, 5);
  VoteBins bins;
  bins.max_scale = 3.0;
  EXPECT_TRUE(
      vote_for_poses(c.query, c.anchors, c.candidates, pose.query_centre, bins, 5, 4).empty());
}

// Matches bunched in one corner of the minimap and one wrong match in the
// far corner: the similarity fit leaves the wrong match out and puts the
// centre, far from the bunch, where it belongs. Every model can be chosen.
TEST(PoseModel, ASimilarityKeepsTheCentreWhenMatchesAreBunched) {
  const Similarity pose{1.3, 20.0, {800, 600}, {112, 112}};
  cv::RNG rng(3);
  std::vector<cv::Point2f> q, m;
  for (int i = 0; i < 12; ++i) {
    const cv::Point2f p(rng.uniform(10.f, 60.f), rng.uniform(10.f, 60.f));
    const cv::Point2d t = pose.apply(p);
    q.push_back(p);
    m.emplace_back(static_cast<float>(t.x + rng.gaussian(0.3)),
                   static_cast<float>(t.y + rng.gaussian(0.3)));
  }
  q.emplace_back(200.f, 200.f);
  const cv::Point2d wrong = pose.apply({200, 200});
  m.emplace_back(static_cast<float>(wrong.x + 30), static_cast<float>(wrong.y - 25));
  auto centre_error = [&](PoseModel model) {
    const auto fitted = fit_pose(q, m, 8.0, model);
    if (!fitted) return 1e9;
    std::vector<cv::Point2d> centre = {{112, 112}}, projected;
    cv::perspectiveTransform(centre, projected, fitted->H);
    return cv::norm(projected[0] - pose.centre);
  };
  const double similarity = centre_error(PoseModel::Similarity);
  EXPECT_LT(similarity, 2.0);

  Settings s;
  EXPECT_EQ(PoseOptions::from_settings(s).model, PoseModel::Similarity);
  s.set("SIFT_POSE_MODEL", std::string("homography"));
  EXPECT_EQ(PoseOptions::from_settings(s).model, PoseModel::Homography);
  s.set("SIFT_POSE_MODEL", std::string("affine"));
  EXPECT_EQ(PoseOptions::from_settings(s).model, PoseModel::Affine);
  for (PoseModel model : {PoseModel::Affine, PoseModel::Homography})
    EXPECT_TRUE(fit_pose(q, m, 8.0, model)) << static_cast<int>(model);
}

// A map on which one stretch of terrain appears twice, 800 px apart.
cv::Mat map_with_a_copy() {
  cv::Mat map = test::textured_bgr({1400, 500}, 41);
  map(cv::Rect(100, 50, 400, 400)).copyTo(map(cv::Rect(900, 50, 400, 400)));
  return map;
}

class LookAlikes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new test::MapFixture(map_with_a_copy()); }
  static void TearDownTestSuite() { delete fx_; }
  LookAlikes() {
    fx_->settings.set("SIFT_LOCAL_SEARCH_RADIUS", 300.0);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
  }
  TrackResult step(const cv::Mat& frame) {
    frames_->push_back(frame);
    TrackResult r = tracker_->_run_tracking_core();
    tracker_->store_result(r);
    return r;
  }
  static cv::Mat crop(int x, int y) {
    return fx_->maps.logic_map_bgr(cv::Rect(x - 75, y - 75, 150, 150)).clone();
  }

  static test::MapFixture* fx_;
  std::shared_ptr<std::deque<cv::Mat>> frames_ = std::make_shared<std::deque<cv::Mat>>();
  std::ostringstream log_;
  std::unique_ptr<Tracker> tracker_;
};

test::MapFixture* LookAlikes::fx_ = nullptr;

TEST_F(LookAlikes, WithoutALockTerrainSeenInTwoPlacesIsHeldNotGuessed) {
  for (int k = 0; k < 4; ++k) {
    const TrackResult r = step(crop(300 + 3 * k, 250));
    EXPECT_FALSE(r.x) << "frame " << k << ": " << r;
  }
  // Terrain found once on the map is taken at once.
  const TrackResult r = step(crop(650, 250));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 650, *r.y - 250), 1.5);
}

TEST_F(LookAlikes, WithALockTheCopyNearItIsTaken) {
  tracker_->store_result({305, 250, 0, false});
  const TrackResult r = step(crop(300, 250));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 300, *r.y - 250), 1.5);
}

}  // namespace
}  // namespace mmt
