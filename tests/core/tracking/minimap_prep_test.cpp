/*
 * Pins down how a captured minimap is prepared and judged before matching: the elliptical mask
 * with its centre hole, the grey statistics under that mask, the blackout decision, the
 * downscaling, the detector's feature limit and the contrast stretch. Most tests start from the
 * shipped settings, change single keys and convert the result to MinimapOptions, so they cover the
 * reading of settings as well as the image code. The mask feeds the later steps, since it decides
 * which pixels the statistics, and so the blackout check and the stretch, take into account.
 */
#include "core/tracking/minimap_prep.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace mmt {
namespace {

TEST(EllipseMask, ShippedCaptureIsADiscAt74With74RadiusAndAHoleOf13) {
  Settings s = shipped_settings("/x");
  cv::Mat mask = _build_minimap_mask(MinimapOptions::from_settings(s), 150, 150);
  cv::Mat expected = cv::Mat::zeros(150, 150, CV_8U);
  cv::ellipse(expected, cv::Point(74, 74), cv::Size(74, 74), 0, 0, 360, cv::Scalar(255), -1);
  cv::circle(expected, cv::Point(74, 74), 13, cv::Scalar(0), -1);
  // Counts differing pixels, so a mask that is off by one pixel anywhere fails.
  EXPECT_EQ(cv::countNonZero(mask != expected), 0);
  // Half to even: the centre is 74, so column 148 is in and 149 is out on the middle row.
  EXPECT_EQ(mask.at<uchar>(74, 148), 255);
  EXPECT_EQ(mask.at<uchar>(74, 149), 0);
  EXPECT_EQ(mask.at<uchar>(74, 0), 255);
}

struct EllipseCase {
  int h, w;
  double scale;
  cv::Size axes;  // expected semi-axes, or zero size for an all-zero mask
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case with it
// instead of dumping raw bytes.
void PrintTo(const EllipseCase& c, std::ostream* os) {
  *os << c.h << "x" << c.w << " scale " << c.scale;
}

class EllipseSizes : public ::testing::TestWithParam<EllipseCase> {};

TEST_P(EllipseSizes, ClampsTheScaleAndKeepsSemiAxesAtLeastOne) {
  const auto& c = GetParam();
  cv::Mat mask = _minimap_inscribed_ellipse_mask(c.h, c.w, c.scale);
  ASSERT_EQ(mask.size(), cv::Size(c.w, c.h));
  cv::Mat expected = cv::Mat::zeros(c.h, c.w, CV_8U);
  // An image one pixel wide or high must still give a mask of full size, but with no pixel set.
  if (c.axes.width > 0) {
    // nearbyint rounds halves to even in the default rounding mode: for 100x60 the centre is 29.5
    // -> 30 across and 49.5 -> 50 down.
    const cv::Point centre(static_cast<int>(std::nearbyint((c.w - 1) * 0.5)),
                           static_cast<int>(std::nearbyint((c.h - 1) * 0.5)));
    cv::ellipse(expected, centre, c.axes, 0, 0, 360, cv::Scalar(255), -1);
  }
  EXPECT_EQ(cv::countNonZero(mask != expected), 0);
}

// The semi-axes are half the side times the clamped scale: 60 wide at scale 1 gives 30. For 4x4 at
// 0.05 that is 0.1, which rounds to 0 and is raised to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EllipseSizes,
    ::testing::Values(EllipseCase{1, 50, 1.0, {0, 0}}, EllipseCase{50, 1, 1.0, {0, 0}},
                      EllipseCase{100, 60, 3.0, {30, 50}},  // above 1 -> 1
                      EllipseCase{100, 60, 0.01, {2, 2}},   // below 0.05 -> 0.05: 1.5->2, 2.5->2
                      EllipseCase{4, 4, 0.05, {1, 1}}));    // never below 1

TEST(EllipseMask, SwitchedOffGivesNoMaskAndNoHoleWhenTheRatioIsTiny) {
  Settings s = shipped_settings("/x");
  s.set("SIFT_MINIMAP_USE_INSCRIBED_ELLIPSE", false);
  // Switched off means an empty Mat, which the statistics read as "use every pixel"; an all-zero
  // mask would mean the opposite.
  EXPECT_TRUE(_build_minimap_mask(MinimapOptions::from_settings(s), 150, 150).empty());
  s.set("SIFT_MINIMAP_USE_INSCRIBED_ELLIPSE", true);
  for (double ratio : {1e-06, 0.001}) {  // no hole, or a radius that rounds to 0
    s.set("SIFT_MINIMAP_CENTER_EXCLUDE_RADIUS_RATIO", ratio);
    EXPECT_EQ(_build_minimap_mask(MinimapOptions::from_settings(s), 150, 150).at<uchar>(74, 74),
              255)
        << ratio;
  }
}

TEST(MaskedStats, EmptySampleIsAllZeroAndReadsAsBlack) {
  cv::Mat gray(1, 40, CV_8U, cv::Scalar(200));
  Settings s = shipped_settings("/x");
  // A height of 1 gives an all-zero mask, so none of the bright 200s is sampled. The statistics
  // must then be 0 rather than a division by zero, and zeros lie within the blackout limits.
  cv::Mat tiny_mask = _build_minimap_mask(MinimapOptions::from_settings(s), 1, 40);
  const MaskedStats st = _masked_stats_u8(gray, tiny_mask);
  EXPECT_EQ(st.mean, 0.0);
  EXPECT_EQ(st.stddev, 0.0);
  EXPECT_EQ(st.bright_ratio, 0.0);
  EXPECT_TRUE(_is_probably_blackout(MinimapOptions::from_settings(s), gray, tiny_mask));
}

TEST(MaskedStats, TwoPercentAt24IsNotBlack) {
  Settings s = shipped_settings("/x");
  cv::Mat gray = cv::Mat::zeros(10, 100, CV_8U);
  gray.row(0).colRange(0, 20).setTo(24);  // 20 of 1000 pixels
  const MaskedStats st = _masked_stats_u8(gray, cv::Mat());
  EXPECT_NEAR(st.mean, 0.48, 1e-12);
  // Variance is the mean of squares minus the squared mean: 0.02 * 576 - 0.48 * 0.48 = 11.2896, a
  // deviation of 3.36.
  EXPECT_NEAR(st.stddev, std::sqrt(0.02 * 576 - 0.48 * 0.48), 1e-12);
  EXPECT_NEAR(st.bright_ratio, 0.02, 1e-12);
  EXPECT_FALSE(_is_probably_blackout(MinimapOptions::from_settings(s), gray, cv::Mat()));
  EXPECT_TRUE(_is_probably_blackout(MinimapOptions::from_settings(s),
                                    cv::Mat::zeros(10, 100, CV_8U), cv::Mat()));
}

struct BlackoutCase {
  const char* name;
  double mean_limit, std_limit, bright_limit;
  bool black;
};

void PrintTo(const BlackoutCase& c, std::ostream* os) { *os << c.name; }

class BlackoutLimits : public ::testing::TestWithParam<BlackoutCase> {};

// A frame of 8 at every pixel: mean 8, deviation 0, nothing bright.
TEST_P(BlackoutLimits, AllThreeInclusiveLimitsMustHold) {
  const auto& c = GetParam();
  Settings s = shipped_settings("/x");
  s.set("SIFT_TELEPORT_BLACKOUT_MAX_MEAN", c.mean_limit);
  s.set("SIFT_TELEPORT_BLACKOUT_MAX_STD", c.std_limit);
  s.set("SIFT_TELEPORT_BLACKOUT_MAX_BRIGHT_RATIO", c.bright_limit);
  EXPECT_EQ(_is_probably_blackout(MinimapOptions::from_settings(s),
                                  cv::Mat(20, 20, CV_8U, cv::Scalar(8)), cv::Mat()),
            c.black);
}

// The limits are upper bounds that a value may equal: mean 8 passes at 8.0 and fails at 7.99. A
// deviation is never negative, so a limit of -1 can't be met even by a flat frame.
INSTANTIATE_TEST_SUITE_P(Cases, BlackoutLimits,
                         ::testing::Values(BlackoutCase{"mean_at_limit", 8.0, 8.0, 0.012, true},
                                           BlackoutCase{"mean_over", 7.99, 8.0, 0.012, false},
                                           BlackoutCase{"std_at_zero_limit", 8.0, 0.0, 0.0, true},
                                           BlackoutCase{"negative_std_limit", 8.0, -1.0, 0.0,
                                                        false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(QueryDownscale, LongEdgeBecomesTheLimitRoundedHalfToEven) {
  cv::Mat img(200, 300, CV_8U, cv::Scalar(3));
  // The short edge keeps the proportion: 200 * 224 / 300 = 149.33, so 149.
  EXPECT_EQ(_downscale_gray_max_edge(img, 224).size(), cv::Size(224, 149));
  // An equal data pointer shows that the input comes back uncopied, when the limit is 0 (off) or
  // the long edge already fits. Such a result shares its pixels with the input.
  EXPECT_EQ(_downscale_gray_max_edge(img, 0).data, img.data);
  EXPECT_EQ(_downscale_gray_max_edge(img, 300).data, img.data);
  cv::Mat square(150, 150, CV_8U);
  EXPECT_EQ(_downscale_gray_max_edge(square, 224).data, square.data);
}

TEST(QueryDetector, FeatureLimitFormsAndFloor) {
  cv::Mat img(400, 400, CV_8U);
  cv::RNG(5).fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(img, img, cv::Size(0, 0), 1.5);
  // A null pointer removes the key altogether, which differs from a key that is present but holds
  // monostate.
  auto count = [&](const SettingValue* v) {
    Settings s = shipped_settings("/x");
    if (v) {
      s.set("SIFT_QUERY_NFEATURES", *v);
    } else {
      s.erase("SIFT_QUERY_NFEATURES");
    }
    std::vector<cv::KeyPoint> kp;
    _create_sift_query(MinimapOptions::from_settings(s))->detect(img, kp);
    return kp.size();
  };
  const SettingValue none = std::monostate{}, zero = std::int64_t{0}, ten = std::int64_t{10},
                     sixty_four = std::int64_t{64}, compiled_in = std::int64_t{360};
  const auto unlimited = count(&none);
  // Without well over 360 features on offer, the capped and unlimited counts could not be told
  // apart below.
  ASSERT_GT(unlimited, 520u) << "the test image needs many features";
  EXPECT_EQ(count(&zero), unlimited);
  // Limits under 64 are raised to 64, so asking for 10 finds as many as asking for 64.
  EXPECT_EQ(count(&ten), count(&sixty_four));
  // A record without the key reads the settings table's value.
  EXPECT_EQ(count(nullptr), count(&compiled_in));
  EXPECT_LT(count(&compiled_in), unlimited);
}

// A faint minimap is stretched about its mean (under the mask) to the
// standard contrast; a contrasty or flat one, and any with the stretch off,
// are left as they are.
TEST(MinContrast, StretchesOnlyFaintMinimapsAboutTheirMean) {
  cv::Mat faint(40, 40, CV_8U);
  cv::randn(faint, 150, 10);
  cv::Mat mask = cv::Mat::zeros(40, 40, CV_8U);
  mask(cv::Rect(5, 5, 30, 30)).setTo(255);
  // If the mask were ignored, these 700 zeros among 1600 pixels would push the deviation to about
  // 75, and the image would no longer count as faint.
  faint.setTo(0, ~mask);  // outside the mask: the frame, ignored
  const MaskedStats before = _masked_stats_u8(faint, mask);

  const MaskedStats after = _masked_stats_u8(_with_min_contrast(faint, mask, 50.0), mask);
  EXPECT_NEAR(after.stddev, 50.0, 2.0);  // a few pixels clip at 0 and 255
  EXPECT_NEAR(after.mean, before.mean, 1.5);

  cv::Mat contrasty(40, 40, CV_8U);
  cv::randn(contrasty, 128, 60);
  const cv::Mat flat(40, 40, CV_8U, cv::Scalar(90));
  // In turn: stretch off, deviation already above 50, deviation 0 with nothing to scale, and a
  // deviation near 10 that already exceeds the 5 asked for. The maximum norm of 0 demands that no
  // pixel changes, outside the mask either.
  for (const auto& [img, min_std] : {std::pair{faint, 0.0}, std::pair{contrasty, 50.0},
                                     std::pair{flat, 50.0}, std::pair{faint, 5.0}})
    EXPECT_EQ(cv::norm(_with_min_contrast(img, mask, min_std), img, cv::NORM_INF), 0.0)
        << "at " << min_std;
}

}  // namespace
}  // namespace mmt
