// Placing a frame without SIFT: registration around a predicted pose.

#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/map/map_mask.h"
#include "core/tracking/pose_probe.h"
#include "test_support.h"

namespace mmt {
namespace {

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cv::Mat gray;
    cv::cvtColor(test::textured_bgr({900, 700}, 17), gray, cv::COLOR_BGR2GRAY);
    map_gray_ = new cv::Mat(gray);
    map_tpl_ = new cv::Mat(_build_template_feature_image(gray));
    map_tpl_half_ = new cv::Mat;
    cv::resize(*map_tpl_, *map_tpl_half_, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
  }
  static void TearDownTestSuite() {
    delete map_gray_;
    delete map_tpl_;
    delete map_tpl_half_;
  }
  // The map as the tracker has it, or without the half-size image.
  static ProbeMap map(bool with_half = true) {
    static const cv::Mat none;
    return {*map_tpl_, with_half ? *map_tpl_half_ : none};
  }
  // The 150 x 150 minimap at `centre`, turned by `heading`, `scale` map
  // pixels per captured pixel, as its template feature image.
  static cv::Mat minimap_tpl(cv::Point2d centre, double heading, double scale) {
    const double t = heading * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    const cv::Mat M =
        (cv::Mat_<double>(2, 3) << scale * c, -scale * s, centre.x - scale * (c * 75 - s * 75),
         scale * s, scale * c, centre.y - scale * (s * 75 + c * 75));
    cv::Mat view;
    cv::warpAffine(*map_gray_, view, M, {150, 150}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return _build_template_feature_image(view);
  }
  static cv::Mat* map_gray_;
  static cv::Mat* map_tpl_;
  static cv::Mat* map_tpl_half_;
};

cv::Mat* Probe::map_gray_ = nullptr;
cv::Mat* Probe::map_tpl_ = nullptr;
cv::Mat* Probe::map_tpl_half_ = nullptr;

TEST_F(Probe, FindsTheMinimapNearThePredictionToAPixelAndADegree) {
  struct Case {
    cv::Point2d truth, predicted;
    double heading, last_heading, scale, last_scale;
    bool masked;
  };
  for (const Case& c : {
           Case{{400, 300}, {406, 296}, 0, 0, 1.0, 1.0, false},
           Case{{450, 350}, {444, 357}, 33, 30, 1.0, 1.0, true},
           Case{{420, 330}, {430, 322}, -92, -90, 1.5, 1.5, true},
           Case{{380, 320}, {384, 318}, 7.5, 0, 1.0, 1.0, true},  // beyond the first headings tried
           Case{{380, 320}, {383, 317}, -14, 0, 1.0, 1.0, true},  // a jolt of the camera
           Case{{430, 310}, {428, 313}, 10.4, 10, 1.0, 1.01, true},  // the map scale drifted
           Case{{410, 320}, {412, 318}, 5, 5, 1.03, 1.0, true},      // a zoom ran ahead of it
           Case{{410, 320}, {409, 321}, -3, -3, 0.97, 1.0, true},
       }) {
    cv::Mat mask;
    if (c.masked) {
      mask = cv::Mat::zeros(150, 150, CV_8U);
      cv::circle(mask, {75, 75}, 73, cv::Scalar(255), -1);
    }
    for (const bool with_half : {true, false}) {
      const auto hit = probe_pose(map(with_half), minimap_tpl(c.truth, c.heading, c.scale), mask,
                                  c.predicted, c.last_heading, c.last_scale, ProbeParams{});
      ASSERT_TRUE(hit) << c.heading << " " << with_half;
      EXPECT_LT(cv::norm(hit->centre - c.truth), 1.0) << c.heading << " " << with_half;
      EXPECT_NEAR(hit->heading_deg, c.heading, 1.0) << c.heading << " " << with_half;
      EXPECT_NEAR(hit->scale, c.scale, 0.011) << c.heading << " " << with_half;
    }
  }
}

TEST_F(Probe, RefusesWhenTheMinimapIsNotWherePredicted) {
  const cv::Mat tpl = minimap_tpl({400, 300}, 0, 1.0);
  EXPECT_FALSE(probe_pose(map(), tpl, {}, {600, 450}, 0, 1.0, ProbeParams{}));
  // Turned further than the widest headings tried: the best lies at their edge.
  EXPECT_FALSE(probe_pose(map(), tpl, {}, {400, 300}, 25, 1.0, ProbeParams{}));
  EXPECT_FALSE(probe_pose(map(), tpl, {}, {400, 300}, 90, 1.0, ProbeParams{}));
  // Zoomed further than the widest scales tried: the sharp peak is lost, and
  // the full step measures it; the wider look may place it, but only where
  // it is.
  ProbeParams narrow;
  narrow.wide_min_margin = 0.0;
  EXPECT_FALSE(probe_pose(map(), tpl, {}, {400, 300}, 0, 1.08, narrow));
  if (const auto hit = probe_pose(map(), tpl, {}, {400, 300}, 0, 1.08, ProbeParams{})) {
    EXPECT_LT(cv::norm(hit->centre - cv::Point2d(400, 300)), 1.0);
  }
  const cv::Mat flat(150, 150, CV_8U, cv::Scalar(0));
  EXPECT_FALSE(probe_pose(map(), flat, {}, {400, 300}, 0, 1.0, ProbeParams{}));
}

// Ground of broad soft shapes gives a broad correlation peak: the wider look
// places it where the shapes single it out, and refuses stripes, where
// nothing or little fixes the place along them.
struct GroundCase {
  const char* name;
  cv::Mat (*gray)();
  bool placed;
};

cv::Mat soft_blotches() {
  cv::Mat noise(700, 900, CV_32F);
  cv::RNG(5).fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, {}, 30);
  cv::Mat out;
  cv::normalize(noise, out, 60, 190, cv::NORM_MINMAX, CV_8U);
  return out;
}

cv::Mat soft_stripes() {
  cv::Mat out(700, 900, CV_8U);
  for (int y = 0; y < out.rows; ++y)
    for (int x = 0; x < out.cols; ++x)
      out.at<uchar>(y, x) = cv::saturate_cast<uchar>(128 + 60 * std::sin(x * 2 * CV_PI / 70));
  return out;
}

// Blotches over stripes: the stripes' edges dominate, and the place along
// them is barely fixed.
cv::Mat faint_blotches_on_stripes() {
  cv::Mat out;
  cv::addWeighted(soft_stripes(), 0.4, soft_blotches(), 0.6, 0, out);
  return out;
}

TEST(ProbeOnSmoothGround, TheWiderLookPlacesOnlyWhatTheShapesSingleOut) {
  for (const GroundCase& c :
       {GroundCase{"blotches", soft_blotches, true}, GroundCase{"stripes", soft_stripes, false},
        GroundCase{"faint blotches on stripes", faint_blotches_on_stripes, false}}) {
    SCOPED_TRACE(c.name);
    const cv::Mat gray = c.gray();
    const cv::Mat tpl_map = _build_template_feature_image(gray);
    cv::Mat half;
    cv::resize(tpl_map, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    const ProbeMap map{tpl_map, half};
    const cv::Point2d truth(430, 330);
    const cv::Mat M = (cv::Mat_<double>(2, 3) << 2, 0, truth.x - 150, 0, 2, truth.y - 150);
    cv::Mat view;
    cv::warpAffine(gray, view, M, {150, 150}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    const cv::Mat tpl = _build_template_feature_image(view);
    ProbeParams narrow;
    narrow.wide_min_margin = 0.0;
    const cv::Point2d predicted = truth + cv::Point2d(9, -7);
    EXPECT_FALSE(probe_pose(map, tpl, {}, predicted, 0, 2.0, narrow)) << "the peak is broad";
    const auto hit = probe_pose(map, tpl, {}, predicted, 0, 2.0, ProbeParams{});
    ASSERT_EQ(hit.has_value(), c.placed);
    if (hit) {
      EXPECT_LT(cv::norm(hit->centre - truth), 2.0);
    }
  }
}

// The blurred grey images, the map's at half its size only: searched there,
// coarse and fine, under grain whose outlines would place nothing.
TEST(ProbeOnSmoothGround, AMapAtHalfSizeOnlyIsSearchedThere) {
  const cv::Mat gray = soft_blotches();
  const cv::Mat half = soft_image_at_half(gray);
  const cv::Point2d truth(430, 330);
  const cv::Mat M = (cv::Mat_<double>(2, 3) << 2, 0, truth.x - 150, 0, 2, truth.y - 150);
  cv::Mat view, grain(150, 150, CV_8S);
  cv::warpAffine(gray, view, M, {150, 150}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::RNG(3).fill(grain, cv::RNG::NORMAL, 0, 16);
  cv::add(view, grain, view, cv::noArray(), CV_8U);
  const cv::Mat none;
  const cv::Point2d predicted = truth + cv::Point2d(9, -7);
  const auto hit = probe_pose({none, half}, soft_image(view), {}, predicted, 0, 2.0, ProbeParams{});
  ASSERT_TRUE(hit);
  EXPECT_LT(cv::norm(hit->centre - truth), 2.0);
  const cv::Mat tpl_map = _build_template_feature_image(gray);
  EXPECT_FALSE(probe_pose({tpl_map, none}, _build_template_feature_image(view), {}, predicted, 0,
                          2.0, ProbeParams{}))
      << "the grain's outlines";
  EXPECT_FALSE(probe_pose({none, none}, soft_image(view), {}, predicted, 0, 2.0, ProbeParams{}));
}

// The margin a broad peak needs: the fixed one, less near a perfect score,
// never below half of it.
TEST(ProbeOnSmoothGround, APeakNearAPerfectScoreNeedsLessOfAMargin) {
  struct Case {
    double share, score, needed;
  };
  const Case cases[] = {{0.5, 0.6, 0.10}, {0.5, 0.8, 0.10},  {0.5, 0.86, 0.07}, {0.5, 0.95, 0.05},
                        {0.5, 1.0, 0.05}, {0.0, 0.95, 0.10}, {1.0, 0.95, 0.05}, {0.25, 0.7, 0.075}};
  for (const Case& c : cases) {
    ProbeParams p;
    p.wide_shortfall_share = c.share;
    EXPECT_NEAR(wide_margin_needed(p, c.score), c.needed, 1e-12)
        << "share " << c.share << ", score " << c.score;
  }
  ProbeParams off;
  off.wide_min_margin = 0.0;
  EXPECT_EQ(wide_margin_needed(off, 0.99), 0.0);
}

}  // namespace
}  // namespace mmt
