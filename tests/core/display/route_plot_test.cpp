// The route picture: the drawn line passes through the track's points, in
// the colour of each, and breaks where the track does.

#include <gtest/gtest.h>

#include "core/display/route_plot.h"

namespace mmt {
namespace {

// True when a pixel within `r` of `p` has `colour`.
bool colour_near(const cv::Mat& img, cv::Point2d p, const cv::Scalar& colour, int r = 1) {
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const cv::Point q(static_cast<int>(std::lround(p.x)) + dx,
                        static_cast<int>(std::lround(p.y)) + dy);
      if (!q.inside(cv::Rect(0, 0, img.cols, img.rows))) continue;
      const cv::Vec3b v = img.at<cv::Vec3b>(q);
      if (std::abs(v[0] - colour[0]) + std::abs(v[1] - colour[1]) + std::abs(v[2] - colour[2]) < 30)
        return true;
    }
  return false;
}

std::optional<RoutePoint> fix(int x, int y) { return RoutePoint{{x, y}, false}; }
std::optional<RoutePoint> hold(int x, int y) { return RoutePoint{{x, y}, true}; }

TEST(RoutePlot, PassesThroughTheTrackInTheColoursOfFixesAndHolds) {
  const cv::Mat map(1200, 1600, CV_8UC3, cv::Scalar(90, 110, 100));
  std::vector<std::optional<RoutePoint>> track;
  for (int i = 0; i <= 40; ++i) track.push_back(fix(300 + 10 * i, 400 + 5 * i));  // a walk
  for (int i = 0; i < 5; ++i) track.push_back(hold(700, 600));                    // held
  track.push_back(std::nullopt);                                                  // loading
  for (int i = 0; i <= 30; ++i) track.push_back(fix(1200 - 8 * i, 900));          // elsewhere
  const RoutePlot plot = plot_route(map, track, 200.0);
  ASSERT_FALSE(plot.image.empty());
  EXPECT_TRUE(plot.crop.contains({300, 400}) && plot.crop.contains({1200, 900}));
  // Every point but those under the start and end markers.
  for (std::size_t i = 3; i + 3 < track.size(); ++i) {
    if (!track[i] || !track[i - 1] || !track[i + 1]) continue;
    const cv::Scalar want = track[i]->inertial ? kRouteHoldColour : kRouteFixColour;
    // Holds sit on one point, and are drawn over the fix they hold.
    if (track[i]->inertial || track[i + 1]->inertial) continue;
    EXPECT_TRUE(colour_near(plot.image, plot.to_image(track[i]->pos), want)) << i;
  }
  // No line across the teleport: halfway between the two walks is map.
  const cv::Point2d mid = plot.to_image(cv::Point2d((700 + 1200) / 2.0, (600 + 900) / 2.0));
  EXPECT_FALSE(colour_near(plot.image, mid, kRouteFixColour, 3));
  // The start is green, the end red.
  EXPECT_TRUE(colour_near(plot.image, plot.to_image({300, 400}), cv::Scalar(60, 220, 60), 0));
  EXPECT_TRUE(colour_near(plot.image, plot.to_image({960, 900}), cv::Scalar(40, 40, 230), 0));
}

TEST(RoutePlot, AHeldStretchIsDrawnInTheHoldColour) {
  const cv::Mat map(600, 800, CV_8UC3, cv::Scalar(90, 110, 100));
  std::vector<std::optional<RoutePoint>> track = {fix(100, 100), fix(110, 100)};
  for (int i = 0; i <= 20; ++i) track.push_back(hold(120 + 10 * i, 100));
  track.push_back(fix(330, 100));
  const RoutePlot plot = plot_route(map, track, 200.0);
  EXPECT_TRUE(colour_near(plot.image, plot.to_image({225, 100}), kRouteHoldColour));
}

TEST(RoutePlot, ABigMapIsScaledDownAndAnEmptyTrackDrawsNothing) {
  const cv::Mat map(5000, 6000, CV_8UC3, cv::Scalar(90, 110, 100));
  const RoutePlot plot = plot_route(map, {fix(200, 200), fix(5800, 4800)}, 1e9, 1000);
  EXPECT_EQ(std::max(plot.image.cols, plot.image.rows), 1000);
  EXPECT_TRUE(colour_near(plot.image, plot.to_image({3000, 2500}), kRouteFixColour));
  EXPECT_TRUE(plot_route(map, {std::nullopt, std::nullopt}, 200.0).image.empty());
}

}  // namespace
}  // namespace mmt
