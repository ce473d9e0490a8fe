#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/tracking/anchor_matching.h"
#include "core/tracking/frame_driver.h"
#include "sample/minimap_render.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {

namespace {

// A result as these tests check it: the position part and the state (the
// confidence and the count are checked on their own).
struct Shown {
  std::optional<int> x, y;
  int lost_frames;
  bool inertial;
  TrackState state;
  operator TrackResult() const { return {x, y, lost_frames, inertial, std::nullopt, state}; }
};
bool operator==(const TrackResult& r, const Shown& s) {
  return r.x == s.x && r.y == s.y && r.lost_frames == s.lost_frames && r.inertial == s.inertial &&
         r.state == s.state;
}
void PrintTo(const Shown& s, std::ostream* os) { *os << TrackResult(s); }

Shown held(int x, int y, int lf, TrackState state = TrackState::held) {
  return {x, y, lf, true, state};
}
Shown none(int lf, TrackState state = TrackState::lost) {
  return {std::nullopt, std::nullopt, lf, false, state};
}
Shown same_as(const TrackResult& r) { return {r.x, r.y, r.lost_frames, r.inertial, r.state}; }

// The frame step's state machine on a textured map, with scripted frames:
// crops of the map (a fix), noise (keypoints but no fix), flat grey (no
// keypoints: looks like a UI panel) and black frames.
class FrameStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new test::MapFixture(test::textured_bgr({800, 600}, 31)); }
  static void TearDownTestSuite() { delete fx_; }

  FrameStep() : settings_backup_(fx_->settings) {
    // The counts these tests step through.
    Settings& s = fx_->settings;
    s.set("SIFT_TEMPLATE_FALLBACK", false);
    s.set("MAX_LOST_FRAMES", std::int64_t{50});
    s.set("SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", std::int64_t{45});
    s.set("SIFT_FORCE_FULLMAP_LOST_FRAMES", std::int64_t{10});
    s.set("SIFT_TELEPORT_BLACKOUT_MIN_FRAMES", std::int64_t{2});
    s.set("SIFT_UI_OCCLUDE_MAX_KP", std::int64_t{4});
    s.set("SIFT_UI_OCCLUDE_MIN_FRAMES", std::int64_t{8});
    s.set("SIFT_UI_OCCLUDE_RESUME_MIN_KP", std::int64_t{10});
    s.set("SIFT_MINIMAP_MIN_KP", std::int64_t{8});
    tracker_ = test::make_tracker(*fx_, frames_, log_);
  }
  ~FrameStep() override { fx_->settings = settings_backup_; }

  static cv::Mat crop(int x, int y) {
    return fx_->maps.logic_map_bgr(cv::Rect(x - 75, y - 75, 150, 150)).clone();
  }
  static cv::Mat noise(int seed) {
    cv::Mat m(150, 150, CV_8UC3);
    cv::RNG(static_cast<std::uint64_t>(seed)).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
  }
  static cv::Mat flat() { return cv::Mat(150, 150, CV_8UC3, cv::Scalar(128, 128, 128)); }
  static cv::Mat black() { return cv::Mat::zeros(150, 150, CV_8UC3); }

  // Runs one frame step on `frame` and hands the result back, as the app does.
  TrackResult step(const cv::Mat& frame) {
    frames_->push_back(frame);
    TrackResult r = tracker_->_run_tracking_core();
    tracker_->store_result(r);
    return r;
  }
  void lock_at(int x, int y, int lf = 0) { tracker_->store_result({x, y, lf, false}); }
  // A fresh tracker that matches every frame and finds every pose weak: a
  // far one waits for the next frame, one far from the way a held lock's
  // player went is a look-alike.
  void match_with_weak_poses() {
    fx_->settings.set("SIFT_RELOC_STRONG_INLIERS", std::int64_t{100000});
    fx_->settings.set("SIFT_PROBE", false);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
  }

  static test::MapFixture* fx_;
  Settings settings_backup_;
  std::shared_ptr<std::deque<cv::Mat>> frames_ = std::make_shared<std::deque<cv::Mat>>();
  std::ostringstream log_;
  std::unique_ptr<Tracker> tracker_;
};

test::MapFixture* FrameStep::fx_ = nullptr;

TEST_F(FrameStep, AMapCropIsFixedWhereItWasCut) {
  fx_->settings.set("SIFT_LOCAL_SEARCH_RADIUS", 150.0);  // a window smaller than this map
  fx_->settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{50});
  fx_->settings.set("SIFT_PROBE", false);  // the second frame is matched in the window
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  TrackResult r = step(crop(400, 300));
  ASSERT_TRUE(r.x) << r;
  EXPECT_LE(std::abs(*r.x - 400), 1);
  EXPECT_LE(std::abs(*r.y - 300), 1);
  EXPECT_EQ(r.lost_frames, 0);
  EXPECT_FALSE(r.inertial);
  ASSERT_TRUE(TrackerTestAccess::heading(*tracker_));
  EXPECT_NEAR(*TrackerTestAccess::heading(*tracker_), 0.0, 1.0);
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_));  // no lock yet
  r = step(crop(410, 296));
  EXPECT_FALSE(TrackerTestAccess::force_fullmap(*tracker_));
  EXPECT_LT(TrackerTestAccess::train_size(*tracker_), fx_->anchors.des_big.rows);
  ASSERT_TRUE(r.x) << r;
  EXPECT_LE(std::abs(*r.x - 410), 1);
}

// After fixes with a known motion a frame first searches the anchors under
// the minimap where the motion puts it; a player who moved elsewhere within
// the motion limit is found in the usual window on the same frame.
TEST_F(FrameStep, AFrameAfterAFixSearchesUnderThePredictedMinimapFirst) {
  fx_->settings.set("SIFT_LOCAL_SEARCH_RADIUS", 300.0);
  fx_->settings.set("SIFT_LOCAL_MIN_ANCHORS", std::int64_t{50});
  fx_->settings.set("SIFT_LOCAL_MAX_JUMP", 300.0);
  fx_->settings.set("SIFT_LOCAL_WEAK_JUMP_SHARE", 1.0);
  fx_->settings.set("SIFT_PROBE", false);  // every frame matches anchors
  struct Case {
    const char* name;
    double margin;  // captured px; 0: off
    int last_x;     // the walk went 250, 256, 262
    bool tight;     // the last frame's fix came from the predicted footprint
  };
  for (const Case& c : {Case{"walking on", 48.0, 268, true}, Case{"off", 0.0, 268, false},
                        Case{"moved elsewhere", 48.0, 512, false}}) {
    SCOPED_TRACE(c.name);
    fx_->settings.set("SIFT_LOCAL_TIGHT_MARGIN", c.margin);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    for (const int x : {250, 256, 262}) ASSERT_TRUE(step(crop(x, 300)).x) << x;
    const Lock before = tracker_->lock();
    const TrackResult r = step(crop(c.last_x, 300));
    ASSERT_TRUE(r.x && !r.inertial) << r;
    EXPECT_LE(std::abs(*r.x - c.last_x), 1);
    const int usual = TrackerTestAccess::select_train(*tracker_, before).size(0);
    if (c.tight) {
      EXPECT_LT(TrackerTestAccess::train_size(*tracker_), usual / 2);
    } else {
      EXPECT_EQ(TrackerTestAccess::train_size(*tracker_), usual);
    }
  }
}

TEST_F(FrameStep, EachResultSaysItsStateHowSureItIsAndItsNumber) {
  const TrackResult fix = step(crop(400, 300));
  ASSERT_EQ(fix.state, TrackState::tracking) << fix;
  EXPECT_GT(fix.confidence, 0.5);
  EXPECT_LE(fix.confidence, 1.0);
  EXPECT_EQ(fix.seq, 1);
  EXPECT_EQ(fix.map, "main");
  double before = fix.confidence;
  for (int k = 1; k <= 3; ++k) {
    const TrackResult r = step(noise(k));
    EXPECT_EQ(r, held(400, 300, k)) << k;
    EXPECT_GT(r.confidence, 0.0) << k;
    EXPECT_LT(r.confidence, before) << "a held position fades, frame " << k;
    EXPECT_EQ(r.seq, 1 + k);
    before = r.confidence;
  }
  EXPECT_EQ(step(black()), held(400, 300, 3));  // a loading screen holds
  EXPECT_EQ(step(black()), held(400, 300, 3));
  EXPECT_EQ(step(noise(9)), held(400, 300, 4, TrackState::relocating));

  tracker_ = test::make_tracker(*fx_, frames_, log_);
  const TrackResult lost = step(noise(1));
  EXPECT_EQ(lost, none(0));
  EXPECT_EQ(lost.confidence, 0.0);
  EXPECT_EQ(lost.seq, 1) << "each tracker counts its own results";
}

TEST_F(FrameStep, LockIsHeldThenClearedAfter45LostFrames) {
  lock_at(400, 300);
  for (int k = 1; k <= 45; ++k) ASSERT_EQ(step(noise(k)), held(400, 300, k)) << k;
  EXPECT_EQ(step(noise(99)), none(0));
}

