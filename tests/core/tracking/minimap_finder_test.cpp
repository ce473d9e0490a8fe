// The minimap found on screenshots of a busy game screen: round and square
// minimaps at different places, sizes, scales and headings, framed, with flat
// ground at the rim, and screens without one.

#include "core/tracking/minimap_finder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "sample/game_screen.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

struct Case {
  const char* name;
  cv::Size screen;
  cv::Point at;  // the minimap's top left on the screen
  int side;      // its side on the screen
  double scale;  // map pixels per screen pixel
  double heading;
  bool square;
  int frame = 0;  // a frame line this many pixels outside the minimap (0: none)
  // This share of the minimap, from its left, shows flat ground where the
  // map does not (it agrees with nothing up to the rim or side).
  double flat_left = 0.0;
};

// Flat ground over the left part of a minimap, inside its rim or sides.
void flatten_left(cv::Mat& screen, const Case& c) {
  const cv::Rect box(c.at, cv::Size(c.side, c.side));
  cv::Mat part = screen(box), flat;
  cv::GaussianBlur(part, flat, cv::Size(), 12.0);
  cv::Mat where = cv::Mat::zeros(box.size(), CV_8U);
  if (c.square) {
    where(cv::Rect(5, 5, c.side - 10, c.side - 10)).setTo(255);
  } else {
    cv::circle(where, {c.side / 2, c.side / 2}, c.side / 2 - 5, cv::Scalar(255), cv::FILLED);
  }
  where.colRange(static_cast<int>(c.side * c.flat_left), c.side).setTo(0);
  flat.copyTo(part, where);
}

class MinimapFinder : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    const auto dir = test::shared_sample_maps(cv::Size(2048, 1536));
    settings_ = new Settings(test::settings_in(dir));
    std::ostringstream quiet;
    set_ = new MapSet(load_map_set(*settings_, quiet));
  }
  static void TearDownTestSuite() {
    delete set_;
    delete settings_;
  }
  static Settings* settings_;
  static MapSet* set_;
};
Settings* MinimapFinder::settings_ = nullptr;
MapSet* MinimapFinder::set_ = nullptr;

