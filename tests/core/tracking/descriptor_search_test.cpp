#include "core/tracking/descriptor_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/features2d.hpp>

namespace mmt {
namespace {

cv::Mat random_descriptors(int rows, int seed) {
  cv::Mat d(rows, 128, CV_32F);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  for (int i = 0; i < rows * 128; ++i) d.ptr<float>()[i] = static_cast<float>(rng.uniform(0, 256));
  return d;
}

struct SizeCase {
  int queries, train;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.queries << " x " << c.train; }

class ExactSearch : public ::testing::TestWithParam<SizeCase> {};

// Odd counts exercise the kernels' remainders; 700 rows span several blocks.
TEST_P(ExactSearch, AgreesWithBruteForce) {
  const auto [nq, nt] = GetParam();
  cv::Mat q = random_descriptors(nq, 1), t = random_descriptors(nt, 2);
  // A few exact duplicates make distances of 0 and ties.
  t.row(0).copyTo(q.row(0));
  if (nt > 3) t.row(3).copyTo(t.row(2));
  std::vector<std::vector<cv::DMatch>> want;
  cv::BFMatcher(cv::NORM_L2).knnMatch(q, t, want, 2);
  const IntDescriptors qi(q), ti(t);
  // Every kernel this processor runs must give the same answer.
  for (const std::string& kernel : descriptor_kernels()) {
    SCOPED_TRACE(kernel);
    auto got = exact_two_nearest(qi, ti, kernel);
    ASSERT_EQ(got.size(), want.size());
    for (int j = 0; j < nq; ++j) {
      ASSERT_FALSE(want[j].empty());
      EXPECT_NEAR(got[j].d1, want[j][0].distance, 1e-3 * (1 + want[j][0].distance)) << j;
      if (want[j].size() > 1) {
        EXPECT_NEAR(got[j].d2, want[j][1].distance, 1e-3 * (1 + want[j][1].distance)) << j;
      } else {
        EXPECT_EQ(got[j].second, -1);
      }
      // Indices agree unless two train rows are equally near.
      if (got[j].first != want[j][0].trainIdx) {
        EXPECT_NEAR(got[j].d1, got[j].d2, 1e-3) << j;
      }
    }
  }
  auto got = exact_two_nearest(qi, ti);
  auto fallback = exact_two_nearest_float(q, t);
  for (int j = 0; j < nq; ++j) EXPECT_NEAR(fallback[j].d1, got[j].d1, 1e-2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ExactSearch,
                         ::testing::Values(SizeCase{1, 1}, SizeCase{3, 5}, SizeCase{64, 700},
                                           SizeCase{37, 259}));

TEST(ExactSearch, GatheredRowsKeepTheirOrder) {
  cv::Mat t = random_descriptors(50, 3);
  IntDescriptors all(t);
  IntDescriptors some = all.gather({4, 9, 49});
  ASSERT_EQ(some.rows(), 3);
  EXPECT_EQ(some.row(2)[0], static_cast<std::int16_t>(t.at<float>(49, 0)));
  EXPECT_EQ(some.squared_norm(1), all.squared_norm(9));
}

// The local window searches rows gathered from all anchors: every kernel,
// the 8-bit ones included, must see the gathered rows, not the originals.
TEST(ExactSearch, EveryKernelSearchesGatheredRowsExactly) {
  const cv::Mat q = random_descriptors(37, 5), t = random_descriptors(300, 6);
  std::vector<int> picked;
  for (int i = 1; i < t.rows; i += 3) picked.push_back(i);  // 100 rows, not a prefix
  cv::Mat picked_rows(static_cast<int>(picked.size()), 128, CV_32F);
  for (int r = 0; r < picked_rows.rows; ++r) t.row(picked[r]).copyTo(picked_rows.row(r));
  const auto want = exact_two_nearest_float(q, picked_rows);
  const IntDescriptors qi(q), gathered = IntDescriptors(t).gather(picked);
  for (const std::string& kernel : descriptor_kernels()) {
    SCOPED_TRACE(kernel);
    const auto got = exact_two_nearest(qi, gathered, kernel);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].first, want[j].first) << j;
      EXPECT_NEAR(got[j].d1, want[j].d1, 1e-2) << j;
      EXPECT_NEAR(got[j].d2, want[j].d2, 1e-2) << j;
    }
  }
}

TEST(IntDescriptors, OnlyWholeNumbersFrom0To255AreRepresentable) {
  cv::Mat d = random_descriptors(4, 4);
  EXPECT_TRUE(IntDescriptors::representable(d));
  for (float bad : {0.5f, -1.f, 256.f, std::nanf("")}) {
    cv::Mat e = d.clone();
    e.at<float>(2, 5) = bad;
    EXPECT_FALSE(IntDescriptors::representable(e)) << bad;
  }
  EXPECT_FALSE(IntDescriptors::representable(cv::Mat(2, 64, CV_32F, cv::Scalar(1))));
}