TEST_F(FrameStep, WithoutClearingTheLockExpiresAfterMaxLostFrames) {
  fx_->settings.set("SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", std::int64_t{0});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  lock_at(400, 300);
  for (int k = 1; k <= 50; ++k) ASSERT_EQ(step(noise(k)), held(400, 300, k)) << k;
  EXPECT_EQ(step(noise(51)), none(51));
  EXPECT_EQ(step(noise(52)), none(51));
}

TEST_F(FrameStep, ClearingHappensBeforeABlackout) {
  lock_at(400, 300, 45);
  EXPECT_EQ(step(black()), none(0));
}

TEST_F(FrameStep, OneBlackFrameHoldsAndDoesNotRelocate) {
  lock_at(400, 300, 3);
  EXPECT_EQ(step(black()), held(400, 300, 3));
  step(noise(1));
  EXPECT_FALSE(TrackerTestAccess::force_fullmap(*tracker_));
}

TEST_F(FrameStep, TwoBlackFramesClearTheHeadingAndRelocateOnTheWholeMapUntilAFix) {
  lock_at(400, 300, 0);
  TrackerTestAccess::heading(*tracker_) = 30.0;
  EXPECT_EQ(step(black()), held(400, 300, 0));
  EXPECT_TRUE(TrackerTestAccess::heading(*tracker_));
  EXPECT_EQ(step(black()), held(400, 300, 0));
  EXPECT_FALSE(TrackerTestAccess::heading(*tracker_));
  EXPECT_TRUE(TrackerTestAccess::relocation_pending(*tracker_));

  // Frames that give no fix (a dim fade-in) keep searching the whole map
  // rather than the anchors around the old place.
  for (int k = 2; k <= 4; ++k) {
    step(noise(k));
    EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_)) << k;
    EXPECT_EQ(TrackerTestAccess::train_size(*tracker_), fx_->anchors.des_big.rows);
  }
  const TrackResult r = step(crop(150, 120));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_));
  step(noise(5));
  EXPECT_FALSE(TrackerTestAccess::force_fullmap(*tracker_)) << "the fix ends the relocation";
}

TEST_F(FrameStep, RelocationCanBeLimitedToTheFirstFrameAfterTheBlackout) {
  fx_->settings.set("SIFT_RELOC_UNTIL_FIX", false);
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  lock_at(400, 300, 0);
  step(black());
  step(black());
  step(noise(2));
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_));
  EXPECT_FALSE(TrackerTestAccess::relocation_pending(*tracker_));
  step(noise(3));
  EXPECT_FALSE(TrackerTestAccess::force_fullmap(*tracker_));
}

// Every far hit counts as barely passing here, so each must be confirmed.
TEST_F(FrameStep, AFarHitIsShownOnlyOnceTheNextFrameAgrees) {
  fx_->settings.set("SIFT_RELOC_STRONG_INLIERS", std::int64_t{100000});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  EXPECT_EQ(step(crop(200, 200)), none(0, TrackState::ambiguous)) << "a pending hit is never shown";
  const TrackResult r = step(crop(206, 203));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 206, *r.y - 203), 1.5);
}

// The player's "I am here": a weak far hit near it is taken at once, one
// elsewhere still waits; the hint alone places nothing.
TEST_F(FrameStep, AHandGivenPositionConfirmsAFarHitNearItAndNothingElse) {
  fx_->settings.set("SIFT_RELOC_STRONG_INLIERS", std::int64_t{100000});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  lock_at(600, 420);
  tracker_->hint_position(220, 190);  // about 15 map px off the truth
  const TrackResult r = step(crop(206, 203));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 206, *r.y - 203), 1.5);

  tracker_->hint_position(600, 100);  // nowhere near the truth
  EXPECT_EQ(step(crop(400, 300)), held(*r.x, *r.y, 1, TrackState::ambiguous));
  tracker_->hint_position(600, 100);
  frames_->push_back(black());
  EXPECT_EQ(tracker_->_run_tracking_core().x, r.x) << "a hint on a black frame places nothing";
}

TEST_F(FrameStep, ANewRegionDropsThePictureLearntAndRelocates) {
  lock_at(400, 300);
  step(crop(400, 300));
  step(crop(400, 300));
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 1);
  const MinimapRegion moved{10, 20, 150, 150};
  tracker_->change_region(moved);
  EXPECT_EQ(tracker_->region(), moved);
  const TrackResult r = step(crop(402, 300));
  ASSERT_TRUE(r.x) << r;
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_)) << "the first frame relocates";
  step(crop(402, 300));
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 2) << "and learns the new picture again";
}

TEST_F(FrameStep, AFarHitContradictedByTheNextFrameIsDropped) {
  fx_->settings.set("SIFT_RELOC_STRONG_INLIERS", std::int64_t{100000});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  EXPECT_EQ(step(crop(200, 200)), none(0, TrackState::ambiguous));
  EXPECT_EQ(step(crop(600, 420)), none(0, TrackState::ambiguous))
      << "elsewhere: a new pending hit, not a fix";
  const TrackResult r = step(crop(604, 417));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 604, *r.y - 417), 1.5);
}

TEST_F(FrameStep, FarHitsCanBeTakenWithoutConfirmation) {
  fx_->settings.set("SIFT_RELOC_STRONG_INLIERS", std::int64_t{100000});
  fx_->settings.set("SIFT_RELOC_CONFIRM_FAR_HITS", false);
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  const TrackResult r = step(crop(200, 200));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 200, *r.y - 200), 1.5);
}

// Capture noise of a few grey levels, as a real capture or a video has.
cv::Mat with_noise(const cv::Mat& img, int seed) {
  cv::Mat noise(img.size(), CV_16SC3), out;
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(noise, cv::RNG::NORMAL, 0, 2.5);
  img.convertTo(out, CV_16SC3);
  out += noise;
  out.convertTo(out, CV_8UC3);
  return out;
}

TEST_F(FrameStep, AnUnchangedMinimapGivesTheLastFixAgainWithoutMatching) {
  const TrackResult first = step(with_noise(crop(300, 250), 1));
  ASSERT_TRUE(first.x && !first.inertial) << first;
  for (int k = 2; k <= 4; ++k) {
    const TrackResult again = step(with_noise(crop(300, 250), k));
    EXPECT_EQ(again, same_as(first)) << k;
    EXPECT_EQ(again.confidence, first.confidence) << k;
  }
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 3);

  // A one-pixel move is a real change: matched again, and found there.
  const TrackResult moved = step(with_noise(crop(301, 250), 5));
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 3);
  ASSERT_TRUE(moved.x && !moved.inertial) << moved;
  EXPECT_EQ(*moved.x - *first.x, 1);
  // So is a small detail that changes (an icon, a marker).
  cv::Mat marked = with_noise(crop(301, 250), 6);
  cv::circle(marked, {110, 60}, 5, cv::Scalar(20, 240, 250), cv::FILLED);
  step(marked);
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 3);
}

TEST_F(FrameStep, AnUnchangedMinimapIsMatchedAgainWhenSwitchedOff) {
  fx_->settings.set("SIFT_STILL_MAX_DIFF", 0.0);
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  step(crop(300, 250));
  step(crop(300, 250));
  EXPECT_EQ(TrackerTestAccess::still_frames(*tracker_), 0);
}

// The game's minimap at map point (x, y), turned by `deg` clockwise from map up.
cv::Mat turned_minimap(const cv::Mat& map, double x, double y, double deg, int seed) {
  return sample::render_minimap(map, {x, y}, deg, sample::MinimapStyle{},
                                static_cast<unsigned>(seed));
}

// The frames placed without SIFT on a turning walk of `frames` frames that
// every result follows within 1.5 px, and the longest run of them.
struct ProbedWalk {
  std::int64_t probed = 0;
  int longest_run = 0;
};

ProbedWalk walk_turning(Tracker& tracker, std::deque<cv::Mat>& frames, const cv::Mat& map,
                        int count) {
  ProbedWalk walk;
  int run = 0;
  for (int k = 0; k < count; ++k) {
    const double x = 300 + 6.4 * k, y = 250 + 3.3 * k, heading = 2.0 * k;
    frames.push_back(turned_minimap(map, x, y, heading, k));
    const TrackResult r = tracker._run_tracking_core();
    tracker.store_result(r);
    EXPECT_TRUE(r.x && !r.inertial) << k << ": " << r;
    if (r.x) {
      EXPECT_LE(std::hypot(*r.x - x, *r.y - y), 1.5) << k;
    }
    const std::int64_t now = tracker.sift_free_frames().probed;
    run = now > walk.probed ? run + 1 : 0;
    walk.longest_run = std::max(walk.longest_run, run);
    walk.probed = now;
  }
  return walk;
}

