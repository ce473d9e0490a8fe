// Tracking on a world of two maps that share some ground: the tracker
// follows the player through loading screens onto the other map and back,
// never fixes on the wrong map, and holds where the ground looks the same on
// both.

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/map_set.h"
#include "sample/minimap_render.h"
#include "sample/sample_maps.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {
using sample::FrameKind;
using sample::TruthFrame;

// A patch of the overworld pasted into the underground: the same pixels on
// both maps.
constexpr int kPatch = 360;
const cv::Point kPatchOnTop(700, 500), kPatchBelow(300, 250);

struct World {
  cv::Mat top_bgr, below_bgr;
  std::unique_ptr<test::MapFixture> top, below;
  MapSet set;
};

cv::Mat bgr_of(const cv::Mat& bgra) {
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

World* make_world() {
  auto* w = new World;
  const cv::Mat src = cv::imread(sample::bundled_map_path().string(), cv::IMREAD_UNCHANGED);
  const cv::Mat top = sample::make_logic_map(src, cv::Size(1536, 1152));
  const cv::Mat below = sample::make_underground_map(top, cv::Size(1152, 864), 0, 3);
  w->top_bgr = bgr_of(top);
  w->below_bgr = bgr_of(below);
  w->top_bgr(cv::Rect(kPatchOnTop, cv::Size(kPatch, kPatch)))
      .copyTo(w->below_bgr(cv::Rect(kPatchBelow, cv::Size(kPatch, kPatch))));
  // Whole images as map area: the walks below stay clear of the borders.
  w->top = std::make_unique<test::MapFixture>(w->top_bgr);
  w->below = std::make_unique<test::MapFixture>(w->below_bgr);
  std::vector<MapData> maps(2);
  maps[0] = {w->top->maps, w->top->anchors};
  maps[0].maps.id = "overworld";
  maps[1] = {w->below->maps, w->below->anchors};
  maps[1].maps.id = "underground";
  w->set = map_set_of(std::move(maps));
  return w;
}

struct Frame {
  TruthFrame truth;
  int map;
};

class MapSwitch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = make_world(); }
  static void TearDownTestSuite() { delete world_; }

  // A tracker over the world, fed from `frames`.
  static std::unique_ptr<Tracker> tracker_over(const Settings& settings,
                                               std::shared_ptr<std::deque<cv::Mat>> frames,
                                               std::ostream& log) {
    return std::make_unique<Tracker>(
        settings, world_->set, MinimapRegion{0, 0, 150, 150},
        [frames] { return std::make_unique<test::ScriptedCapture>(frames); }, log);
  }

  std::vector<TrackResult> run(const std::vector<Frame>& frames_in) {
    auto frames = std::make_shared<std::deque<cv::Mat>>();
    std::ostringstream log;
    const auto tracker = tracker_over(world_->top->settings, frames, log);
    std::vector<TrackResult> out;
    unsigned seed = 1;
    for (const Frame& f : frames_in) {
      const cv::Mat& map = f.map == 0 ? world_->top_bgr : world_->below_bgr;
      frames->push_back(sample::render_frame(map, f.truth, sample::MinimapStyle{}, seed++));
      const TrackResult r = tracker->_run_tracking_core();
      tracker->store_result(r);
      out.push_back(r);
    }
    return out;
  }

  static std::vector<Frame> leg(int map, int n, unsigned seed) {
    const cv::Mat& img = map == 0 ? world_->top_bgr : world_->below_bgr;
    cv::Mat mask(img.size(), CV_8U, cv::Scalar(0));
    // Away from the shared patch, which the ambiguity test covers.
    mask(cv::Rect(100, 100, img.cols - 200, img.rows - 200)).setTo(255);
    const cv::Point patch = map == 0 ? kPatchOnTop : kPatchBelow;
    mask(cv::Rect(patch - cv::Point(150, 150), cv::Size(kPatch + 300, kPatch + 300)) &
         cv::Rect(0, 0, img.cols, img.rows))
        .setTo(0);
    std::vector<Frame> out;
    for (const TruthFrame& t : sample::walk(mask, n, 6.0, 120.0, true, seed))
      out.push_back({t, map});
    return out;
  }
  static void loading_screen(std::vector<Frame>& frames) {
    for (int i = 0; i < 6; ++i)
      frames.push_back({{frames.back().truth.pos, 0.0, FrameKind::Black}, frames.back().map});
  }

  static World* world_;
};

World* MapSwitch::world_ = nullptr;

TEST_F(MapSwitch, FollowsThePlayerOntoTheOtherMapAndBack) {
  std::vector<Frame> frames = leg(0, 30, 1);
  loading_screen(frames);
  const std::size_t below_from = frames.size();
  for (const Frame& f : leg(1, 30, 2)) frames.push_back(f);
  loading_screen(frames);
  const std::size_t back_from = frames.size();
  for (const Frame& f : leg(0, 20, 3)) frames.push_back(f);

  const auto results = run(frames);
  int visible = 0, close = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const TrackResult& r = results[i];
    if (f.truth.kind != FrameKind::Normal) continue;
    ++visible;
    if (!r.x || r.inertial) continue;
    const std::string want = f.map == 0 ? "overworld" : "underground";
    ASSERT_EQ(r.map, want) << "a fix on the wrong map at frame " << i;
    const double e = std::hypot(*r.x - f.truth.pos.x, *r.y - f.truth.pos.y);
    EXPECT_LE(e, 40.0) << "frame " << i;
    close += e <= 5.0;
  }
  EXPECT_GE(close, visible * 95 / 100);
  // The first fix after each loading screen, on the new map, within 3 frames.
  for (const std::size_t from : {below_from, back_from}) {
    std::size_t first = from;
    while (first < frames.size() && (!results[first].x || results[first].inertial)) ++first;
    EXPECT_LE(first - from, 2u) << "frames after the loading screen before the first fix";
  }
  // Held positions during a loading screen stay on the map they were on.
  EXPECT_EQ(results[below_from - 1].map, "overworld");
}