TEST_P(MinimapFinder, FindsTheMinimapWithin4PixelsOnEachEdge) {
  const Case& c = GetParam();
  cv::Mat screen = sample::game_screen(c.screen, 1);
  const MapPair& map = set_->maps[0].maps;
  sample::draw_minimap_on(screen, map.logic_map_bgr,
                          {c.at,
                           c.side,
                           {map.map_width * 0.55, map.map_height * 0.45},
                           c.scale,
                           c.heading,
                           c.square,
                           c.frame});
  if (c.flat_left > 0) flatten_left(screen, c);
  const auto found = find_minimap(screen, *set_, *settings_);
  ASSERT_TRUE(found);
  const cv::Rect& r = found->rect;
  EXPECT_LE(std::abs(r.x - c.at.x), 4) << r;
  EXPECT_LE(std::abs(r.y - c.at.y), 4) << r;
  EXPECT_LE(std::abs(r.br().x - (c.at.x + c.side)), 4) << r;
  EXPECT_LE(std::abs(r.br().y - (c.at.y + c.side)), 4) << r;
  EXPECT_NEAR(found->scale, c.scale, 0.05 * c.scale);
  EXPECT_GT(found->confidence, 0.3);
  EXPECT_EQ(found->map, "main");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, MinimapFinder,
    ::testing::Values(
        Case{"top_right", {1920, 1080}, {1660, 30}, 220, 2.0, 0.0, false},
        Case{"bottom_left_turned", {1920, 1080}, {40, 880}, 160, 1.0, 35.0, false},
        Case{"square", {1920, 1080}, {1700, 840}, 180, 1.5, 0.0, true},
        Case{"large_zoomed_out", {1920, 1080}, {760, 300}, 320, 2.5, -70.0, false},
        Case{"wide_screen", {2560, 1440}, {2270, 40}, 250, 2.0, 10.0, false},
        Case{"framed", {1366, 768}, {520, 80}, 150, 2.0, -89.0, false, 3},
        Case{"framed_turned", {1366, 768}, {1100, 60}, 170, 2.0, 60.0, false, 5},
        Case{"framed_square", {1366, 768}, {40, 500}, 160, 1.5, 0.0, true, 3},
        Case{"flat_at_the_rim", {1920, 1080}, {1650, 40}, 230, 1.5, 20.0, false, 0, 0.35},
        Case{"square_flat_at_a_side", {1920, 1080}, {1660, 50}, 210, 1.5, 0.0, true, 0, 0.4},
        // A small minimap on a large screen: at half size the ratio test
        // keeps too few of its matches for a pose.
        Case{"small_in_a_wide_screens_corner", {2560, 1440}, {2364, 62}, 130, 1.2, 75.0, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Plain ground on the map itself across the middle of a square minimap: the
// gradients agree only in a ring near its sides, the plain ground by its
// brightness.
TEST_F(MinimapFinder, FindsAMinimapOverPlainGround) {
  const MapPair& sample = set_->maps[0].maps;
  cv::Mat logic = sample.logic_map_bgr(cv::Rect(0, 0, 1280, 960)).clone();
  const cv::Point2d centre(700, 480);
  const int side = 200;
  const double scale = 1.2;
  const int plain = static_cast<int>(side * scale * 0.7);
  const cv::Rect patch(cvRound(centre.x) - plain / 2, cvRound(centre.y) - plain / 2, plain, plain);
  logic(patch).setTo(cv::mean(logic(patch)));
  const test::MapFixture fx(logic);
  const MapSet set = map_set_of(MapData{fx.maps, fx.anchors});
  for (const double heading : {0.0, 25.0}) {
    cv::Mat screen = sample::game_screen({1920, 1080}, 4);
    const cv::Point at(1680, 40);
    sample::draw_minimap_on(screen, logic, {at, side, centre, scale, heading, true, 0});
    const auto found = find_minimap(screen, set, fx.settings);
    ASSERT_TRUE(found) << "heading " << heading;
    const cv::Rect& r = found->rect;
    EXPECT_LE(std::abs(r.x - at.x), 4) << r;
    EXPECT_LE(std::abs(r.y - at.y), 4) << r;
    EXPECT_LE(std::abs(r.br().x - (at.x + side)), 4) << r;
    EXPECT_LE(std::abs(r.br().y - (at.y + side)), 4) << r;
  }
}

// One screenshot, one answer: whatever drew random numbers before on the
// thread (another search, the tracker's RANSAC) changes nothing.
TEST_F(MinimapFinder, TheSameScreenGivesTheSameAnswer) {
  cv::Mat screen = sample::game_screen({1920, 1080}, 5);
  const MapPair& map = set_->maps[0].maps;
  sample::draw_minimap_on(
      screen, map.logic_map_bgr,
      {{1660, 30}, 220, {map.map_width * 0.55, map.map_height * 0.45}, 2.0, 30.0, false, 0});
  const auto first = find_minimap(screen, *set_, *settings_);
  ASSERT_TRUE(first);
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; n < 1000 * i + 7; ++n) {
      cv::theRNG().next();
      std::rand();
    }
    const auto again = find_minimap(screen, *set_, *settings_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rect, first->rect);
    EXPECT_EQ(again->inliers, first->inliers);
    EXPECT_EQ(again->confidence, first->confidence);
  }
}

TEST_F(MinimapFinder, ScreensWithoutTheMinimapFindNothing) {
  cv::Mat noise(1080, 1920, CV_8UC3);
  cv::randu(noise, 0, 255);
  for (const cv::Mat& screen :
       {sample::game_screen({1920, 1080}, 2), sample::game_screen({1280, 720}, 3), noise,
        cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0))})
    EXPECT_FALSE(find_minimap(screen, *set_, *settings_));
  EXPECT_THROW(find_minimap(cv::Mat(), *set_, *settings_), std::invalid_argument);
}

}  // namespace
}  // namespace mmt