TEST_F(FrameStep, AWalkIsPlacedWithoutSiftBetweenFullStepsOnlyWhenSwitchedOn) {
  fx_->settings.set("SIFT_PROBE_MAX_RUN", 4);
  fx_->settings.set("SIFT_PROBE_SURE_RUN", std::int64_t{0});
  for (const bool probe : {true, false}) {
    fx_->settings.set("SIFT_PROBE", probe);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    const ProbedWalk walk = walk_turning(*tracker_, *frames_, fx_->maps.logic_map_bgr, 12);
    if (probe) {
      EXPECT_GE(walk.probed, 6);
      EXPECT_LE(walk.longest_run, 4);  // SIFT_PROBE_MAX_RUN
    } else {
      EXPECT_EQ(walk.probed, 0);
    }
  }
}

// Strong placements let a run go on past SIFT_PROBE_MAX_RUN up to
// SIFT_PROBE_SURE_RUN; a bar no placement reaches keeps it at the usual length.
TEST_F(FrameStep, ARunOfStrongPlacementsGoesOnToTheSureRun) {
  fx_->settings.set("SIFT_PROBE_MAX_RUN", 3);
  fx_->settings.set("SIFT_PROBE_SURE_RUN", std::int64_t{8});
  for (const double sure_score : {0.0, 1.0}) {
    SCOPED_TRACE(sure_score);
    fx_->settings.set("SIFT_PROBE_SURE_SCORE", sure_score);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    const ProbedWalk walk = walk_turning(*tracker_, *frames_, fx_->maps.logic_map_bgr, 14);
    if (sure_score == 0.0) {
      EXPECT_GT(walk.longest_run, 3);
      EXPECT_LE(walk.longest_run, 8);
    } else {
      EXPECT_LE(walk.longest_run, 3);
    }
  }
}

// Walks the probe must follow too: a steady turn faster than its widest
// headings around the last one, a zoom, and a panel over part of the
// minimap (left out once the map was seen moving under it).
TEST_F(FrameStep, TurningZoomingAndCoveredWalksArePlacedWithoutSift) {
  struct Case {
    const char* name;
    double turn, zoom, panel;  // degrees and scale ratio per frame, covered share
  };
  for (const Case& c : {Case{"steady turn", 12.0, 1.0, 0.0}, Case{"zoom", 1.0, 1.025, 0.0},
                        Case{"panel", 1.0, 1.0, 0.4}}) {
    SCOPED_TRACE(c.name);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    sample::MinimapStyle style;
    style.panel_share = c.panel;
    for (int k = 0; k < 20; ++k) {
      const double x = 300 + 6.4 * k, y = 250 + 3.3 * k;
      style.map_per_pixel = std::pow(c.zoom, std::min(k, 12));
      const TrackResult r =
          step(sample::render_minimap(fx_->maps.logic_map_bgr, {x, y}, c.turn * k, style, 50u + k));
      ASSERT_TRUE(r.x && !r.inertial) << k << ": " << r;
      EXPECT_LE(std::hypot(*r.x - x, *r.y - y), 1.5) << k;
    }
    EXPECT_GE(tracker_->sift_free_frames().probed, 10);
  }
}

// A live capture: frames with the time each was taken.
class TimedCapture : public MinimapCapture {
 public:
  explicit TimedCapture(std::shared_ptr<std::deque<std::pair<cv::Mat, double>>> frames)
      : frames_(std::move(frames)) {}
  cv::Mat grab(const MinimapRegion&) override {
    if (frames_->empty()) throw CaptureError("timed capture: no frame queued");
    auto [frame, taken] = frames_->front();
    frames_->pop_front();
    taken_ = taken;
    return frame;
  }
  std::optional<double> taken_at() const override { return taken_; }

 private:
  std::shared_ptr<std::deque<std::pair<cv::Mat, double>>> frames_;
  std::optional<double> taken_;
};

// Live, a step after a full step comes later than one after a probed step,
// so the game has moved on further: steps of one and three game frames in
// turn. Predicted per step, every probe misses by two frames' motion (13
// px, past its 12 px radius); predicted over the time that passed, they hold.
TEST_F(FrameStep, ALiveCaptureIsPredictedOverTheTimeBetweenFrames) {
  for (const bool clock : {true, false}) {
    SCOPED_TRACE(clock ? "over time" : "per step");
    fx_->settings.set("SIFT_PROBE_CLOCK", clock);
    auto frames = std::make_shared<std::deque<std::pair<cv::Mat, double>>>();
    tracker_ = std::make_unique<Tracker>(
        fx_->settings, fx_->maps, fx_->anchors, MinimapRegion{0, 0, 150, 150},
        [frames] { return std::make_unique<TimedCapture>(frames); }, log_);
    double game_frame = 0.0;
    for (int k = 0; k < 20; ++k) {
      game_frame += k % 2 ? 3.0 : 1.0;
      const double x = 260 + 6.5 * game_frame * 0.8, y = 200 + 6.5 * game_frame * 0.6;
      frames->emplace_back(turned_minimap(fx_->maps.logic_map_bgr, x, y, 2.0 * game_frame, k),
                           100.0 + 0.04 * game_frame);
      const TrackResult r = tracker_->_run_tracking_core();
      tracker_->store_result(r);
      ASSERT_TRUE(r.x && !r.inertial) << k << ": " << r;
      EXPECT_LE(std::hypot(*r.x - x, *r.y - y), 1.5) << k;
    }
    if (clock) {
      EXPECT_GE(tracker_->sift_free_frames().probed, 14);
    } else {
      EXPECT_LE(tracker_->sift_free_frames().probed, 4);
    }
  }
}

// A frame nothing placed keeps the motion over SIFT_PROBE_BRIDGE frames, so
// that the probe's wider look may place the next one from it; a frame past
// them, or a placed one, starts afresh.
TEST_F(FrameStep, TheMotionIsKeptOverAFewFramesWithoutAFix) {
  for (const std::int64_t bridge : {0, 1, 3}) {
    SCOPED_TRACE(bridge);
    fx_->settings.set("SIFT_PROBE_BRIDGE", bridge);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    walk_turning(*tracker_, *frames_, fx_->maps.logic_map_bgr, 3);
    ASSERT_TRUE(TrackerTestAccess::has_motion(*tracker_));
    for (std::int64_t lost = 1; lost <= 4; ++lost) {
      ASSERT_EQ(step(noise(static_cast<int>(lost))).lost_frames, lost);
      EXPECT_EQ(TrackerTestAccess::has_motion(*tracker_), lost <= bridge) << lost;
    }
  }
}

// A first fix says nothing of the way the player goes: the next frame is
// looked for as far as the probe's wider look reaches, and a fast player
// (20 px a frame, past the usual 12 px radius) is placed from it.
TEST_F(FrameStep, AfterAFirstFixTheProbeSearchesAsFarAsItsWiderLook) {
  ASSERT_TRUE(step(turned_minimap(fx_->maps.logic_map_bgr, 300, 260, 0.0, 1)).x);
  const TrackResult r = step(turned_minimap(fx_->maps.logic_map_bgr, 316, 248, 0.0, 2));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 316, *r.y - 248), 1.5);
  EXPECT_EQ(tracker_->sift_free_frames().probed, 1);
}

TEST_F(FrameStep, AMinimapTurningFasterThanTheProbeSearchesIsPlacedByTheFullStep) {
  for (int k = 0; k < 10; ++k) {
    const double x = 320 + 5.0 * k, y = 260 - 4.0 * k;
    const TrackResult r = step(turned_minimap(fx_->maps.logic_map_bgr, x, y, 25.0 * k, k));
    ASSERT_TRUE(r.x && !r.inertial) << k << ": " << r;
    EXPECT_LE(std::hypot(*r.x - x, *r.y - y), 1.5) << k;
  }
  EXPECT_EQ(tracker_->sift_free_frames().probed, 0);
}

TEST_F(FrameStep, TeleportIsFoundOnTheFirstFrameAfterTheBlackout) {
  ASSERT_TRUE(step(crop(200, 200)).x);
  step(black());
  step(black());
  TrackResult r = step(crop(620, 450));  // far beyond the motion limit
  ASSERT_TRUE(r.x) << r;
  EXPECT_LE(std::abs(*r.x - 620), 1);
  EXPECT_LE(std::abs(*r.y - 450), 1);
}

// The way from the old place to the one found after a loading screen is a
// jump, not the player's motion: nothing the frames after it predict from
// (where a weak pose must lie, what the probe registers) carries it on.
TEST_F(FrameStep, TheJumpAcrossALoadingScreenIsNotTakenForMotion) {
  lock_at(200, 200);
  ASSERT_TRUE(step(crop(206, 203)).x);
  ASSERT_TRUE(TrackerTestAccess::drift(*tracker_));
  step(black());
  step(black());
  const TrackResult r = step(crop(600, 420));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_FALSE(TrackerTestAccess::drift(*tracker_)) << *TrackerTestAccess::drift(*tracker_);
  ASSERT_TRUE(step(crop(606, 423)).x);
  EXPECT_TRUE(TrackerTestAccess::drift(*tracker_)) << "the motion is learnt again from there";
}

