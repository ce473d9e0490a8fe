// The learnt look: what it learns from minimaps drawn from the bundled map in
// other styles, what it refuses, and how it is kept between runs.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/tracking/learned_look.h"
#include "sample/minimap_render.h"
#include "test_support.h"

namespace mmt {
namespace {

class Look : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { map_ = new cv::Mat(test::bundled_logic_bgr({2048, 1536})); }
  static void TearDownTestSuite() { delete map_; }

  // The i-th place of a fixed set, well inside the map's border.
  static cv::Point2d place(int i) {
    cv::RNG rng(1000 + i);
    return {rng.uniform(350.0, 1700.0), rng.uniform(350.0, 1190.0)};
  }
  static double heading(int i) { return (i * 47) % 360 - 180.0; }

  static cv::Mat minimap_at(int i, const sample::MinimapStyle& style) {
    return sample::render_minimap(*map_, place(i), heading(i), style, 77u + i);
  }
  // The map's grey under the minimap of place i (or of place `other`: a
  // wrong fix).
  static cv::Mat map_grey_at(int i) {
    return map_grey_under(*map_, cv::Size(150, 150), place(i), heading(i), 1.0);
  }
  static cv::Mat mask() {
    cv::Mat m = cv::Mat::zeros(150, 150, CV_8U);
    cv::circle(m, {75, 75}, 73, cv::Scalar(255), cv::FILLED);
    cv::circle(m, {75, 75}, 13, cv::Scalar(0), cv::FILLED);
    return m;
  }

  // Mean absolute difference of a grey minimap from the map's grey under it.
  static double distance(const cv::Mat& grey, const cv::Mat& map_grey) {
    cv::Mat d;
    cv::absdiff(grey, map_grey, d);
    return cv::mean(d, mask())[0];
  }

  // Correlation of a grey minimap with the map's grey under it.
  static double correlation(const cv::Mat& grey, const cv::Mat& map_grey) {
    cv::Mat a, b;
    grey.convertTo(a, CV_64F);
    map_grey.convertTo(b, CV_64F);
    const cv::Mat m = mask();
    cv::Scalar ma, sa, mb, sb;
    cv::meanStdDev(a, ma, sa, m);
    cv::meanStdDev(b, mb, sb, m);
    const double cov = cv::mean((a - ma[0]).mul(b - mb[0]), m)[0];
    return cov / (sa[0] * sb[0]);
  }

  static sample::MinimapStyle paler_turned_hues() {
    sample::MinimapStyle style;
    style.hue_deg = 40;
    style.saturation = 0.5;
    style.tone = 0.7;
    return style;
  }

