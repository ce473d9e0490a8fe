// The turned view's own bilinear sampling against OpenCV's warp on a real
// map: turns, zooms, the map's edges and corners, views off the map, sizes
// that leave partial vector steps, and maps too small for a 2 x 2 sample.

#include "core/display/view_warp.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_support.h"

namespace mmt {
namespace {

const cv::Scalar kBackground(0x2b, 0x2b, 0x2b);

// View pixel (u, v) shows the map at centre + R(heading) (u - W/2, v - H/2) scale.
cv::Matx23d turned(cv::Point2d centre, double heading_deg, double scale, cv::Size size) {
  const double h = heading_deg * CV_PI / 180.0, a = scale * std::cos(h), b = scale * std::sin(h);
  const double cu = size.width / 2.0, cv_ = size.height / 2.0;
  return {a, -b, centre.x - a * cu + b * cv_, b, a, centre.y - b * cu - a * cv_};
}

// A warp with a buffer of its own: nothing left in it by other views.
cv::Mat warp(const cv::Mat& map, const cv::Matx23d& m, cv::Size size, WarpPath path) {
  ViewWarpBuffer fresh;
  return _warp_view_bgr(map, m, size, kBackground, path, fresh);
}

struct Difference {
  double largest, mean;
};
Difference difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  double largest = 0;
  cv::minMaxLoc(d.reshape(1), nullptr, &largest);
  const cv::Scalar m = cv::mean(d);
  return {largest, (m[0] + m[1] + m[2]) / 3.0};
}

TEST(ViewWarp, SamplesAsOpenCvDoesInEveryTurnZoomAndPlace) {
  const cv::Mat map = test::bundled_logic_bgr({900, 700});
  struct Case {
    const char* what;
    cv::Point2d centre;
    double heading, scale;
    cv::Size size;
  };
  const Case cases[] = {
      {"north up, whole pixels", {450, 350}, 0.0, 1.0, {400, 400}},
      {"turned", {450.3, 350.7}, 30.0, 0.667, {400, 400}},
      {"turned back across north", {451.9, 349.2}, -135.0, 1.0, {400, 400}},
      {"a quarter turn", {300.5, 300.5}, 90.0, 1.3, {320, 250}},
      {"zoomed out", {450, 350}, 200.0, 1.4, {250, 250}},
      {"odd size, partial steps", {400.25, 300.75}, 17.0, 0.8, {401, 399}},
      {"narrower than a step", {400, 300}, 45.0, 1.0, {7, 3}},
      {"one pixel", {400.5, 300.5}, 10.0, 1.0, {1, 1}},
      {"at the map's corner", {3.5, 2.5}, 33.0, 1.0, {300, 300}},
      {"at the far edge", {895.0, 350.0}, 75.0, 0.9, {300, 300}},
      {"half off the bottom", {450.0, 699.0}, 180.0, 1.0, {300, 300}},
  };
  for (const Case& c : cases) {
    const cv::Matx23d m = turned(c.centre, c.heading, c.scale, c.size);
    const cv::Mat own = warp(map, m, c.size, WarpPath::own);
    const cv::Mat ref = warp(map, m, c.size, WarpPath::opencv);
    ASSERT_EQ(own.size(), c.size) << c.what;
    ASSERT_EQ(own.type(), CV_8UC3) << c.what;
    const Difference d = difference(own, ref);
    // OpenCV weighs in 32ths of a pixel, the own loop in 256ths: a step of
    // 255 between neighbours may differ by up to 255 / 64.
    EXPECT_LE(d.largest, 6.0) << c.what;
    EXPECT_LE(d.mean, 0.8) << c.what;
    // The vector loop computes what the pixel-at-a-time loop does.
    const cv::Mat portable = warp(map, m, c.size, WarpPath::portable);
    EXPECT_EQ(cv::norm(own, portable, cv::NORM_INF), 0.0) << c.what;
  }
}

// One buffer through views that jump, turn, zoom and change size, as a
// player's window does. Each view copies only the pixels it reads, so the
// rest of the buffer holds earlier views' pixels: a read outside the copy
// would show as a difference from the pixel-at-a-time loop, which reads the
// map itself.
TEST(ViewWarp, OneBufferAcrossViewsReadsOnlyWhatEachViewCopied) {
  const cv::Mat map = test::bundled_logic_bgr({2400, 1600});
  cv::RNG rng(20270103);
  ViewWarpBuffer buffer;
  cv::Point2d centre(1200, 800);
  for (int i = 0; i < 400; ++i) {
    const cv::Size size(rng.uniform(1, 300), rng.uniform(1, 300));
    // Mostly steps, now and then a jump.
    if (rng.uniform(0, 10) == 0)
      centre = {rng.uniform(-150.0, 2550.0), rng.uniform(-150.0, 1750.0)};
    else
      centre += cv::Point2d(rng.uniform(-40.0, 40.0), rng.uniform(-40.0, 40.0));
    const cv::Matx23d m = turned(centre, rng.uniform(-180.0, 180.0), rng.uniform(0.3, 1.9), size);
    const cv::Mat own = _warp_view_bgr(map, m, size, kBackground, WarpPath::own, buffer);
    ASSERT_EQ(cv::norm(own, warp(map, m, size, WarpPath::portable), cv::NORM_INF), 0.0)
        << "view " << i << ": " << size << " at " << centre;
  }
  // Another map of the same size after it: nothing of the first one shows.
  const cv::Mat other = map / 2;
  const cv::Matx23d m = turned({350, 250}, 30, 1.0, {300, 300});
  (void)_warp_view_bgr(map, m, {300, 300}, kBackground, WarpPath::own, buffer);
  const cv::Mat own = _warp_view_bgr(other, m, {300, 300}, kBackground, WarpPath::own, buffer);
  EXPECT_EQ(cv::norm(own, warp(other, m, {300, 300}, WarpPath::portable), cv::NORM_INF), 0.0);
}

TEST(ViewWarp, WholePixelShiftsAreExactAndTheOutsideIsTheBackground) {
  const cv::Mat map = test::bundled_logic_bgr({600, 400});
  const cv::Size size(300, 200);
  // Shifted by whole pixels: every weight is zero, the view is the crop.
  const cv::Mat shifted = warp(map, {1, 0, 120, 0, 1, 70}, size, WarpPath::own);
  EXPECT_EQ(cv::norm(shifted, map(cv::Rect(120, 70, 300, 200)), cv::NORM_INF), 0.0);

  // Off the map: all background, the same colour OpenCV's border gives.
  for (const cv::Matx23d& m :
       {cv::Matx23d(1, 0, -5000, 0, 1, 0), cv::Matx23d(0.7, -0.7, 1e7, 0.7, 0.7, -1e7)}) {
    const cv::Mat off = warp(map, m, size, WarpPath::own);
    EXPECT_EQ(cv::norm(off, cv::Mat(size, CV_8UC3, kBackground), cv::NORM_INF), 0.0);
  }

  // Over the corner: beyond a pixel from the map all background, inside it the map.
  const cv::Mat corner = warp(map, {1, 0, -150, 0, 1, -100}, size, WarpPath::own);
  EXPECT_EQ(corner.at<cv::Vec3b>(50, 50), cv::Vec3b(0x2b, 0x2b, 0x2b));
  EXPECT_EQ(corner.at<cv::Vec3b>(150, 200), map.at<cv::Vec3b>(50, 50));
}

TEST(ViewWarp, MapsTooSmallForAFullSampleAndEmptyViewsNeitherCrashNorReadOutside) {
  for (const cv::Size map_size : {cv::Size(1, 1), cv::Size(2, 1), cv::Size(1, 3), cv::Size(2, 2)}) {
    const cv::Mat map(map_size, CV_8UC3, cv::Scalar(10, 200, 90));
    const cv::Matx23d m = turned({0.5, 0.5}, 25.0, 0.05, {40, 40});
    const cv::Mat own = warp(map, m, {40, 40}, WarpPath::own);
    const cv::Mat ref = warp(map, m, {40, 40}, WarpPath::opencv);
    EXPECT_LE(difference(own, ref).largest, 6.0) << map_size;
  }
  const cv::Mat map(10, 10, CV_8UC3, cv::Scalar::all(0));
  ViewWarpBuffer buffer;
  EXPECT_TRUE(warp_view_bgr(map, {1, 0, 0, 0, 1, 0}, {0, 5}, kBackground, buffer).empty());
}

}  // namespace
}  // namespace mmt
