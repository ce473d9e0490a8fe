#include <gtest/gtest.h>

#include "core/tracking/fix_confidence.h"

namespace mmt {
namespace {

TEST(FixConfidence, AnchorEvidenceGrowsWithInliersAndShareAndFallsWithARival) {
  struct Case {
    int inliers, matches, rival;
    double expected;
  };
  const Case cases[] = {
      {12, 12, 0, 1.0},     // strong by itself, every match an inlier
      {24, 24, 0, 1.0},     // more than strong is not more than sure
      {6, 12, 0, 0.375},    // half the strong count, half the matches
      {12, 12, 6, 0.5},     // a rival place with half the support
      {12, 12, 12, 0.0},    // a rival as strong: nothing pins it down
      {0, 10, 0, 0.0},      // no inliers
      {5, 0, 0, 5.0 / 24},  // no match count known: the share counts nothing
  };
  for (const Case& c : cases)
    EXPECT_NEAR(anchor_confidence(c.inliers, c.matches, c.rival, 12), c.expected, 1e-9)
        << c.inliers << "/" << c.matches << " rival " << c.rival;
}

TEST(FixConfidence, CorrelationPeaksAndHeldPositionsStayWithinZeroToOne) {
  EXPECT_NEAR(correlation_confidence(0.8, 0.0), 0.8, 1e-9);
  EXPECT_NEAR(correlation_confidence(0.8, 0.4), 0.4, 1e-9);
  EXPECT_EQ(correlation_confidence(0.8, 0.9), 0.0);   // a runner-up above the peak
  EXPECT_EQ(correlation_confidence(1.3, -0.2), 1.0);  // out-of-range scores clamp
  EXPECT_EQ(correlation_confidence(-0.5, 0.0), 0.0);

  EXPECT_EQ(held_confidence(0.9, 0, 50), 0.9);
  EXPECT_NEAR(held_confidence(0.9, 17, 50), 0.6, 1e-9);
  EXPECT_GT(held_confidence(0.9, 50, 50), 0.0);  // still held on the last frame
  EXPECT_EQ(held_confidence(0.9, 51, 50), 0.0);
}

}  // namespace
}  // namespace mmt
