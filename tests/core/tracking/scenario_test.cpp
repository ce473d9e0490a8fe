// Scenario tests: minimap recordings rendered from the bundled map with known
// truth, run through the whole start-up and frame step, held to quality bars.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/map_data.h"
#include "sample/minimap_render.h"
#include "sample/sample_maps.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;
using sample::FrameKind;
using sample::TruthFrame;

struct Outcome {
  int normal = 0;      // frames with a visible minimap
  int within_3px = 0;  // fixes within 3 px of the truth
  int wrong = 0;       // fixes more than 40 px from the truth
  double worst = 0.0;  // largest error of any fix
  int look_from = -1;  // the first frame matched in the learnt look
  std::vector<TrackResult> results;
};

class Scenario : public ::testing::Test {
 protected:
  // The maps and their anchor cache are made by the first test process and
  // reused by the others (through the program's own anchor cache).
  static void SetUpTestSuite() {
    const fs::path dir = test::shared_sample_maps(cv::Size(2048, 1536));
    settings_ = new Settings(test::settings_in(dir));
    std::ostringstream quiet;
    maps_ = new MapPair(load_map_pair(*settings_, quiet));
    anchors_ = new AnchorSet(obtain_anchors(*settings_, *maps_, quiet));
  }
  static void TearDownTestSuite() {
    delete anchors_;
    delete maps_;
    delete settings_;
  }

  Outcome run(const std::vector<TruthFrame>& truth, unsigned seed,
              const std::vector<cv::Mat>& overrides = {},
              const sample::MinimapStyle& style = sample::MinimapStyle{}, bool learn_look = true) {
    auto frames = std::make_shared<std::deque<cv::Mat>>();
    std::ostringstream log;
    Settings settings = *settings_;
    settings.set("SIFT_LOOK_LEARN", learn_look);
    Tracker tracker(
        settings, *maps_, *anchors_, MinimapRegion{0, 0, 150, 150},
        [frames] { return std::make_unique<test::ScriptedCapture>(frames); }, log);
    Outcome o;
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const TruthFrame& t = truth[i];
      cv::Mat frame;
      if (i < overrides.size() && !overrides[i].empty()) {
        frame = overrides[i];
      } else {
        frame =
            sample::render_frame(maps_->logic_map_bgr, t, style, seed + static_cast<unsigned>(i));
      }
      frames->push_back(frame);
      TrackResult r = tracker._run_tracking_core();
      tracker.store_result(r);
      o.results.push_back(r);
      if (o.look_from < 0 && tracker.look(0).in_use()) o.look_from = static_cast<int>(i);
      if (t.kind != FrameKind::Normal) continue;
      ++o.normal;
      if (r.x && !r.inertial) {
        const double e = std::hypot(*r.x - t.pos.x, *r.y - t.pos.y);
        o.worst = std::max(o.worst, e);
        o.within_3px += e <= 3.0;
        o.wrong += e > 40.0;
      }
    }
    return o;
  }

  static std::vector<TruthFrame> walk(int frames, bool turning, unsigned seed) {
    return sample::walk(maps_->_region_mask, frames, 7.0, 200.0, turning, seed);
  }

  static Settings* settings_;
  static MapPair* maps_;
  static AnchorSet* anchors_;
};

Settings* Scenario::settings_ = nullptr;
MapPair* Scenario::maps_ = nullptr;
AnchorSet* Scenario::anchors_ = nullptr;

class Walks : public Scenario, public ::testing::WithParamInterface<bool> {};

TEST_P(Walks, AtLeast95PercentOfFramesFixedWithin3Pixels) {
  const bool turning = GetParam();
  for (unsigned seed : {1u, 2u}) {
    Outcome o = run(walk(120, turning, seed), seed * 1000);
    EXPECT_GE(o.within_3px, o.normal * 95 / 100) << "seed " << seed << ", worst " << o.worst;
    EXPECT_EQ(o.wrong, 0) << "seed " << seed;
    EXPECT_EQ(o.look_from, -1) << "a minimap drawn like the map is matched in plain grey";
  }
}

INSTANTIATE_TEST_SUITE_P(Minimaps, Walks, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "turning" : "north_up"; });

