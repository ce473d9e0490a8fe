#include "core/tracking/template_fallback.h"

#include <gtest/gtest.h>

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "core/map/map_mask.h"
#include "core/tracking/masked_correlation.h"
#include "core/tracking/minimap_prep.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {

// ---- angle candidates ------------------------------------------------------------

struct AnglesCase {
  const char* name;
  std::optional<double> centre;
  bool global;
  std::vector<double> expected;  // empty: check the count only
  std::size_t count;
};

void PrintTo(const AnglesCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> steps(double from, double step, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i * step);
  return v;
}

class AngleCandidates : public ::testing::TestWithParam<AnglesCase> {};

TEST_P(AngleCandidates, FollowTheHeadingAndDropRepeats) {
  const auto& c = GetParam();
  auto got = template_angle_candidates(TemplateOptions::from_settings(shipped_settings("/x")),
                                       c.centre, c.global);
  if (!c.expected.empty()) {
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << i;
  }
  EXPECT_EQ(got.size(), c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AngleCandidates,
    ::testing::Values(
        AnglesCase{"local_wraps_at_180", 175.0, false, {145, 155, 165, 175, -175, -165, -155}, 7},
        AnglesCase{"no_heading_is_the_circle", std::nullopt, false, steps(-180, 30, 12), 12},
        AnglesCase{"global_heading_0_has_24", 0.0, true, steps(-180, 15, 24), 24},
        AnglesCase{"global_off_grid_heading_adds_the_circle", 7.3, true, {}, 36}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AngleCandidatesSettings, ZeroLocalStepGivesNoAnglesAndBadCircleStepsFallBack) {
  Settings s = shipped_settings("/x");
  s.set("SIFT_TEMPLATE_LOCAL_ANGLE_STEP", 0.0);
  EXPECT_TRUE(template_angle_candidates(TemplateOptions::from_settings(s), 10.0, false).empty());
  s.set("SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP", -5.0);
  EXPECT_EQ(
      template_angle_candidates(TemplateOptions::from_settings(s), std::nullopt, false).size(),
      12u);
  s.set("SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP", 0.3);  // rounds to 0: one degree, no hang
  EXPECT_EQ(template_angle_candidates(TemplateOptions::from_settings(s), std::nullopt, true).size(),
            360u);
}

// ---- runner-up peak ----------------------------------------------------------------

TEST(PeakSecondBest, MaximumOutsideTheSuppressionSquare) {
  cv::Mat r(50, 60, CV_32F, cv::Scalar(0.1));
  r.at<float>(20, 30) = 0.9f;
  r.at<float>(20, 48) = 0.7f;  // 18 columns away: inside a radius-18 square
  r.at<float>(40, 30) = 0.5f;
  EXPECT_FLOAT_EQ(_peak_second_best(r, {30, 20}, 18), 0.5f);
  EXPECT_FLOAT_EQ(_peak_second_best(r, {30, 20}, 17.9), 0.7f);  // radius truncates to 17
  EXPECT_FLOAT_EQ(_peak_second_best(r, {30, 20}, 0.2), 0.7f);   // never below 1
  EXPECT_EQ(_peak_second_best(r, {30, 20}, 100), -1.0);
  EXPECT_EQ(_peak_second_best(cv::Mat(), {0, 0}, 5), 0.0);
  EXPECT_FLOAT_EQ(r.at<float>(20, 48), 0.7f);  // the map itself is untouched
}

TEST(ResizeWithScale, NeverBelowEightPixelsAndScaleOneIsTheSameImage) {
  cv::Mat img(150, 150, CV_8U, cv::Scalar(1));
  EXPECT_EQ(_resize_with_scale(img, 1.0 + 1e-7, false).data, img.data);
  EXPECT_EQ(_resize_with_scale(img, 0.55, false).size(), cv::Size(82, 82));  // 82.5 -> 82
  EXPECT_EQ(_resize_with_scale(img, 0.01, true).size(), cv::Size(8, 8));
  EXPECT_TRUE(_resize_with_scale(cv::Mat(), 0.5, false).empty());
}

// ---- matching on a real picture --------------------------------------------------------

class TemplateFallback : public ::testing::Test {
 protected:
  TemplateFallback() : fx_(test::textured_bgr({900, 700}, 21)) {
    fx_.settings.set("SIFT_USE_BF_BELOW", std::int64_t{1} << 40);
    rebuild();
  }
  // The tracker reads its settings when it is made.
  void rebuild() {
    tracker_ = test::make_tracker(fx_, std::make_shared<std::deque<cv::Mat>>(), log_);
  }

  // The minimap's template feature image at (cx, cy) when the minimap's up
  // points `heading` degrees clockwise from map up (the map shows turned the
  // other way), and its mask.
  std::pair<cv::Mat, cv::Mat> minimap_at(int cx, int cy, double heading) {
    cv::Mat crop = fx_.maps.logic_map_tpl(cv::Rect(cx - 75, cy - 75, 150, 150)).clone();
    cv::Mat mask = _build_minimap_mask(MinimapOptions::from_settings(fx_.settings), 150, 150);
    auto [turned, unused] = _rotate_query(crop, cv::Mat(), heading);
    return {turned, mask};
  }

  std::optional<TrackerTestAccess::TemplateHit> fallback(const cv::Mat& tpl, const cv::Mat& mask,
                                                         const Lock& lock) {
    return TrackerTestAccess::template_fallback(*tracker_, tpl, mask, lock, false);
  }

  test::MapFixture fx_;
  std::ostringstream log_;
  std::unique_ptr<Tracker> tracker_;
};

TEST(RefineAngles, WrapAroundTheCoarseAngleOrAreItAlone) {
  Settings s = shipped_settings("/x");
  auto got = refine_angle_candidates(TemplateOptions::from_settings(s), 178.0);
  const std::vector<double> want = {172, 174, 176, 178, -180, -178, -176};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9);
  s.set("SIFT_TEMPLATE_REFINE_ANGLE_SPAN", 0.0);
  EXPECT_EQ(refine_angle_candidates(TemplateOptions::from_settings(s), 178.0),
            std::vector<double>{178.0});
}

TEST(TemplateWindows, LocalWindowFloorsAndCeilsAndGrowsToItsCap) {
  Settings s = shipped_settings("/x");
  s.set("SIFT_TEMPLATE_RADIUS", 230.0);
  s.set("SIFT_TEMPLATE_RADIUS_GROW_PER_LOST_FRAME", 32.0);
  s.set("SIFT_TEMPLATE_MAX_RADIUS", 620.0);
  s.set("SIFT_TEMPLATE_REFINE_MARGIN", std::int64_t{128});
  const cv::Size map(1400, 1400);
  // Lock (1000, 1000), 150 x 150 minimap, count 0: columns and rows 695 to 1304.
  EXPECT_EQ(template_search_window(TemplateOptions::from_settings(s), map, 1000, 1000, 0, 150, 150),
            cv::Rect(695, 695, 610, 610));
  // The radius grows by 32 per lost frame up to 620 (614 at 12): clipped by the map here.
  EXPECT_EQ(template_search_window(TemplateOptions::from_settings(s), map, 700, 700, 12, 150, 150),
            cv::Rect(11, 11, 1378, 1378));
  EXPECT_EQ(template_search_window(TemplateOptions::from_settings(s), map, 700, 700, 13, 150, 150),
            cv::Rect(5, 5, 1390, 1390));
  EXPECT_EQ(template_search_window(TemplateOptions::from_settings(s), map, 700, 700, 40, 150, 150),
            cv::Rect(5, 5, 1390, 1390));
  // Near the left edge the window starts at 0 and is narrower.
  EXPECT_EQ(template_search_window(TemplateOptions::from_settings(s), map, 50, 700, 0, 150, 150).x,
            0);
  EXPECT_EQ(
      template_search_window(TemplateOptions::from_settings(s), map, 50, 700, 0, 150, 150).width,
      355);
  // Refine: a coarse centre at x 999.5 gives 796 to 1202 (half to even).
  const cv::Rect r =
      template_refine_window(TemplateOptions::from_settings(s), map, 999.5, 700.0, 150, 150);
  EXPECT_EQ(r.x, 796);
  EXPECT_EQ(r.x + r.width, 1202);
}

TEST_F(TemplateFallback, LocalSearchFindsATurnedMinimapAndStoresTheClockwiseHeading) {
  auto [tpl, mask] = minimap_at(420, 330, 20.0);
  TrackerTestAccess::heading(*tracker_) = 20.0;  // heading from an earlier anchor fix
  auto pos = fallback(tpl, mask, Lock{400, 340, 0});
  ASSERT_TRUE(pos);
  EXPECT_LE(std::abs(pos->at.x - 420), 1);
  EXPECT_LE(std::abs(pos->at.y - 330), 1);
  EXPECT_NEAR(pos->heading, 20.0, 2.0);
}

TEST_F(TemplateFallback, GlobalSearchWithoutALock) {
  auto [tpl, mask] = minimap_at(600, 250, 0.0);
  fx_.settings.set("SIFT_TEMPLATE_GLOBAL_SCALE", 0.5);  // a small map needs a finer coarse pass
  rebuild();
  auto pos = fallback(tpl, mask, Lock{});
  ASSERT_TRUE(pos);
  EXPECT_LE(std::hypot(pos->at.x - 600, pos->at.y - 250), 1.5);
}

TEST_F(TemplateFallback, NothingForTinyTemplatesFarJumpsOrSmallMasks) {
  auto [tpl, mask] = minimap_at(420, 330, 0.0);
  EXPECT_FALSE(fallback(tpl.rowRange(0, 7), mask.rowRange(0, 7), Lock{400, 340, 0}));
  // The hit lies 250 pixels from the lock: beyond 229.5 for a template result.
  fx_.settings.set("SIFT_LOCAL_MAX_JUMP", 170.0);
  fx_.settings.set("SIFT_TEMPLATE_JUMP_SCALE", 1.35);
  fx_.settings.set("SIFT_TEMPLATE_RADIUS", 400.0);
  rebuild();
  EXPECT_FALSE(fallback(tpl, mask, Lock{420, 580, 0}));
  // Every rotated mask keeps fewer pixels than required: no record at all.
  fx_.settings.set("SIFT_TEMPLATE_MIN_MASK_PIXELS", std::int64_t{1000000});
  rebuild();
  EXPECT_FALSE(
      TrackerTestAccess::match_over_angles(*tracker_, fx_.maps.logic_map_tpl, tpl, mask, {0.0}));
  EXPECT_FALSE(fallback(tpl, mask, Lock{420, 330, 0}));
}

TEST_F(TemplateFallback, EqualPeaksLeaveNoMargin) {
  // The same angle twice peaks twice at the same place: the later peak is the runner-up.
  cv::Mat search(120, 120, CV_8U, cv::Scalar(20));
  cv::circle(search, {60, 60}, 20, cv::Scalar(200), 3);
  cv::Mat templ = search(cv::Rect(30, 30, 61, 61)).clone();
  auto rec = TrackerTestAccess::match_over_angles(*tracker_, search, templ, cv::Mat(), {0.0, 0.0});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->score, rec->second);
  EXPECT_EQ(rec->loc, cv::Point(30, 30));
  EXPECT_FALSE(TrackerTestAccess::match_over_angles(*tracker_, templ, search, cv::Mat(), {0.0}));
}

