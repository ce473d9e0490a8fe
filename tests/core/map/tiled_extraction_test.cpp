// Anchor extraction in tiles: the same anchors as whole-image extraction,
// within a memory budget, with progress.

#include <gtest/gtest.h>

#include <map>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/tiled_extraction.h"
#include "test_support.h"

namespace mmt {
namespace {

cv::Mat textured_gray(cv::Size size, int seed) {
  cv::Mat gray;
  cv::cvtColor(test::textured_bgr(size, seed), gray, cv::COLOR_BGR2GRAY);
  return gray;
}

// Keypoints of `a` with a partner in `b` within 0.5 px at the same octave,
// each partner used once.
int matched_one_to_one(const std::vector<cv::KeyPoint>& a, const std::vector<cv::KeyPoint>& b) {
  // Indexes b by whole pixel row, so each keypoint of a is compared with three rows instead of
  // with all of b. Points at most 0.5 px apart have truncated rows that differ by at most one: 9.8
  // and 10.2 fall in rows 9 and 10.
  std::multimap<int, int> by_row;
  for (int j = 0; j < static_cast<int>(b.size()); ++j)
    by_row.emplace(static_cast<int>(b[j].pt.y), j);
  std::vector<bool> used(b.size(), false);
  int matched = 0;
  for (const cv::KeyPoint& k : a) {
    int best = -1;
    // Both the limit and the best distance so far. A partner at exactly 0.5 px still counts.
    double best_d = 0.5;
    for (auto it = by_row.lower_bound(static_cast<int>(k.pt.y) - 1);
         it != by_row.end() && it->first <= static_cast<int>(k.pt.y) + 1; ++it) {
      const cv::KeyPoint& c = b[it->second];
      const double d = cv::norm(c.pt - k.pt);
      if (!used[it->second] && c.octave == k.octave && d <= best_d) best = it->second, best_d = d;
    }
    // Partners are given out in the order of a and never taken back, so the count may fall short
    // of the best possible pairing but cannot exceed it.
    if (best >= 0) used[best] = true, ++matched;
  }
  return matched;
}

struct Whole {
  std::vector<cv::KeyPoint> kps;
  cv::Mat des;
};

Whole whole_image(const cv::Mat& gray, const cv::Mat& mask, int nfeatures) {
  Whole w;
  // Plain OpenCV extraction serves as the reference. With nfeatures 0 it keeps all the keypoints
  // it finds.
  cv::SIFT::create(nfeatures)->detectAndCompute(gray, mask, w.kps, w.des);
  return w;
}

TEST(TiledExtraction, GivesTheAnchorsOfWholeImageExtraction) {
  const cv::Mat gray = textured_gray({1300, 900}, 5);
  cv::Mat mask(gray.size(), CV_8U, cv::Scalar(255));
  cv::circle(mask, {300, 300}, 200, cv::Scalar(0), cv::FILLED);  // a hole in the map
  // Without a cap, and with one that must hold for the image as a whole: a cap applied to each
  // tile alone would give too many anchors.
  for (int nfeatures : {0, 1500}) {
    const Whole whole = whole_image(gray, mask, nfeatures);
    std::vector<cv::KeyPoint> kps;
    cv::Mat des;
    // Cores of 400 px with 192 px of overlap on each side, two workers and no progress callback.
    extract_in_tiles(gray, mask, nfeatures, TilePlan{400, 192, 2}, kps, des, {});
    ASSERT_EQ(des.rows, static_cast<int>(kps.size()));
    // Tile borders may change a few anchors. For 1500 reference anchors, 30 more or fewer pass,
    // and at least 1425 must find a partner.
    EXPECT_NEAR(static_cast<double>(kps.size()), static_cast<double>(whole.kps.size()),
                0.02 * whole.kps.size())
        << nfeatures;
    EXPECT_GE(matched_one_to_one(whole.kps, kps), 0.95 * whole.kps.size()) << nfeatures;
    for (const auto& k : kps) {
      EXPECT_GT(mask.at<std::uint8_t>(cv::Point(k.pt)), 0);
      EXPECT_EQ(k.class_id, -1);
    }
  }
}

TEST(TiledExtraction, ReportsEveryTileInOrder) {
  const cv::Mat gray = textured_gray({900, 700}, 6);
  std::vector<ExtractionProgress> seen;
  std::vector<cv::KeyPoint> kps;
  cv::Mat des;
  // The empty mask leaves the whole image open to extraction.
  extract_in_tiles(gray, {}, 0, TilePlan{300, 64, 2}, kps, des,
                   [&](const ExtractionProgress& p) { seen.push_back(p); });
  ASSERT_EQ(seen.size(), 9u);  // 3 x 3 tiles
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Two workers share the tiles, yet the count must rise by exactly one with each report, from 1
    // to 9.
    EXPECT_EQ(seen[i].tiles_done, static_cast<int>(i + 1));
    EXPECT_EQ(seen[i].tiles_total, 9);
    if (i > 0) {
      EXPECT_GE(seen[i].anchors, seen[i - 1].anchors);
    }
  }
  // Without a cap nothing is dropped after the last tile, so its report already gives the final
  // number.
  EXPECT_EQ(seen.back().anchors, kps.size());
}

struct PlanCase {
  const char* name;
  cv::Size map;
  double budget_mb;
  bool tiled;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, TilesOnlyWhatExceedsTheBudgetAndStayWithinIt) {
  const PlanCase& c = GetParam();
  const double budget = c.budget_mb * (1 << 20);
  const TilePlan plan = plan_tiles(c.map, budget, 192, 2);
  // A core of 0 means that the image is not tiled. That is also the answer to a budget of 0, which
  // stands for no limit, however large the map.
  EXPECT_EQ(plan.core > 0, c.tiled);
  if (!plan.core) return;
  // A worker holds a tile with its overlap on both sides, so this side, and not the core alone,
  // counts against the budget.
  const int side = plan.core + 2 * plan.overlap;
  EXPECT_LE(plan.workers * sift_pyramid_bytes({side, side}), budget * 1.01);
  // Several tiles at once only when the overlap stays a modest share of each.
  if (plan.workers > 1) {
    // With an overlap of 192 px the core must be at least 768 px, which makes a tile of 1152 px.
    EXPECT_GE(plan.core, 4 * plan.overlap);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Plans,
                         ::testing::Values(PlanCase{"small_map", {2048, 1536}, 1024, false},
                                           PlanCase{"sample_map", {4096, 3072}, 1024, true},
                                           PlanCase{"huge_map", {16384, 16384}, 1024, true},
                                           PlanCase{"no_budget", {16384, 16384}, 0, false},
                                           PlanCase{"tight_budget", {8192, 8192}, 256, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mmt