// A map from another source: the minimap shows the ground in other hues,
// livelier and brighter than the map, smoothed and with less detail. The
// tracker learns the look from its first trusted fixes and follows at least
// as well as in plain grey.
TEST_F(Scenario, AMinimapInAnotherColourStyleIsLearntAndFollowed) {
  sample::MinimapStyle style;
  style.hue_deg = -60.0;
  style.saturation = 1.4;
  style.tone = 0.8;
  style.smooth_sigma = 2.0;
  style.detail = 0.5;
  const auto truth = walk(240, true, 31);
  const Outcome plain = run(truth, 31000, {}, style, false);
  const Outcome learnt = run(truth, 31000, {}, style, true);
  EXPECT_EQ(plain.look_from, -1) << "switched off";
  ASSERT_GE(learnt.look_from, 0) << "never learnt";
  EXPECT_LE(learnt.look_from, 120) << "in use within the first half of the walk";
  EXPECT_EQ(learnt.wrong, 0) << "worst " << learnt.worst;
  EXPECT_GE(learnt.within_3px, plain.within_3px);
  EXPECT_GE(learnt.within_3px, learnt.normal * 95 / 100);
  std::printf("fixes within 3 px: plain grey %d, learnt look %d of %d (in use from frame %d)\n",
              plain.within_3px, learnt.within_3px, learnt.normal, learnt.look_from);
}

TEST_F(Scenario, TeleportAfterALoadingScreenIsFoundWithinThreeFrames) {
  auto a = walk(40, true, 11), b = walk(40, true, 12);
  ASSERT_GT(cv::norm(a.back().pos - b.front().pos), 300.0) << "the jump must be a real teleport";
  std::vector<TruthFrame> truth(a);
  for (int i = 0; i < 4; ++i) truth.push_back({a.back().pos, 0.0, FrameKind::Black});
  truth.insert(truth.end(), b.begin(), b.end());
  Outcome o = run(truth, 5000);
  EXPECT_EQ(o.wrong, 0);
  int first_fix_after = -1;
  for (std::size_t i = a.size() + 4; i < truth.size(); ++i) {
    const TrackResult& r = o.results[i];
    if (r.x && !r.inertial && std::hypot(*r.x - truth[i].pos.x, *r.y - truth[i].pos.y) <= 3.0) {
      first_fix_after = static_cast<int>(i - a.size() - 4);
      break;
    }
  }
  EXPECT_GE(first_fix_after, 0);
  EXPECT_LE(first_fix_after, 2) << "frames after the blackout before the first good fix";
  EXPECT_GE(o.within_3px, o.normal * 90 / 100);
}

// A streamed capture: blurred, noisy, JPEG-compressed, the map scale
// drifting, and a stretch over flat ground where no fix is possible.
TEST_F(Scenario, ADegradedCaptureIsFollowedAndFoundAgainAfterFlatGround) {
  sample::MinimapStyle style;
  style.blur_sigma = 1.2;
  style.noise_sigma = 6.0;
  style.jpeg_quality_min = 35;
  style.jpeg_quality_max = 55;
  auto truth = walk(150, true, 31);
  sample::degrade_walk(truth, 0.15, 20, 31);
  Outcome o = run(truth, 9000, {}, style);
  EXPECT_EQ(o.wrong, 0) << "worst " << o.worst;
  EXPECT_GE(o.within_3px, o.normal * 85 / 100);
  int first_fix_after = -1;
  for (std::size_t i = 70; i < truth.size(); ++i) {  // the flat stretch is frames 50 to 69
    const TrackResult& r = o.results[i];
    if (r.x && !r.inertial) {
      first_fix_after = static_cast<int>(i) - 70;
      break;
    }
  }
  EXPECT_GE(first_fix_after, 0);
  EXPECT_LE(first_fix_after, 5);
}

TEST_F(Scenario, APanelOverTheMinimapIsHeldThroughAndTrackingResumes) {
  auto path = walk(80, false, 21);
  for (int i = 30; i < 48; ++i) path[i].kind = FrameKind::Covered;  // the player walks on
  Outcome o = run(path, 7000);
  EXPECT_EQ(o.wrong, 0);
  // While covered: the last fix is held, never a new position.
  for (int i = 30; i < 48; ++i) {
    const TrackResult& r = o.results[i];
    EXPECT_TRUE(!r.x || r.inertial) << "frame " << i;
  }
  int first_fix_after = -1;
  for (int i = 48; i < 80; ++i) {
    if (o.results[i].x && !o.results[i].inertial) {
      first_fix_after = i - 48;
      break;
    }
  }
  EXPECT_GE(first_fix_after, 0);
  EXPECT_LE(first_fix_after, 2);
}