TEST(MaskedCorrelation, AgreesWithMatchTemplateAndNeverPeaksOnBlack) {
  cv::Mat search(90, 130, CV_8U);
  cv::RNG(3).fill(search, cv::RNG::UNIFORM, 0, 256);
  search(cv::Rect(0, 0, 40, 40)).setTo(0);  // black corner: 0/0 there
  cv::Mat templ = search(cv::Rect(50, 30, 31, 31)).clone();
  cv::Mat mask = cv::Mat::zeros(31, 31, CV_8U);
  cv::circle(mask, {15, 15}, 15, cv::Scalar(255), -1);
  cv::circle(mask, {15, 15}, 3, cv::Scalar(0), -1);
  cv::Mat want, got = MaskedCorrelation(search).match(templ, mask);
  cv::matchTemplate(search, templ, want, cv::TM_CCORR_NORMED, mask);
  ASSERT_EQ(got.size(), want.size());
  for (int y = 0; y < got.rows; ++y)
    for (int x = 0; x < got.cols; ++x) {
      const float w = want.at<float>(y, x);
      if (std::isfinite(w)) {
        ASSERT_NEAR(got.at<float>(y, x), w, 1e-4) << x << "," << y;
      } else {
        ASSERT_EQ(got.at<float>(y, x), -1.0f) << x << "," << y;
      }
    }
  double best;
  cv::Point at;
  cv::minMaxLoc(got, nullptr, &best, nullptr, &at);
  EXPECT_EQ(at, cv::Point(50, 30));
  EXPECT_NEAR(best, 1.0, 1e-5);
}