TEST(KdForest, FindsExactDuplicates) {
  cv::Mat t = random_descriptors(4000, 5);
  AnchorKdForest forest(t, 5);
  cv::Mat q = t.rowRange(100, 300).clone();
  auto got = forest.two_nearest(q, 64);
  int hits = 0;
  for (int j = 0; j < q.rows; ++j) hits += got[j].first == 100 + j && got[j].d1 == 0.f;
  EXPECT_GE(hits, 190);
}

// ---- k nearest: what relocalisation and full-map frames search with ---------

// The reference: every squared distance in integers, nearest first, ties to
// the lower train index.
std::vector<std::vector<Neighbour>> brute_force_k_nearest(const cv::Mat& q, const cv::Mat& t,
                                                          int k) {
  std::vector<std::vector<Neighbour>> out(q.rows);
  for (int j = 0; j < q.rows; ++j) {
    std::vector<std::pair<long long, int>> all;
    for (int i = 0; i < t.rows; ++i) {
      long long d = 0;
      for (int c = 0; c < 128; ++c) {
        const long long x = static_cast<long long>(q.at<float>(j, c) - t.at<float>(i, c));
        d += x * x;
      }
      all.emplace_back(d, i);
    }
    std::sort(all.begin(), all.end());
    for (int n = 0; n < std::min<int>(k, t.rows); ++n)
      out[j].push_back({all[n].second, static_cast<float>(std::sqrt(double(all[n].first)))});
  }
  return out;
}

struct KCase {
  int queries, train, k;
};

void PrintTo(const KCase& c, std::ostream* os) {
  *os << c.queries << " x " << c.train << ", k = " << c.k;
}

class KNearest : public ::testing::TestWithParam<KCase> {};

// Every kernel this processor runs, the float search and (with checks enough
// to visit every row) the forest give the reference's lists: the same
// distances in the same order, and the same rows where no two are tied.
TEST_P(KNearest, AgreesWithTheBruteForceReference) {
  const auto [nq, nt, k] = GetParam();
  cv::Mat q = random_descriptors(nq, 11), t = random_descriptors(nt, 12);
  t.row(0).copyTo(q.row(0));              // a distance of 0
  if (nt > 4) t.row(1).copyTo(t.row(4));  // two train rows tied for every query
  if (nq > 1 && nt > 2) {                 // near, not equal
    t.row(2).copyTo(q.row(1));
    float& v = q.at<float>(1, 0);
    v += v < 255.f ? 1.f : -1.f;
  }
  const auto want = brute_force_k_nearest(q, t, k);
  // A row is tied when any other row lies at its distance, in the list or not.
  const auto ranking = brute_force_k_nearest(q, t, nt);
  const auto is_tied = [&](int j, const Neighbour& w) {
    return std::count_if(ranking[j].begin(), ranking[j].end(),
                         [&](const Neighbour& r) { return r.distance == w.distance; }) > 1;
  };
  const auto check = [&](const std::vector<std::vector<Neighbour>>& got, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (int j = 0; j < nq; ++j) {
      ASSERT_EQ(got[j].size(), want[j].size()) << "query " << j;
      for (std::size_t n = 0; n < want[j].size(); ++n) {
        EXPECT_NEAR(got[j][n].distance, want[j][n].distance, tol) << j << "/" << n;
        if (!is_tied(j, want[j][n])) {
          EXPECT_EQ(got[j][n].index, want[j][n].index) << j << "/" << n;
        }
      }
    }
  };
  const IntDescriptors qi(q), ti(t);
  for (const std::string& kernel : descriptor_kernels()) {
    SCOPED_TRACE(kernel);
    check(exact_k_nearest(qi, ti, k, kernel), 1e-3f);
  }
  check(exact_k_nearest(qi, ti, k), 1e-3f);
  {
    SCOPED_TRACE("float");
    check(exact_k_nearest_float(q, t, k), 1e-2f);
  }
  SCOPED_TRACE("forest");
  check(AnchorKdForest(t, 4).k_nearest(q, k, 100000), 1e-2f);
}

INSTANTIATE_TEST_SUITE_P(Cases, KNearest,
                         ::testing::Values(KCase{1, 1, 1}, KCase{3, 5, 2}, KCase{37, 259, 1},
                                           KCase{37, 259, 2}, KCase{37, 259, 5}, KCase{64, 700, 5},
                                           KCase{5, 3, 5}));

}  // namespace
}  // namespace mmt