// A weak pose far from where a player who walked on should be is a
// look-alike behind them, unless its heading says they turned round and
// walked back past the lock (the minimap turning with the player, who walks
// east facing east).
TEST_F(FrameStep, APlayerWhoTurnedRoundIsFoundBehindTheLock) {
  const cv::Mat& map = fx_->maps.logic_map_bgr;
  struct Case {
    const char* name;
    double heading;
    bool fixed;
  };
  for (const Case& c : {Case{"turned round", -90.0, true}, Case{"turned aside", 180.0, false},
                        Case{"facing on", 90.0, false}}) {
    SCOPED_TRACE(c.name);
    match_with_weak_poses();
    step(turned_minimap(map, 288, 300, 90.0, 1));  // a far hit, confirmed by the next
    for (const int x : {300, 312, 324, 336})
      ASSERT_TRUE(step(turned_minimap(map, x, 300, 90.0, x)).x);
    for (int k = 1; k <= 6; ++k) ASSERT_FALSE(step(noise(k)).state == TrackState::tracking);
    // Turned at the lock, the player is 7 frames back; walked on, 7 further on.
    const TrackResult r = step(turned_minimap(map, 252, 300, c.heading, 9));
    EXPECT_EQ(r.x && !r.inertial, c.fixed) << r;
    if (c.fixed && r.x) {
      EXPECT_LE(std::hypot(*r.x - 252, *r.y - 300), 1.5);
    }
  }
}

// Until two fixes have shown the way the player goes, a weak pose is not
// measured from a way the tracker does not know: a player crossing 55 px a
// frame (a fast mount, a slow capture) is followed from the first fix.
TEST_F(FrameStep, AFastPlayerIsFollowedFromTheFirstFix) {
  match_with_weak_poses();
  step(crop(210, 300));  // a far hit, confirmed by the next
  for (const int x : {265, 320, 375, 430}) {
    const TrackResult r = step(crop(x, 300));
    ASSERT_TRUE(r.x && !r.inertial) << x << ": " << r;
    EXPECT_LE(std::hypot(*r.x - x, *r.y - 300), 1.5);
  }
}

// A minimap that keeps north up shows no turn: once it has been seen to,
// a fast player who turns aside is found where they went, not refused as a
// look-alike off the way they had.
TEST_F(FrameStep, OnANorthUpMinimapAFastPlayerMayTurnAnyWay) {
  match_with_weak_poses();
  step(crop(100, 150));  // a far hit, confirmed by the next
  for (int x = 140; x <= 540; x += 40) ASSERT_TRUE(step(crop(x, 150)).x) << x;
  // Walked on, the player would be at (580, 150): 57 px off.
  for (const int y : {190, 230, 270}) {
    const TrackResult r = step(crop(540, y));
    ASSERT_TRUE(r.x && !r.inertial) << y << ": " << r;
    EXPECT_LE(std::hypot(*r.x - 540, *r.y - y), 1.5);
  }
}

// A minimap turned away from the way the player walks (a camera looking
// aside, a player walking sideways) says nothing of where they go next: a
// fast player who turns aside is found where they went, as on a north-up
// minimap, not refused as a look-alike off the way they had.
TEST_F(FrameStep, AMinimapTurnedAwayFromTheWayThePlayerWalksShowsNoWay) {
  const cv::Mat& map = fx_->maps.logic_map_bgr;
  match_with_weak_poses();
  step(turned_minimap(map, 100, 150, 20.0, 1));  // a far hit, confirmed by the next
  for (int x = 140; x <= 540; x += 40)
    ASSERT_TRUE(step(turned_minimap(map, x, 150, 20.0, x)).x) << x;
  // Walked on, the player would be at (580, 150): 57 px off.
  for (const int y : {190, 230, 270}) {
    const TrackResult r = step(turned_minimap(map, 540, y, 20.0, y));
    ASSERT_TRUE(r.x && !r.inertial) << y << ": " << r;
    EXPECT_LE(std::hypot(*r.x - 540, *r.y - y), 1.5);
  }
}

// A fix that shows the player turned round turns the way they are expected
// to go on: a fast player walking back from there is found on the next
// frames, not refused as a look-alike off the old way.
TEST_F(FrameStep, AfterATurnThePlayerIsExpectedOnTheNewWay) {
  const cv::Mat& map = fx_->maps.logic_map_bgr;
  match_with_weak_poses();
  step(turned_minimap(map, 210, 300, 90.0, 1));  // a far hit, confirmed by the next
  for (const int x : {250, 290, 330, 370})
    ASSERT_TRUE(step(turned_minimap(map, x, 300, 90.0, x)).x) << x;
  ASSERT_TRUE(step(turned_minimap(map, 350, 300, -90.0, 2)).x) << "turned round";
  // Had the way not turned with the minimap, the player would be looked for
  // at 360, 50 px off.
  for (const int x : {310, 270, 230}) {
    const TrackResult r = step(turned_minimap(map, x, 300, -90.0, x));
    ASSERT_TRUE(r.x && !r.inertial) << x << ": " << r;
    EXPECT_LE(std::hypot(*r.x - x, *r.y - 300), 1.5);
  }
}

// Where the player should be next goes on as the last steps did, each
// counting half as much as the one after it: one step that strays (a weak
// fix a few pixels off) moves it only halfway, and the true place on the
// next frame is still near enough.
TEST_F(FrameStep, OneStrayStepMovesWhereThePlayerShouldBeOnlyHalfway) {
  match_with_weak_poses();
  step(crop(288, 300));  // a far hit, confirmed by the next
  for (const auto& [x, y] : {std::pair{300, 300}, {312, 300}, {324, 300}, {336, 325}})
    ASSERT_TRUE(step(crop(x, y)).x) << x << ", " << y;
  ASSERT_TRUE(TrackerTestAccess::drift(*tracker_));
  EXPECT_NEAR(TrackerTestAccess::drift(*tracker_)->y, 12.5, 1.0);
  // 37.5 px from where the player should be, within a quarter of the
  // motion limit (42.5); 50 had the stray step counted in full.
  const TrackResult r = step(crop(348, 300));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - 348, *r.y - 300), 1.5);
}

// A fix after frames without one learns the way from the lock as a frame's
// share of it: without that, the next frames without a fix would look for
// the player where the fix was, and a player walking on at 16 px a frame
// would soon be too far from it for a weak pose to be taken.
TEST_F(FrameStep, AfterAGapThePlayerIsStillExpectedToWalkOn) {
  match_with_weak_poses();
  step(crop(284, 300));  // a far hit, confirmed by the next
  for (const int x : {300, 316, 332, 348}) ASSERT_TRUE(step(crop(x, 300)).x) << x;
  int x = 348;
  for (int gap = 0; gap < 2; ++gap) {
    for (int k = 1; k <= 5; ++k)
      ASSERT_FALSE(step(noise(10 * gap + k)).state == TrackState::tracking);
    x += 6 * 16;
    const TrackResult r = step(crop(x, 300));
    ASSERT_TRUE(r.x && !r.inertial) << "after gap " << gap << ": " << r;
    EXPECT_LE(std::hypot(*r.x - x, *r.y - 300), 1.5);
  }
}

// A lost tracker whose searches skip frames still searches the frame after
// a weak far hit: only that frame can confirm it.
TEST_F(FrameStep, ABackedOffSearchStillConfirmsAHitOnTheNextFrame) {
  fx_->settings.set("SIFT_LOST_BACKOFF_AFTER", std::int64_t{2});
  fx_->settings.set("SIFT_LOST_BACKOFF_SKIP_AFTER", std::int64_t{2});
  match_with_weak_poses();
  for (int k = 1; k <= 8; ++k) ASSERT_FALSE(step(noise(k)).x) << k;
  int x = 288;
  TrackResult r = step(crop(x, 300));
  for (int k = 0; k < 8 && r.state != TrackState::ambiguous; ++k) r = step(crop(x += 12, 300));
  ASSERT_EQ(r.state, TrackState::ambiguous) << "never searched";
  r = step(crop(x += 12, 300));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_LE(std::hypot(*r.x - x, *r.y - 300), 1.5);
}

TEST_F(FrameStep, BlackFramesWithoutALockKeepTheCount) {
  tracker_->store_result(none(7));
  EXPECT_EQ(step(black()), none(7));
}

TEST_F(FrameStep, FlatFramesEnterOcclusionOnTheEighthAndResumeOnTexture) {
  lock_at(400, 300);
  TrackerTestAccess::heading(*tracker_) = 10.0;
  for (int k = 1; k <= 7; ++k) ASSERT_EQ(step(flat()), held(400, 300, k)) << k;
  EXPECT_FALSE(TrackerTestAccess::ui_occluded(*tracker_));
  EXPECT_EQ(step(flat()), held(400, 300, 7));  // entry: the count does not advance
  EXPECT_TRUE(TrackerTestAccess::ui_occluded(*tracker_));
  EXPECT_FALSE(TrackerTestAccess::heading(*tracker_));
  EXPECT_EQ(step(flat()), held(400, 300, 7));  // occluded hold
  EXPECT_EQ(step(flat()), held(400, 300, 7));

  TrackResult r = step(crop(405, 300));  // the panel is gone
  EXPECT_FALSE(TrackerTestAccess::ui_occluded(*tracker_));
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_));
  ASSERT_TRUE(r.x) << r;
  EXPECT_LE(std::abs(*r.x - 405), 1);
}