TEST(MaskedCorrelation, DirectCoefficientAgreesWithMatchTemplate) {
  cv::Mat image(60, 47, CV_8U);
  cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
  image(cv::Rect(0, 0, 47, 27)).setTo(90);  // flat under the whole mask at the top 3 placements
  const cv::Mat templ = image(cv::Rect(9, 30, 33, 25)).clone();
  cv::Mat ring = cv::Mat::zeros(templ.size(), CV_8U);
  cv::ellipse(ring, {16, 12}, {16, 12}, 0, 0, 360, cv::Scalar(255), -1);
  cv::circle(ring, {16, 12}, 4, cv::Scalar(0), -1);  // two runs on the middle rows
  for (const cv::Mat& mask : {ring, cv::Mat()}) {
    cv::Mat want;
    cv::matchTemplate(image, templ, want, cv::TM_CCOEFF_NORMED, mask);
    const cv::Mat got = masked_ccoeff_normed(image, templ, mask);
    ASSERT_EQ(got.size(), want.size());
    for (int y = 0; y < got.rows; ++y)
      for (int x = 0; x < got.cols; ++x) {
        const float w = want.at<float>(y, x);
        if (y < 3) {
          ASSERT_EQ(got.at<float>(y, x), -1.0f) << x;  // flat: never a peak
        } else if (std::isfinite(w)) {
          ASSERT_NEAR(got.at<float>(y, x), w, 1e-4) << x << "," << y;
        }
      }
    EXPECT_NEAR(got.at<float>(30, 9), 1.0, 1e-6);
  }
  const cv::Mat flat_templ(25, 33, CV_8U, cv::Scalar(7));
  EXPECT_EQ(cv::countNonZero(masked_ccoeff_normed(image, flat_templ, ring) != -1.0f), 0);
}