  static cv::Mat* map_;
};

cv::Mat* Look::map_ = nullptr;

TEST_F(Look, AMinimapDrawnLikeTheMapStaysInPlainGrey) {
  LearnedLook look;
  sample::MinimapStyle style;  // the map as it is, with capture noise
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(look.learn(minimap_at(i, style), map_grey_at(i), mask()));
  EXPECT_FALSE(look.in_use());
  EXPECT_LT(look.difference(), 1.5);
  const cv::Mat minimap = minimap_at(30, style);
  cv::Mat plain;
  cv::cvtColor(minimap, plain, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::norm(look.grey(minimap), plain, cv::NORM_INF), 0.0);
}

struct Style {
  const char* name;
  double hue_deg, saturation, tone, smooth_sigma;
};

class Styles : public Look, public ::testing::WithParamInterface<Style> {};

TEST_P(Styles, AreLearntAndTheirGreyIsCloserToTheMapsThanPlainGrey) {
  sample::MinimapStyle style;
  style.hue_deg = GetParam().hue_deg;
  style.saturation = GetParam().saturation;
  style.tone = GetParam().tone;
  style.smooth_sigma = GetParam().smooth_sigma;
  LearnedLook look;
  int lessons = 0;
  for (int i = 0; i < 12 && !look.in_use(); ++i)
    lessons += look.learn(minimap_at(i, style), map_grey_at(i), mask());
  ASSERT_TRUE(look.in_use()) << "difference " << look.difference() << ", explained "
                             << look.explained() << " against " << look.explained_by_grey();
  EXPECT_LE(lessons, 8);
  // On places it never learnt from.
  for (int i = 40; i < 45; ++i) {
    const cv::Mat minimap = minimap_at(i, style);
    cv::Mat plain;
    cv::cvtColor(minimap, plain, cv::COLOR_BGR2GRAY);
    const cv::Mat under = map_grey_at(i);
    EXPECT_LT(distance(look.grey(minimap), under), 0.7 * distance(plain, under)) << "place " << i;
    EXPECT_GT(correlation(look.grey(minimap), under), correlation(plain, under) - 0.02)
        << "place " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Look, Styles,
                         ::testing::Values(Style{"hue_turned_paler", 40, 0.5, 0.7, 0},
                                           Style{"hue_turned_back_livelier", -70, 1.4, 1.0, 0},
                                           Style{"darker_smoothed", 0, 1.0, 1.8, 2.0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Look, AWrongFixIsNeverALesson) {
  const sample::MinimapStyle style = paler_turned_hues();
  // Before anything is learnt: the minimap of one place beside the map of
  // another explains too little of it.
  LearnedLook fresh;
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(fresh.learn(minimap_at(i, style), map_grey_at(i + 10), mask())) << i;
  EXPECT_EQ(fresh.state(), LookState{});

  // Once learnt: a wrong lesson disagrees with the look and changes nothing.
  LearnedLook look;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(look.learn(minimap_at(i, style), map_grey_at(i), mask()));
  const LookState before = look.state();
  for (int i = 20; i < 26; ++i)
    EXPECT_FALSE(look.learn(minimap_at(i, style), map_grey_at(i + 7), mask())) << i;
  EXPECT_EQ(look.state(), before);
  EXPECT_TRUE(look.in_use());
}

// The player's map image changed, or a look kept from an earlier run no
// longer fits: lessons that still roughly agree move the look slowly; lessons
// that contradict it one after another make it start again.
TEST_F(Look, ALookThatNoLongerFitsIsLeft) {
  struct Case {
    const char* name;
    double hue_deg;
    int at_most;  // lessons until its grey is as close to the map's as plain grey
  };
  for (const Case& c : {Case{"drawn like the map", 0.0, 20}, Case{"opposite hues", 180.0, 20}}) {
    LearnedLook look;
    for (int i = 0; i < 10; ++i)
      look.learn(minimap_at(i, paler_turned_hues()), map_grey_at(i), mask());
    ASSERT_TRUE(look.in_use());
    sample::MinimapStyle now;
    now.hue_deg = c.hue_deg;
    int lessons = 0;
    for (int i = 100; lessons < c.at_most; ++i) {
      look.learn(minimap_at(i, now), map_grey_at(i), mask());
      ++lessons;
      const cv::Mat minimap = minimap_at(i + 1, now), under = map_grey_at(i + 1);
      cv::Mat plain;
      cv::cvtColor(minimap, plain, cv::COLOR_BGR2GRAY);
      if (distance(look.grey(minimap), under) <= distance(plain, under) + 1.0) break;
    }
    EXPECT_LT(lessons, c.at_most) << c.name;
  }
}

TEST_F(Look, RefusesPicturesThatDoNotFit) {
  LearnedLook look;
  const cv::Mat minimap = minimap_at(0, {});
  EXPECT_FALSE(look.learn(minimap, map_grey_at(0)(cv::Rect(0, 0, 100, 100)), mask()));
  EXPECT_FALSE(look.learn(minimap, minimap, mask()));  // not one grey channel
  EXPECT_FALSE(look.learn(minimap, map_grey_at(0), cv::Mat::zeros(150, 150, CV_8U)));  // no pixels
  const cv::Mat flat(150, 150, CV_8U, cv::Scalar(120));
  EXPECT_FALSE(look.learn(minimap, flat, mask()));  // the map shows nothing to learn from
  EXPECT_EQ(look.state(), LookState{});
}

TEST_F(Look, IsKeptAsJsonAndRestored) {
  const sample::MinimapStyle style = paler_turned_hues();
  LearnedLook look;
  for (int i = 0; i < 10; ++i) look.learn(minimap_at(i, style), map_grey_at(i), mask());
  ASSERT_TRUE(look.in_use());
  const auto back = look_state_from_json(look_state_json(look.state()));
  ASSERT_TRUE(back);
  LearnedLook restored;
  ASSERT_TRUE(restored.restore(*back));
  EXPECT_TRUE(restored.in_use());
  const cv::Mat minimap = minimap_at(50, style);
  EXPECT_EQ(cv::norm(restored.grey(minimap), look.grey(minimap), cv::NORM_INF), 0.0);

  for (const char* bad :
       {"", "not json", "[]", R"({"version": 2})",
        R"({"version": 1, "xtx": [1], "xty": [], "yty": 0, "lessons": 1, "taken": 1})",
        R"({"version": 1, "xtx": "x"})"})
    EXPECT_FALSE(look_state_from_json(bad)) << bad;
  LookState negative = look.state();
  negative.lessons = -1;
  EXPECT_FALSE(look_state_from_json(look_state_json(negative)));
  EXPECT_FALSE(restored.restore(negative));
}

}  // namespace
}  // namespace mmt