TEST_F(FrameStep, AFrameWithKeypointsResetsTheOcclusionRun) {
  lock_at(400, 300);
  for (int k = 1; k <= 5; ++k) step(flat());
  EXPECT_EQ(TrackerTestAccess::ui_occlusion_run_frames(*tracker_), 5);
  EXPECT_EQ(step(noise(5)), held(400, 300, 6));
  EXPECT_EQ(TrackerTestAccess::ui_occlusion_run_frames(*tracker_), 0);
}

TEST_F(FrameStep, TooFewQueryKeypointsSkipMatchingButNotTheTemplateFallback) {
  fx_->settings.set("SIFT_MINIMAP_MIN_KP", std::int64_t{100000});
  fx_->settings.set("SIFT_UI_OCCLUDE_RESUME_MIN_KP", std::int64_t{0});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  EXPECT_EQ(step(crop(400, 300)), none(0));

  fx_->settings.set("SIFT_TEMPLATE_FALLBACK", true);
  fx_->settings.set("SIFT_TEMPLATE_GLOBAL_SCALE", 0.5);
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  lock_at(395, 305, 4);
  TrackerTestAccess::heading(*tracker_) = 0.0;
  TrackResult r = step(crop(400, 300));
  ASSERT_TRUE(r.x) << r;  // a template fix counts like any fix
  EXPECT_EQ(r.lost_frames, 0);
  EXPECT_FALSE(r.inertial);
  EXPECT_LE(std::abs(*r.x - 400), 1);
  ASSERT_TRUE(TrackerTestAccess::heading(*tracker_));
  EXPECT_NEAR(*TrackerTestAccess::heading(*tracker_), 0.0, 2.5);
}

// A whole-map template hit far from the lock waits for the next frame, as
// weak anchor hits do; until it is taken, its heading is not the tracker's.
TEST_F(FrameStep, AHeldTemplateHitLeavesTheHeadingAsItWas) {
  fx_->settings.set("SIFT_MINIMAP_MIN_KP", std::int64_t{100000});  // no anchor matching
  fx_->settings.set("SIFT_UI_OCCLUDE_RESUME_MIN_KP", std::int64_t{0});
  fx_->settings.set("SIFT_UI_OCCLUDE_MAX_KP", std::int64_t{-1});  // never covered
  fx_->settings.set("SIFT_TEMPLATE_FALLBACK", true);
  fx_->settings.set("SIFT_TEMPLATE_GLOBAL_SCALE", 0.5);
  fx_->settings.set("SIFT_TEMPLATE_GLOBAL_EVERY", std::int64_t{1});
  fx_->settings.set("SIFT_PROBE", false);
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  lock_at(600, 420);
  step(black());
  step(black());  // a loading screen: the heading is forgotten, the next frame relocates
  ASSERT_FALSE(TrackerTestAccess::heading(*tracker_));
  const TrackResult held_back = step(crop(200, 150));
  EXPECT_TRUE(held_back.inertial) << held_back;
  EXPECT_FALSE(TrackerTestAccess::heading(*tracker_)) << "the held hit's heading was kept";
  const TrackResult taken = step(crop(203, 152));
  ASSERT_TRUE(taken.x && !taken.inertial) << taken;
  EXPECT_LE(std::hypot(*taken.x - 203, *taken.y - 152), 1.5);
  ASSERT_TRUE(TrackerTestAccess::heading(*tracker_));
  EXPECT_NEAR(*TrackerTestAccess::heading(*tracker_), 0.0, 2.0);
}

TEST(FailureLines, ARepeatedFailureIsSaidOnceThenCounted) {
  FailureLines lines(4);
  using L = std::vector<std::string>;
  EXPECT_EQ(lines.failed("off screen"), L{"跟踪线程异常: off screen"});
  EXPECT_EQ(lines.failed("off screen"), L{});
  EXPECT_EQ(lines.failed("off screen"), L{});
  EXPECT_EQ(lines.failed("off screen"), L{});
  EXPECT_EQ(lines.failed("off screen"), L{"(上一条又重复了 4 次)"});  // a reminder
  EXPECT_EQ(lines.failed("off screen"), L{});
  EXPECT_EQ(lines.failed("gone"), (L{"(上一条又重复了 1 次)", "跟踪线程异常: gone"}));
  EXPECT_EQ(lines.succeeded(), L{});
  EXPECT_EQ(lines.failed("gone"), L{"跟踪线程异常: gone"}) << "a step that went well ends a run";
}

TEST_F(FrameStep, AFailedCaptureChangesNoLock) {
  lock_at(400, 300, 2);
  EXPECT_THROW(tracker_->_run_tracking_core(), CaptureError);  // nothing queued
  EXPECT_EQ(tracker_->lock().x, 400);
  EXPECT_EQ(tracker_->lock().lost_frames, 2);
  // As the window and the replay run it: the failure is caught and said, and
  // the outcome keeps the lost frames without a position.
  const FrameOutcome o = run_frame_step(*tracker_);
  ASSERT_TRUE(o.failure);
  EXPECT_EQ(o.result, none(2));
  EXPECT_EQ(frame_step_failure_line(*o.failure).rfind("跟踪线程异常: ", 0), 0u);
  EXPECT_EQ(tracker_->lock().lost_frames, 2);
}

TEST_F(FrameStep, AClosedGameWindowWaitsWithoutAPositionThenTheWholeMapIsSearched) {
  ASSERT_TRUE(step(crop(400, 300)).x);
  EXPECT_EQ(step(cv::Mat()), none(0, TrackState::waiting));
  EXPECT_EQ(step(cv::Mat()), none(0, TrackState::waiting));
  EXPECT_FALSE(tracker_->lock().has_position());
  // The game is back, somewhere else.
  const TrackResult r = step(crop(150, 120));
  ASSERT_TRUE(r.x && !r.inertial) << r;
  EXPECT_NEAR(*r.x, 150, 3);
  EXPECT_TRUE(TrackerTestAccess::force_fullmap(*tracker_)) << "searched the whole map";
}

// Profiles every frame step into the test's log, with the template search on.
void profile_with_template(Settings& s) {
  s.set("SIFT_TEMPLATE_FALLBACK", true);
  s.set("SIFT_TRACK_PROFILE", true);
  s.set("SIFT_TRACK_PROFILE_PRINT", true);
  s.set("SIFT_TRACK_PROFILE_EVERY", std::int64_t{1});
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", std::monostate{});
}

// Per profiled frame step: T where it ran the template search, - where not.
std::string template_runs(const std::string& profile) {
  std::string ran;
  std::istringstream lines(profile);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(" tmpl=");
    if (at != std::string::npos) ran += std::stod(line.substr(at + 6)) > 0.0 ? 'T' : '-';
  }
  return ran;
}

// Ground the map does not show: once the whole-map searches back off, the
// costly whole-map template search runs on none of them unless switched on.
TEST_F(FrameStep, ALostTrackersBackedOffSearchesLeaveTheTemplateSearchOut) {
  profile_with_template(fx_->settings);
  fx_->settings.set("SIFT_TEMPLATE_GLOBAL_EVERY", std::int64_t{1});
  fx_->settings.set("SIFT_LOST_BACKOFF_AFTER", std::int64_t{3});
  fx_->settings.set("SIFT_LOST_BACKOFF_MAX", std::int64_t{2});
  for (const bool backed_off_template : {false, true}) {
    SCOPED_TRACE(backed_off_template);
    fx_->settings.set("SIFT_LOST_BACKOFF_TEMPLATE", backed_off_template);
    log_.str("");
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    for (int k = 0; k < 15; ++k) ASSERT_FALSE(step(noise(k)).x) << k;
    // One profile line per whole-map search.
    const std::string ran = template_runs(log_.str());
    ASSERT_GT(ran.size(), 5u) << log_.str();
    EXPECT_EQ(ran.substr(0, 3), "TTT");  // before the back-off
    EXPECT_EQ(ran.substr(3), std::string(ran.size() - 3, backed_off_template ? 'T' : '-'));
  }
}

// Near the lock, ground SIFT cannot place: after three template searches in
// a row found nothing, the next ones wait 1, 2, ... frames.
TEST_F(FrameStep, LocalTemplateSearchesThatFindNothingBackOff) {
  profile_with_template(fx_->settings);
  fx_->settings.set("SIFT_TEMPLATE_BACKOFF_AFTER", std::int64_t{3});
  for (const auto& [max_wait, want] :
       {std::pair<std::int64_t, std::string>{4, "TTT-T--T-"}, {0, "TTTTTTTTT"}}) {
    SCOPED_TRACE(max_wait);
    fx_->settings.set("SIFT_TEMPLATE_BACKOFF_MAX", max_wait);
    log_.str("");
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    lock_at(400, 300);
    for (int k = 0; k < 9; ++k) {
      const TrackResult r = step(noise(k));
      ASSERT_TRUE(!r.x || r.inertial) << k << ": " << r;  // held, never placed
    }
    EXPECT_EQ(template_runs(log_.str()), want) << log_.str();
    EXPECT_FALSE(TrackerTestAccess::force_fullmap(*tracker_)) << "still near the lock";
  }
}