// Bright pixels over a template this large add up past what a 32-bit sum
// holds. Checked against the coefficient summed in double precision
// (matchTemplate's float transforms are less exact than that here).
TEST(MaskedCorrelation, ALargeBrightTemplateIsSummedExactly) {
  cv::Mat image(608, 608, CV_8U);
  cv::RNG(8).fill(image, cv::RNG::UNIFORM, 230, 256);
  const cv::Mat templ = image(cv::Rect(3, 5, 600, 600)).clone();
  cv::Mat t64, t_mean, t_dev;
  templ.convertTo(t64, CV_64F);
  cv::meanStdDev(t64, t_mean, t_dev);
  const cv::Mat t0 = t64 - t_mean.at<double>(0);
  const cv::Mat got = masked_ccoeff_normed(image, templ, cv::Mat());
  ASSERT_EQ(got.size(), cv::Size(9, 9));
  for (int y = 0; y < got.rows; ++y)
    for (int x = 0; x < got.cols; ++x) {
      cv::Mat i64;
      image(cv::Rect(x, y, templ.cols, templ.rows)).convertTo(i64, CV_64F);
      const cv::Mat i0 = i64 - cv::mean(i64)[0];
      const double want = t0.dot(i0) / std::sqrt(t0.dot(t0) * i0.dot(i0));
      ASSERT_NEAR(got.at<float>(y, x), want, 1e-6) << x << "," << y;
    }
  EXPECT_NEAR(got.at<float>(5, 3), 1.0, 1e-6);
}

}  // namespace
}  // namespace mmt
