// Finding the minimap on whole maps by their blurred grey alone.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "core/map/map_mask.h"
#include "core/tracking/soft_search.h"
#include "test_support.h"

namespace mmt {
namespace {

using test::rolling_ground;

cv::Mat disc_mask() {
  cv::Mat mask(150, 150, CV_8U, cv::Scalar(0));
  cv::circle(mask, {75, 75}, 63, 255, cv::FILLED);
  return mask;
}

// The 150 x 150 minimap at `centre`, turned so that `heading` points up,
// `scale` map pixels per captured pixel, with grain the map lacks.
cv::Mat grainy_minimap(const cv::Mat& map, cv::Point2d centre, double heading, double scale) {
  const double t = heading * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
  const cv::Mat M =
      (cv::Mat_<double>(2, 3) << scale * c, -scale * s, centre.x - scale * (c * 74.5 - s * 74.5),
       scale * s, scale * c, centre.y - scale * (s * 74.5 + c * 74.5));
  cv::Mat view, grain(150, 150, CV_16S);
  cv::warpAffine(map, view, M, {150, 150}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::RNG(7).fill(grain, cv::RNG::NORMAL, 0, 14);
  cv::add(view, grain, view, cv::noArray(), CV_8U);
  return view;
}

std::vector<double> every_15_degrees() {
  std::vector<double> h;
  for (int k = 0; k < 24; ++k) h.push_back(-180.0 + 15.0 * k);
  return h;
}

TEST(SoftSearch, InscribedSquareOfADisc) {
  EXPECT_EQ(inscribed_square_side({}, {150, 120}), 120);
  const int side = inscribed_square_side(disc_mask(), {150, 150});
  EXPECT_NEAR(side, 63 * std::sqrt(2.0), 2.0);
  EXPECT_EQ(inscribed_square_side(cv::Mat::zeros(150, 150, CV_8U), {150, 150}), 0);
}

// Two maps of rolling ground: the minimap is found on the right one, near
// its place and heading, whichever heading it was turned to.
TEST(SoftSearch, FindsTheMapThePlaceAndTheHeading) {
  const cv::Mat a = rolling_ground({1800, 1400}, 11, 14), b = rolling_ground({1600, 1200}, 12, 14);
  const cv::Mat ha = soft_image_at_half(a), hb = soft_image_at_half(b);
  struct Case {
    int map;
    cv::Point2d at;
    double heading, scale;
  };
  for (const Case& c : {Case{0, {600, 500}, 40, 2.0}, Case{1, {1100, 700}, -120, 2.0},
                        Case{0, {1300, 900}, 0, 1.5}, Case{1, {500, 800}, 170, 2.5}}) {
    SCOPED_TRACE(c.map * 10000 + c.at.x);
    const cv::Mat minimap = grainy_minimap(c.map == 0 ? a : b, c.at, c.heading, c.scale);
    const auto hit = search_soft_whole_maps({&ha, &hb}, soft_image(minimap), disc_mask(), c.scale,
                                            every_15_degrees(), SoftSearchParams{});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->map, c.map);
    EXPECT_LT(cv::norm(hit->centre - c.at), 4 * c.scale * 63 * std::sqrt(2.0) / 24);
    EXPECT_LE(std::abs(std::remainder(hit->heading_deg - c.heading, 360.0)), 7.5 + 1e-9);
    EXPECT_GT(hit->score - hit->rival, 0.07);
  }
}

// Maps drawn at different scales (a cave's map at another resolution than
// the overworld's): each searched at its own, the minimap is found on the
// map it shows; at the other map's scale, it is not.
TEST(SoftSearch, SearchesEachMapAtItsOwnScale) {
  const cv::Mat a = rolling_ground({1800, 1400}, 11, 14), b = rolling_ground({1600, 1200}, 12, 14);
  const cv::Mat ha = soft_image_at_half(a), hb = soft_image_at_half(b);
  const cv::Point2d at(800, 600);
  const cv::Mat minimap = soft_image(grainy_minimap(b, at, 30, 1.4));
  const auto own = search_soft_whole_maps({&ha, &hb}, minimap, disc_mask(), {2.0, 1.4},
                                          every_15_degrees(), SoftSearchParams{});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->map, 1);
  EXPECT_LT(cv::norm(own->centre - at), 4 * 1.4 * 63 * std::sqrt(2.0) / 24);
  const auto other = search_soft_whole_maps({&ha, &hb}, minimap, disc_mask(), 2.0,
                                            every_15_degrees(), SoftSearchParams{});
  EXPECT_FALSE(other && other->map == 1 && cv::norm(other->centre - at) < 40);
  EXPECT_FALSE(search_soft_whole_maps({&ha, &hb}, minimap, disc_mask(), std::vector<double>{2.0},
                                      every_15_degrees(), SoftSearchParams{}))
      << "a scale for each map, or none";
}

// A minimap between the grid's headings and scales: the best places are
// registered once more between them, which brings the true place's score
// back and measures its heading and scale more closely.
TEST(SoftSearch, RefinesTheHeadingAndTheScaleBetweenTheGridsSteps) {
  const cv::Mat a = rolling_ground({1800, 1400}, 11, 14);
  const cv::Mat ha = soft_image_at_half(a);
  const cv::Point2d at(900, 600);
  const cv::Mat minimap = soft_image(grainy_minimap(a, at, 52.0, 2.2));
  SoftSearchParams grid_only;
  grid_only.refine_heading_step = 0;
  grid_only.min_score = grid_only.min_margin = 0;
  SoftSearchParams refined = grid_only;
  refined.refine_heading_step = 2.5;
  refined.refine_zoom = 0.05;
  const auto coarse =
      search_soft_whole_maps({&ha}, minimap, disc_mask(), 2.0, every_15_degrees(), grid_only);
  const auto fine =
      search_soft_whole_maps({&ha}, minimap, disc_mask(), 2.0, every_15_degrees(), refined);
  ASSERT_TRUE(coarse && fine);
  std::printf("grid: score %.3f at heading %.1f; refined: %.3f at %.1f, scale %.2f\n",
              coarse->score, coarse->heading_deg, fine->score, fine->heading_deg, 2.0 * fine->zoom);
  EXPECT_GT(fine->score, coarse->score + 0.03);
  EXPECT_LE(std::abs(fine->heading_deg - 52.0), 2.5);
  EXPECT_DOUBLE_EQ(fine->zoom, 1.05);
  EXPECT_LT(cv::norm(fine->centre - at), 2.2 * 63 * std::sqrt(2.0) / 24);
}

// The minimap laid on the map at its pose agrees with it, also under a
// panel over a third of it; elsewhere, or on a map it is not from, it does
// not.
TEST(SoftViewAgreement, HighAtThePoseOnlyAndKeptUnderAPanel) {
  const cv::Mat a = rolling_ground({1800, 1400}, 11, 14);
  const cv::Mat ha = soft_image_at_half(a);
  const cv::Point2d at(900, 600);
  const double heading = 35.0, scale = 2.0;
  const cv::Mat minimap = grainy_minimap(a, at, heading, scale);
  cv::Mat panel = minimap.clone();
  panel(cv::Rect(0, 0, 50, 150)).setTo(cv::Scalar(230));
  const cv::Mat mask = disc_mask();
  const auto agreement = [&](const cv::Mat& m, cv::Point2d c, double h, const cv::Mat& map) {
    return soft_view_agreement(map, soft_image(m), mask, c, h, scale);
  };
  EXPECT_GT(agreement(minimap, at, heading, ha), 0.8);
  EXPECT_GT(agreement(panel, at, heading, ha), 0.6);
  EXPECT_LT(agreement(minimap, at + cv::Point2d(300, -200), heading, ha), 0.4);
  EXPECT_LT(agreement(minimap, at, heading + 90, ha), 0.4);
  const cv::Mat other = soft_image_at_half(rolling_ground({1800, 1400}, 99, 14));
  EXPECT_LT(agreement(minimap, at, heading, other), 0.4);
  EXPECT_EQ(agreement(minimap, at, heading, cv::Mat()), -1.0);
}

// Ground that repeats, or a minimap from neither map, singles out no place.
TEST(SoftSearch, RefusesWhatNoPlaceSinglesOut) {
  cv::Mat stripes(1200, 1600, CV_8U);
  for (int y = 0; y < stripes.rows; ++y)
    for (int x = 0; x < stripes.cols; ++x)
      stripes.at<uchar>(y, x) = cv::saturate_cast<uchar>(128 + 50 * std::sin(x * 2 * CV_PI / 90));
  const cv::Mat hs = soft_image_at_half(stripes);
  const cv::Mat on_stripes = grainy_minimap(stripes, {800, 600}, 0, 2.0);
  EXPECT_FALSE(search_soft_whole_maps({&hs}, soft_image(on_stripes), disc_mask(), 2.0,
                                      every_15_degrees(), SoftSearchParams{}));
  const cv::Mat a = rolling_ground({1800, 1400}, 11, 14);
  const cv::Mat ha = soft_image_at_half(a);
  const cv::Mat elsewhere =
      grainy_minimap(rolling_ground({1800, 1400}, 99, 14), {900, 700}, 0, 2.0);
  EXPECT_FALSE(search_soft_whole_maps({&ha}, soft_image(elsewhere), disc_mask(), 2.0,
                                      every_15_degrees(), SoftSearchParams{}));
}

}  // namespace
}  // namespace mmt