TEST_F(FrameStep, ProfileCountsOnlyFrameStepsThatReachIt) {
  fx_->settings.set("SIFT_TRACK_PROFILE", true);
  fx_->settings.set("SIFT_TRACK_PROFILE_PRINT", true);
  fx_->settings.set("SIFT_TRACK_PROFILE_EVERY", std::int64_t{1});
  fx_->settings.set("SIFT_TRACK_PROFILE_LOG_PATH", std::monostate{});
  tracker_ = test::make_tracker(*fx_, frames_, log_);
  step(black());
  EXPECT_EQ(TrackerTestAccess::profiled_frames(*tracker_), 0);
  EXPECT_EQ(log_.str(), "");
  step(flat());  // no keypoints, no descriptors: still a due line
  EXPECT_EQ(TrackerTestAccess::profiled_frames(*tracker_), 1);
  EXPECT_NE(log_.str().find("knn(bf)=0.0 ratio=0.0 pose=0.0"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("| nq=0 nt="), std::string::npos);
}

// A scale measured on a broad peak is taken but never extrapolated as a
// zoom: on soft ground the zoom search wanders, and a wander carried on
// registers the next frames ever smaller or larger.
TEST_F(FrameStep, AScaleFromABroadPeakIsNotCarriedOnAsAZoom) {
  struct Case {
    const char* name;
    bool loose;
    double predicted;
  };
  const double zoomed = 1.95 * std::sqrt(1.95 / 2.0);  // half the step's zoom carried on
  for (const Case& c : {Case{"sharp", false, zoomed}, Case{"broad", true, 1.95}}) {
    SCOPED_TRACE(c.name);
    tracker_ = test::make_tracker(*fx_, frames_, log_);
    TrackerTestAccess::remember_motion(*tracker_, {100, 100, 2.0, 0.9, 0, 10.0}, 1.0);
    TrackerTestAccess::Fix next{112, 100, 1.95, 0.3, 0, 10.0};
    next.loose_scale = c.loose;
    TrackerTestAccess::remember_motion(*tracker_, next, 2.0);
    EXPECT_NEAR(TrackerTestAccess::predicted_scale(*tracker_), c.predicted, 1e-9);
  }
}

// A tracker over `fx` fed one frame at a time, as the app feeds it.
struct FedTracker {
  explicit FedTracker(const test::MapFixture& fx)
      : queue(std::make_shared<std::deque<cv::Mat>>()),
        tracker(test::make_tracker(fx, queue, log)) {}
  TrackResult step(const cv::Mat& frame) {
    queue->push_back(frame);
    const TrackResult r = tracker->_run_tracking_core();
    tracker->store_result(r);
    return r;
  }
  std::shared_ptr<std::deque<cv::Mat>> queue;
  std::ostringstream log;
  std::unique_ptr<Tracker> tracker;
};

// A map whose east is soft rolling ground (broad blotches of one green),
// where SIFT finds next to nothing and the probe's peak is broad.
cv::Mat map_with_soft_ground() {
  cv::Mat map = test::textured_bgr({900, 600}, 41);
  cv::Mat noise(600, 600, CV_32F);
  cv::RNG(9).fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, {}, 12);
  cv::normalize(noise, noise, -1, 1, cv::NORM_MINMAX);
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 600; ++x) {
      const float v = noise.at<float>(y, x);
      map.at<cv::Vec3b>(y, 300 + x) =
          cv::Vec3b(cv::saturate_cast<uchar>(60 + 25 * v), cv::saturate_cast<uchar>(150 + 50 * v),
                    cv::saturate_cast<uchar>(70 + 25 * v));
    }
  return map;
}

// A turning walk from the textured west onto the soft east: fixes within 3
// px on the soft ground, out of `frames` there, and the largest error of any.
struct SoftWalk {
  int fixed = 0;
  double worst = 0.0;
  double surest = 0.0;  // the highest confidence of a fix on the soft ground
};

SoftWalk walk_onto_soft_ground(const test::MapFixture& fx, int frames,
                               const sample::MinimapStyle& style = {}) {
  FedTracker t(fx);
  SoftWalk walk;
  for (int k = 0; k < 30 + frames; ++k) {
    const double x = 180 + 9.0 * k, y = 300 + 40 * std::sin(k / 25.0), heading = 1.5 * k;
    const TrackResult r = t.step(sample::render_minimap(fx.maps.logic_map_bgr, {x, y}, heading,
                                                        style, static_cast<unsigned>(k)));
    if (!r.x || r.inertial) continue;
    const double error = std::hypot(*r.x - x, *r.y - y);
    walk.worst = std::max(walk.worst, error);
    if (k >= 30 && error <= 3) ++walk.fixed;
    if (k >= 30) walk.surest = std::max(walk.surest, r.confidence);
  }
  return walk;
}

TEST(SoftGround, IsFollowedByTheProbesWiderLookAndHeldWithoutIt) {
  test::MapFixture fx(map_with_soft_ground());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.0);  // the probe alone: no soft searches
  const int frames = 40;  // from x = 450 on, the minimap wholly on soft ground
  const SoftWalk wide = walk_onto_soft_ground(fx, frames);
  fx.settings.set("SIFT_PROBE_WIDE_MIN_MARGIN", 0.0);
  const SoftWalk narrow = walk_onto_soft_ground(fx, frames);
  std::printf(
      "fixed on soft ground: %d of %d with the wider look (largest error %.1f px), %d "
      "without\n",
      wide.fixed, frames, wide.worst, narrow.fixed);
  EXPECT_GE(wide.fixed, frames * 9 / 10);
  EXPECT_LE(wide.worst, 5.0);
  // Placed from broad shapes: said to be less sure, and never a lesson for
  // the learnt look.
  EXPECT_LT(wide.surest, fx.settings.required_real("SIFT_LOOK_MIN_CONFIDENCE"));
  EXPECT_LT(narrow.fixed, frames / 2);
}

// The player swings the camera on soft ground: from frame 40 on the minimap
// is turned 60 degrees further, a turn no probe prediction reaches and that
// SIFT cannot see. The soft search around the lock still finds the place
// standing out, under its own bar; from the heading it shows, the probe
// places the frame and follows on. Without that, each frame is held.
TEST(SoftGround, ACameraSwungPastTheProbesTurnIsFollowedAtTheHeadingTheShapesShow) {
  test::MapFixture fx(map_with_soft_ground());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  // A bar no place on this ground reaches: the search around the lock
  // never fixes a frame itself here, as on ground the minimap draws in
  // another style than the map.
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.99);
  constexpr int kSwing = 40, kAfter = 12;
  const auto fixed_after_swing = [&] {
    FedTracker t(fx);
    int fixed = 0;
    for (int k = 0; k < kSwing + kAfter; ++k) {
      const double x = 180 + 9.0 * k, y = 300 + 40 * std::sin(k / 25.0);
      const double heading = 1.5 * k + (k >= kSwing ? 60.0 : 0.0);
      const TrackResult r = t.step(sample::render_minimap(fx.maps.logic_map_bgr, {x, y}, heading,
                                                          {}, static_cast<unsigned>(k)));
      if (!r.x || r.inertial) continue;
      const double error = std::hypot(*r.x - x, *r.y - y);
      EXPECT_LE(error, 5.0) << "frame " << k;
      fixed += k >= kSwing && error <= 5.0;
    }
    return fixed;
  };
  const int followed = fixed_after_swing();
  fx.settings.set("SIFT_PROBE_SOFT_MIN_SCORE", 0.0);  // no soft look, and so no heading from it
  const int without = fixed_after_swing();
  std::printf("after the swing: %d of %d fixed; %d without the shapes' heading\n", followed, kAfter,
              without);
  EXPECT_GE(followed, kAfter - 2);
  EXPECT_LE(without, kAfter / 2);
}

// Rolling grass with a few ponds and no texture SIFT could use.
cv::Mat soft_map_with_ponds() {
  cv::Mat noise(700, 900, CV_32F);
  cv::RNG(21).fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, {}, 14);
  cv::normalize(noise, noise, -1, 1, cv::NORM_MINMAX);
  cv::Mat map(700, 900, CV_8UC3);
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x) {
      const float v = noise.at<float>(y, x);
      map.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(60 + 25 * v), cv::saturate_cast<uchar>(150 + 50 * v),
                    cv::saturate_cast<uchar>(70 + 25 * v));
    }
  const cv::Scalar water(190, 130, 60);
  cv::ellipse(map, {250, 200}, {60, 35}, 20, 0, 360, water, cv::FILLED);
  cv::ellipse(map, {640, 260}, {45, 70}, -30, 0, 360, water, cv::FILLED);
  cv::ellipse(map, {420, 520}, {80, 30}, 60, 0, 360, water, cv::FILLED);
  cv::GaussianBlur(map, map, {}, 1.5);
  return map;
}