// Markers the game draws over the minimap (quests, chests, waypoints) lie in
// the world but on no map: corners and blobs no anchor matches, moving with
// the ground. They must neither derail the fixes nor be taken for ground.
TEST_F(Scenario, MarkersTheMapDoesNotShowAreFollowedThrough) {
  sample::MinimapStyle style;
  style.icons = sample::scatter_icons(maps_->logic_map_bgr.size(), 120.0, 5);
  Outcome o = run(walk(120, true, 41), 11000, {}, style);
  EXPECT_EQ(o.wrong, 0) << "worst " << o.worst;
  EXPECT_GE(o.within_3px, o.normal * 95 / 100) << "worst " << o.worst;
}

// A marker stays where it lies in the world: east of the player it is to the
// right on a north-up minimap and above when the player faces east, at the
// map's scale, and of one size on screen.
TEST(MinimapMarkers, LandWhereTheyLieInTheWorldAtAnyHeading) {
  const cv::Mat plain(400, 400, CV_8UC3, cv::Scalar(90, 90, 90));
  sample::MinimapStyle style;
  style.noise_sigma = 0.0;
  style.map_per_pixel = 2.0;
  style.icons = {{{230.0, 200.0}, 1}};  // a blue diamond 30 map pixels east
  struct Case {
    double heading;
    cv::Point2d expected;
  };
  for (const Case& c :
       {Case{0.0, {90.0, 75.0}}, Case{90.0, {75.0, 60.0}}, Case{180.0, {60.0, 75.0}}}) {
    const cv::Mat shown = sample::render_minimap(plain, {200.0, 200.0}, c.heading, style, 1);
    cv::Mat blue;
    cv::inRange(shown, cv::Scalar(200, 100, 0), cv::Scalar(255, 180, 80), blue);
    const cv::Moments m = cv::moments(blue, true);
    ASSERT_GT(m.m00, 10.0) << "heading " << c.heading;
    EXPECT_NEAR(m.m10 / m.m00, c.expected.x, 1.0) << "heading " << c.heading;
    EXPECT_NEAR(m.m01 / m.m00, c.expected.y, 1.0) << "heading " << c.heading;
  }
}

// A swung camera turns the minimap by no more than its pace a frame, and it
// does swing, by 45 to 180 degrees at a time.
TEST(SwungCamera, TurnsTheMinimapAtItsPaceAndNoFaster) {
  for (const double pace : {10.0, 45.0}) {
    std::vector<TruthFrame> frames(400);
    sample::swing_camera(frames, pace, 3);
    double fastest = 0.0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const double turn =
          std::abs(std::remainder(frames[i].heading - frames[i - 1].heading, 360.0));
      EXPECT_LE(turn, pace + 1e-9) << "frame " << i;
      EXPECT_LE(std::abs(frames[i].heading), 180.0);
      fastest = std::max(fastest, turn);
    }
    EXPECT_GE(fastest, std::min(pace, 45.0) * 0.5) << "pace " << pace;
  }
}

// A zoom in steps: the first scale, then runs of 60 to 140 frames at the
// zoom and back, and nothing in between.
TEST(ZoomSteps, JumpBetweenTheFirstScaleAndTheZoomInRunsOf60To140Frames) {
  std::vector<TruthFrame> frames(600);
  sample::zoom_in_steps(frames, 1.5, 8);
  std::vector<std::size_t> runs{1};
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].scale == 1.0 || frames[i].scale == 1.5) << "frame " << i;
    if (frames[i].scale == frames[i - 1].scale) {
      ++runs.back();
    } else {
      runs.push_back(1);
    }
  }
  EXPECT_EQ(frames.front().scale, 1.0);
  ASSERT_GE(runs.size(), 5u);
  for (std::size_t k = 0; k + 1 < runs.size(); ++k) {  // the last run is cut short
    EXPECT_GE(runs[k], 60u) << "run " << k;
    EXPECT_LE(runs[k], 140u) << "run " << k;
  }
}

}  // namespace
}  // namespace mmt
