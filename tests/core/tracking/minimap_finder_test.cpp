// The minimap found on screenshots of a busy game screen: round and square
// minimaps at different places, sizes, scales and headings, and screens
// without one.

#include "core/tracking/minimap_finder.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "sample/minimap_render.h"
#include "sample/sample_maps.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

// A 3D game's screen: terrain the maps do not show, and a few panels with text.
cv::Mat game_screen(cv::Size size, unsigned seed) {
  cv::Mat terrain = sample::make_terrain_map(size, seed + 100);
  cv::Mat screen;
  cv::cvtColor(terrain, screen, cv::COLOR_BGRA2BGR);
  cv::RNG rng(seed);
  for (int i = 0; i < 6; ++i) {
    const cv::Rect panel(rng.uniform(0, size.width - 300), rng.uniform(0, size.height - 120),
                         rng.uniform(120, 300), rng.uniform(40, 120));
    cv::rectangle(screen, panel, cv::Scalar(40, 36, 30), cv::FILLED);
    cv::putText(screen, "Quest log 12/40", panel.tl() + cv::Point(8, 30), cv::FONT_HERSHEY_SIMPLEX,
                0.7, cv::Scalar(220, 220, 220), 2);
  }
  return screen;
}

struct Case {
  const char* name;
  cv::Size screen;
  cv::Point at;  // the minimap's top left on the screen
  int side;      // its side on the screen
  double scale;  // map pixels per screen pixel
  double heading;
  bool square;
  int frame = 0;  // a frame line this many pixels outside the minimap (0: none)
};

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

// What the minimap shows: the round one as the game draws it, or a square
// one cut from inside a bigger round one.
cv::Mat minimap(const MapPair& map, const Case& c) {
  sample::MinimapStyle style;
  style.map_per_pixel = c.scale;
  style.size = c.square ? int(std::ceil(c.side * 1.45)) : c.side;
  const cv::Point2d centre(map.map_width * 0.55, map.map_height * 0.45);
  cv::Mat round = sample::render_minimap(map.logic_map_bgr, centre, c.heading, style, 7);
  if (!c.square) return round;
  const int off = (round.cols - c.side) / 2;
  return round(cv::Rect(off, off, c.side, c.side)).clone();
}

TEST_P(MinimapFinder, FindsTheMinimapWithin4PixelsOnEachEdge) {
  const Case& c = GetParam();
  cv::Mat screen = game_screen(c.screen, 1);
  const cv::Rect box(c.at, cv::Size(c.side, c.side));
  if (c.frame > 0) {  // a dark surround with a grey frame line, as games draw one
    const auto around = [&](int d) {
      return cv::Rect(box.x - d, box.y - d, box.width + 2 * d, box.height + 2 * d);
    };
    cv::rectangle(screen, around(c.frame + 5), cv::Scalar(34, 30, 27), cv::FILLED);
    cv::rectangle(screen, around(c.frame + 1), cv::Scalar(90, 90, 90), 2);
  }
  minimap(set_->maps[0].maps, c).copyTo(screen(box));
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
    ::testing::Values(Case{"top_right", {1920, 1080}, {1660, 30}, 220, 2.0, 0.0, false},
                      Case{"bottom_left_turned", {1920, 1080}, {40, 880}, 160, 1.0, 35.0, false},
                      Case{"square", {1920, 1080}, {1700, 840}, 180, 1.5, 0.0, true},
                      Case{"large_zoomed_out", {1920, 1080}, {760, 300}, 320, 2.5, -70.0, false},
                      Case{"wide_screen", {2560, 1440}, {2270, 40}, 250, 2.0, 10.0, false},
                      Case{"framed", {1366, 768}, {520, 80}, 150, 2.0, -89.0, false, 3},
                      Case{"framed_turned", {1366, 768}, {1100, 60}, 170, 2.0, 60.0, false, 5},
                      Case{"framed_square", {1366, 768}, {40, 500}, 160, 1.5, 0.0, true, 3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MinimapFinder, ScreensWithoutTheMinimapFindNothing) {
  cv::Mat noise(1080, 1920, CV_8UC3);
  cv::randu(noise, 0, 255);
  for (const cv::Mat& screen : {game_screen({1920, 1080}, 2), game_screen({1280, 720}, 3), noise,
                                cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0))})
    EXPECT_FALSE(find_minimap(screen, *set_, *settings_));
  EXPECT_THROW(find_minimap(cv::Mat(), *set_, *settings_), std::invalid_argument);
}

}  // namespace
}  // namespace mmt