// A straight walk of `frames` steps from `from` by `step` a frame: the first
// step the tracker fixes (-1: none), and the fixes within 5 px after it.
// Every fix must be within 5 px.
struct FirstFix {
  int first = -1;
  int followed = 0;
};
FirstFix first_fix(FedTracker& t, const cv::Mat& map, int frames, cv::Point2d from,
                   cv::Point2d step, double heading, const sample::MinimapStyle& style,
                   unsigned seed) {
  FirstFix f;
  for (int k = 0; k < frames; ++k) {
    const cv::Point2d at = from + k * step;
    const TrackResult r = t.step(sample::render_minimap(map, at, heading, style, seed + k));
    if (!r.x || r.inertial) continue;
    const double error = std::hypot(*r.x - at.x, *r.y - at.y);
    EXPECT_LE(error, 5.0) << k << ": " << r;
    if (f.first < 0) {
      f.first = k;
    } else if (error <= 5.0) {
      ++f.followed;
    }
  }
  return f;
}

// A tracker whose last fix was at `lock` (at a scale of 1) sees `blackouts`
// black frames, then a walk from `from` by (3, -3) a frame at a heading of
// 30 degrees, as first_fix counts it.
FirstFix walk_on_after_a_fix(const test::MapFixture& fx, cv::Point lock, int blackouts, int frames,
                             cv::Point2d from, const sample::MinimapStyle& style, unsigned seed) {
  FedTracker t(fx);
  t.tracker->store_result({lock.x, lock.y, 0, false});
  TrackerTestAccess::known_scale(*t.tracker) = 1.0;
  for (int k = 0; k < blackouts; ++k) t.step(cv::Mat::zeros(150, 150, CV_8UC3));
  return first_fix(t, fx.maps.logic_map_bgr, frames, from, {3, -3}, 30.0, style, seed);
}

// After a loading screen onto soft ground under grain: the whole-map search
// on the blurred grey finds the place at the last fix's scale, the next
// frame confirms it, and the probe follows on from there; without it the
// tracker stays lost.
TEST(SoftGround, AfterALoadingScreenIsFoundOnTheWholeMapByItsShapes) {
  test::MapFixture fx(soft_map_with_ponds());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  sample::MinimapStyle grainy;
  grainy.noise_sigma = 12.0;
  constexpr int kFrames = 14;
  // A fix far off before the loading screen.
  const auto frames_to_fix = [&] {
    return walk_on_after_a_fix(fx, {200, 500}, 3, kFrames, {600, 300}, grainy, 10);
  };
  const FirstFix found = frames_to_fix();
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.0);
  const FirstFix without = frames_to_fix();
  std::printf(
      "first fix after the loading screen: frame %d, then %d of %d fixed; %d without the soft "
      "search\n",
      found.first, found.followed, kFrames - 1 - found.first, without.first);
  EXPECT_GE(found.first, 1) << "a far hit waits for the next frame";
  EXPECT_LE(found.first, 2);
  // From that fix on, the probe follows on the same images.
  EXPECT_GE(found.followed, kFrames - 1 - found.first - 2);
  EXPECT_EQ(without.first, -1);
}

// After a loading screen, a frame SIFT cannot match whose blurred grey's best
// place stands out but scores under the bar (as where the minimap is drawn
// in another style than the map): where the outlines register there too in
// the probe's wider look, it is a far hit the next frame confirms; without
// the outlines' word it is never taken, and a minimap of another map, whose
// best place is some look-alike, is never taken either.
TEST(SoftGround, AfterALoadingScreenAPlaceUnderTheBarIsTakenWhereTheOutlinesAgree) {
  test::MapFixture fx(test::textured_bgr({900, 600}, 41));
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  fx.settings.set("SIFT_MINIMAP_MIN_KP", std::int64_t{100000});  // no feature matching
  fx.settings.set("SIFT_UI_OCCLUDE_RESUME_MIN_KP", std::int64_t{0});
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.99);  // no place reaches it
  constexpr int kFrames = 10;
  const auto walk = [&](const cv::Mat& shown) {
    FedTracker t(fx);
    t.tracker->store_result({200, 450, 0, false});
    TrackerTestAccess::known_scale(*t.tracker) = 1.0;
    for (int k = 0; k < 3; ++k) t.step(cv::Mat::zeros(150, 150, CV_8UC3));
    return first_fix(t, shown, kFrames, {600, 300}, {3, -3}, 30.0, {}, 10);
  };
  const FirstFix found = walk(fx.maps.logic_map_bgr);
  const FirstFix elsewhere = walk(test::textured_bgr({900, 600}, 77));
  fx.settings.set("SIFT_PROBE_SOFT_MIN_SCORE", 0.0);
  const FirstFix without = walk(fx.maps.logic_map_bgr);
  std::printf(
      "first fix: frame %d, then %d of %d fixed; %d without the outlines; %d on another "
      "map's minimap\n",
      found.first, found.followed, kFrames - 1 - found.first, without.first, elsewhere.first);
  EXPECT_GE(found.first, 1) << "a far hit waits for the next frame";
  EXPECT_LE(found.first, 2);
  EXPECT_EQ(without.first, -1);
  EXPECT_EQ(elsewhere.first, -1);
}

// A lock over soft ground under grain, the player already 70 px on (a
// capture that stalled): the probe has no motion to follow and SIFT nothing
// to match, but the soft search around the lock finds the place on that
// very frame, before the lock is held, and the frames after follow.
TEST(SoftGround, ALockIsFoundAgainAroundItByItsShapes) {
  test::MapFixture fx(soft_map_with_ponds());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  sample::MinimapStyle grainy;
  grainy.noise_sigma = 12.0;
  constexpr int kFrames = 8;
  const auto walk = [&] {
    return walk_on_after_a_fix(fx, {600, 300}, 0, kFrames, {660, 340}, grainy, 50);
  };
  const FirstFix found = walk();
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.0);
  const FirstFix without = walk();
  std::printf("a lock found again: frame %d, then %d of %d fixed; %d without the soft search\n",
              found.first, found.followed, kFrames - 1, without.first);
  EXPECT_EQ(found.first, 0);
  EXPECT_EQ(found.followed, kFrames - 1);
  EXPECT_EQ(without.first, -1);
}

// A run that starts on soft ground under grain: no fix has measured the
// scale yet, so the whole-map search on the blurred grey sweeps the scales,
// finds the place at the one nearest the minimap's and the next frame
// confirms it there; without it the tracker finds nothing.
TEST(SoftGround, AtTheStartIsFoundAtAScaleNoFixHasMeasured) {
  test::MapFixture fx(soft_map_with_ponds());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  sample::MinimapStyle grainy;
  grainy.noise_sigma = 18.0;
  grainy.map_per_pixel = 1.55;  // not the sweep's first scale
  const auto frames_to_fix = [&] {
    FedTracker t(fx);
    return first_fix(t, fx.maps.logic_map_bgr, 12, {400, 150}, {4, 2}, -40.0, grainy, 30).first;
  };
  const int found = frames_to_fix();
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.0);
  const int without = frames_to_fix();
  std::printf("first fix of a start on soft ground: frame %d, %d without the soft search\n", found,
              without);
  EXPECT_GE(found, 1) << "a far hit waits for the next frame";
  EXPECT_LE(found, 8);
  EXPECT_EQ(without, -1);
}

// A start's sweep goes no lower than where one search costs too much, and
// that cost goes with the map pixels the minimap spans: a minimap twice as
// large is searched down to half the scale. A region picked anew makes the
// sweep anew.
TEST(SoftGround, TheStartsSweepReachesLowerForALargerMinimap) {
  test::MapFixture fx(soft_map_with_ponds());
  fx.settings.set("SIFT_POSE_MIN_SCALE", 0.01);  // the cost alone bounds the sweep
  FedTracker t(fx);
  const auto& before = TrackerTestAccess::start_scales(*t.tracker).scales();
  // The lowest scale swept is within half a step (1.2) of the bound: 0.7 of
  // it is below the bound for 150 pixels, above it for 300.
  const double below = 0.7 * *std::min_element(before.begin(), before.end());
  EXPECT_FALSE(TrackerTestAccess::start_scales(*t.tracker).covers(below));
  t.tracker->change_region({0, 0, 300, 300});
  t.step(cv::Mat::zeros(300, 300, CV_8UC3));  // the next frame takes the request up
  EXPECT_TRUE(TrackerTestAccess::start_scales(*t.tracker).covers(below));
}

// A minimap over the soft map with ponds, as the acceptance sees it, and
// SIFT poses laid on the map for it.
struct PondsMinimap {
  test::MapFixture fx{soft_map_with_ponds()};
  cv::Point2d at;
  double heading;
  cv::Mat minimap_gray, mask{150, 150, CV_8U, cv::Scalar(0)};