// The whole-map template search looks at the map the player was on: a hit
// it finds is on that map, not on the first of the set.
TEST_F(MapSwitch, AWholeMapTemplateHitIsOnTheMapItWasSearchedOn) {
  Settings settings = world_->top->settings;
  settings.set("SIFT_MINIMAP_MIN_KP", std::int64_t{100000});  // the template search alone
  settings.set("SIFT_UI_OCCLUDE_RESUME_MIN_KP", std::int64_t{0});
  settings.set("SIFT_TEMPLATE_GLOBAL_SCALE", 0.5);  // the maps here are small
  auto frames = std::make_shared<std::deque<cv::Mat>>();
  std::ostringstream log;
  const auto tracker = tracker_over(settings, frames, log);
  TrackResult below{400, 400, 0, false};
  below.map = "underground";
  tracker->store_result(below);
  // A loading screen, then the underground away from the shared ground.
  for (int i = 0; i < 3; ++i) frames->push_back(cv::Mat::zeros(150, 150, CV_8UC3));
  for (int i = 0; i < 6; ++i) {
    const cv::Point at(800 + 4 * i, 650);
    frames->push_back(
        world_->below_bgr(cv::Rect(at - cv::Point(75, 75), cv::Size(150, 150))).clone());
  }
  int fixes = 0;
  for (int i = 0; i < 9; ++i) {
    const TrackResult r = tracker->_run_tracking_core();
    tracker->store_result(r);
    if (!r.x || r.inertial) continue;
    ++fixes;
    EXPECT_EQ(r.map, "underground") << "frame " << i << ": " << r;
    EXPECT_LE(std::hypot(*r.x - (800 + 4 * (i - 3)), *r.y - 650), 3.0) << "frame " << i;
  }
  EXPECT_GT(fixes, 0);
}

TEST_F(MapSwitch, GroundThatLooksTheSameOnBothMapsIsHeldNotGuessed) {
  // On the overworld, then a loading screen, then the minimap shows only
  // the ground both maps share: either map could be right.
  std::vector<Frame> frames = leg(0, 10, 4);
  loading_screen(frames);
  const std::size_t shared_from = frames.size();
  const cv::Point2d centre = cv::Point2d(kPatchBelow) + cv::Point2d(kPatch / 2.0, kPatch / 2.0);
  for (int i = 0; i < 8; ++i) frames.push_back({{centre + cv::Point2d(i, 0), 0.0}, 1});

  const auto results = run(frames);
  ASSERT_TRUE(results[shared_from - 1].x);
  for (std::size_t i = shared_from; i < frames.size(); ++i) {
    const TrackResult& r = results[i];
    EXPECT_TRUE(!r.x || r.inertial) << "frame " << i << " guessed " << r.map << " " << r;
    EXPECT_NE(r.state, TrackState::tracking);
  }
  // Nothing flapped: whatever was held stays on the overworld.
  EXPECT_EQ(results.back().map, "overworld");
}

// A start on ground both maps show, walking off it onto ground only the
// overworld shows. While the two copies draw nearly the same support, the
// counts part a little now one way, now the other: no frame of it is
// evidence of which map holds, and none may be taken for a fix there.
// Beyond the copy the overworld is found.
TEST_F(MapSwitch, AStartOnGroundBothMapsShowIsHeldUntilOneMapClearlyWins) {
  const auto walk_off_the_copy = [&](const Settings& settings, int& wrong, int& found_at) {
    std::vector<Frame> frames;
    const cv::Point2d centre = cv::Point2d(kPatchOnTop) + cv::Point2d(kPatch / 2.0, kPatch / 2.0);
    for (int i = 0; i < 45; ++i)
      frames.push_back({{centre + cv::Point2d(6.0 * i, 2.0 * i), 20.0}, 0});
    auto queue = std::make_shared<std::deque<cv::Mat>>();
    std::ostringstream log;
    const auto tracker = tracker_over(settings, queue, log);
    wrong = 0;
    found_at = -1;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      queue->push_back(sample::render_frame(world_->top_bgr, frames[i].truth, {}, 100u + i));
      const TrackResult r = tracker->_run_tracking_core();
      tracker->store_result(r);
      if (!r.x || r.inertial) continue;
      const bool right = r.map == "overworld" && std::hypot(*r.x - frames[i].truth.pos.x,
                                                            *r.y - frames[i].truth.pos.y) <= 5.0;
      wrong += !right;
      if (right && found_at < 0) found_at = static_cast<int>(i);
    }
  };
  int wrong = 0, found_at = -1;
  walk_off_the_copy(world_->top->settings, wrong, found_at);
  Settings no_doubt = world_->top->settings;
  no_doubt.set("SIFT_RELOC_AMBIGUITY_RELEASE", 0.0);
  int wrong_without = 0, found_without = -1;
  walk_off_the_copy(no_doubt, wrong_without, found_without);
  std::printf("off the copy: first fix at frame %d, %d wrong; without the doubt %d, %d wrong\n",
              found_at, wrong, found_without, wrong_without);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(found_at, 0);
}

}  // namespace
}  // namespace mmt