  PondsMinimap(cv::Point2d at_, double heading_, unsigned seed) : at(at_), heading(heading_) {
    const cv::Mat minimap =
        sample::render_minimap(fx.maps.logic_map_bgr, at, heading, sample::MinimapStyle{}, seed);
    cv::Mat gray;
    cv::cvtColor(minimap, gray, cv::COLOR_BGR2GRAY);
    fx.maps.clahe->apply(gray, minimap_gray);
    cv::circle(mask, {75, 75}, 70, 255, cv::FILLED);
  }
  TrackerTestAccess::Candidate pose(cv::Point2d place, int inliers) const {
    TrackerTestAccess::Candidate c{};
    c.x = place.x;
    c.y = place.y;
    c.heading = heading;
    c.scale = 1.0;
    c.inliers = c.matches = inliers;
    return c;
  }
};

struct PoseCase {
  const char* name;
  cv::Point2d place;
  int inliers;
  double bar;  // the setting `key` of check_poses
  bool expected;
};

// Each case's pose on a tracker made with its bar, through `rule`.
template <std::size_t N, typename Rule>
void check_poses(PondsMinimap& m, const char* key, const PoseCase (&cases)[N], Rule rule) {
  for (const PoseCase& c : cases) {
    m.fx.settings.set(key, c.bar);
    FedTracker t(m.fx);
    EXPECT_EQ(rule(*t.tracker, m.minimap_gray, m.mask, m.pose(c.place, c.inliers)), c.expected)
        << c.name;
  }
}

// A pose SIFT fitted to a handful of matches is taken only where the
// minimap shows the map under it: a few matches agree by chance on ground
// the map does not show. A strong pose is not asked.
TEST(WeakPose, IsTakenOnlyWhereTheMinimapShowsTheMapUnderIt) {
  PondsMinimap m({450, 350}, 20.0, 3);
  const PoseCase cases[] = {
      {"weak, at the minimap's place", m.at, 6, 0.5, true},
      {"weak, elsewhere", {250, 520}, 6, 0.5, false},
      {"weak, 60 px off", m.at + cv::Point2d(60, 0), 6, 0.5, false},
      {"strong, elsewhere", {250, 520}, 40, 0.5, true},
      {"weak, elsewhere, the check off", {250, 520}, 6, 0.0, true},
  };
  check_poses(m, "SIFT_WEAK_POSE_MIN_AGREEMENT", cases, TrackerTestAccess::view_agrees);
}

// A far hit waits for the next frame unless it is strong, or fairly strong
// and the minimap clearly shows the map under it.
TEST(FarHit, IsTakenAtOnceOnlyWhereAFairlyStrongPoseShowsTheMapClearly) {
  PondsMinimap m({450, 350}, -35.0, 5);
  // SIFT_RELOC_STRONG_INLIERS is 12: seven inliers are more than half.
  const PoseCase cases[] = {
      {"7 inliers, at the minimap's place", m.at, 7, 0.8, true},
      {"6 inliers, at the minimap's place", m.at, 6, 0.8, false},
      {"7 inliers, elsewhere", {250, 520}, 7, 0.8, false},
      {"7 inliers, 30 px off", m.at + cv::Point2d(0, 30), 7, 0.8, false},
      {"7 inliers, at the place, the rule off", m.at, 7, 0.0, false},
  };
  check_poses(m, "SIFT_RELOC_AT_ONCE_AGREEMENT", cases, TrackerTestAccess::seen_at_once);
}

// A pose fitted to a handful of matches is centred where the minimap's
// blurred grey fits the map's best, a few pixels from where the pose put it;
// a pose of more inliers keeps its own centre.
TEST(WeakPose, IsCentredWhereTheBlurredGreyFitsTheMap) {
  PondsMinimap m({450, 350}, 25.0, 7);
  struct Case {
    const char* name;
    cv::Point2d off;
    int inliers;
    bool polish;
    bool moved;
  };
  const Case cases[] = {
      // A few pixels of the minimap (here one to a map pixel) off.
      {"5 inliers, 3.6 px off", {3, -2}, 5, true, true},
      {"6 inliers, 3.6 px off", {-2, -3}, 6, true, true},
      {"7 inliers, 3.6 px off", {3, -2}, 7, true, false},
      {"5 inliers, the polish off", {3, -2}, 5, false, false},
  };
  for (const Case& c : cases) {
    m.fx.settings.set("SIFT_WEAK_POSE_POLISH", c.polish);
    FedTracker t(m.fx);
    const auto at = TrackerTestAccess::polished_centre(*t.tracker, m.minimap_gray, m.mask,
                                                       m.pose(m.at + c.off, c.inliers));
    ASSERT_EQ(at.has_value(), c.moved) << c.name;
    if (at) {
      EXPECT_LE(cv::norm(*at - m.at), 1.5) << c.name;
    }
  }
}

// A pose fitted to a handful of matches keeps the scale a pose of more
// inliers measured a few frames before, and is centred at it; a pose of more
// inliers, or one long after such a pose, brings its own.
TEST(WeakPose, KeepsTheScaleAStrongerPoseMeasuredJustBefore) {
  PondsMinimap m({450, 350}, 25.0, 7);
  struct Case {
    const char* name;
    int inliers;
    bool polish;
    double measured;          // by a pose of more inliers (0: none yet)
    std::int64_t frames_ago;  // of that pose
    double expected;
  };
  const Case cases[] = {
      {"5 inliers", 5, true, 1.0, 3, 1.0},
      {"6 inliers", 6, true, 1.0, 30, 1.0},
      {"7 inliers", 7, true, 1.0, 3, 1.1},
      {"5 inliers, the polish off", 5, false, 1.0, 3, 1.1},
      {"5 inliers, no scale measured yet", 5, true, 0.0, 3, 1.1},
      {"5 inliers, the scale measured long before", 5, true, 1.0, 31, 1.1},
  };
  const Lock lock{450, 350, 0, 0};
  for (const Case& c : cases) {
    m.fx.settings.set("SIFT_WEAK_POSE_POLISH", c.polish);
    FedTracker t(m.fx);
    TrackerTestAccess::measured_scale(*t.tracker, c.measured, c.frames_ago);
    auto pose = m.pose(m.at + cv::Point2d(3, -2), c.inliers);
    pose.scale = 1.1;  // 10 % over the truth's
    const auto fix = TrackerTestAccess::confirmed(*t.tracker, m.minimap_gray, m.mask, pose, lock);
    ASSERT_TRUE(fix && fix->scale) << c.name;
    EXPECT_DOUBLE_EQ(*fix->scale, c.expected) << c.name;
    if (c.expected == 1.0) {
      EXPECT_LE(std::hypot(fix->x - m.at.x, fix->y - m.at.y), 1.5) << c.name;
    }
  }
}

// A minimap drawn at a quarter of the map image's resolution: its scale
// measures a little over or under 4 and must still be plausible.
TEST(SmallMinimap, AtAQuarterOfTheMapsResolutionIsFixed) {
  test::MapFixture fx(test::textured_bgr({1500, 1100}, 23));
  sample::MinimapStyle quarter;
  quarter.map_per_pixel = 4.0;
  const auto walk = [&] {
    FedTracker t(fx);
    int fixed = 0;
    for (int k = 0; k < 20; ++k) {
      const double x = 500 + 12.0 * k, y = 450 + 5.0 * k;
      const TrackResult r = t.step(sample::render_minimap(fx.maps.logic_map_bgr, {x, y}, 2.0 * k,
                                                          quarter, static_cast<unsigned>(k)));
      if (r.x && !r.inertial && std::hypot(*r.x - x, *r.y - y) <= 4) ++fixed;
    }
    return fixed;
  };
  const int fixed = walk();
  fx.settings.set("SIFT_POSE_MAX_SCALE", 3.0);
  const int refused = walk();
  std::printf("a quarter-resolution minimap: %d of 20 fixed, %d with a bound of 3\n", fixed,
              refused);
  EXPECT_GE(fixed, 18);
  EXPECT_LE(refused, 2);
}

// A capture whose grain the map lacks: its gradients drown the soft
// ground's outlines, and only the blurred grey images still place it.
TEST(SoftGround, UnderGrainTheMapLacksIsPlacedByTheCoarseShapes) {
  test::MapFixture fx(map_with_soft_ground());
  fx.settings.set("SIFT_TEMPLATE_FALLBACK", false);
  fx.settings.set("SIFT_RELOC_SOFT_MIN_SCORE", 0.0);  // the probe alone: no soft searches
  sample::MinimapStyle grainy;
  grainy.noise_sigma = 16.0;
  const int frames = 40;
  const SoftWalk soft = walk_onto_soft_ground(fx, frames, grainy);
  fx.settings.set("SIFT_PROBE_SOFT_MIN_SCORE", 0.0);
  const SoftWalk outlines = walk_onto_soft_ground(fx, frames, grainy);
  std::printf(
      "fixed under grain: %d of %d with the soft look (largest error %.1f px), %d without\n",
      soft.fixed, frames, soft.worst, outlines.fixed);
  EXPECT_GE(soft.fixed, frames * 9 / 10);
  EXPECT_LE(soft.worst, 5.0);
  EXPECT_LT(outlines.fixed, frames / 2);
}

}  // namespace
}  // namespace mmt
