// The unchanged-minimap check: the same picture again (with capture noise)
// is the same fix; a moved detail, a one-pixel move, another fix or the
// check switched off are not.

#include "core/tracking/unchanged_minimap.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace mmt {
namespace {

// Builds textured grey minimaps and asks UnchangedMinimap whether variants of one remembered
// picture still count as the same fix. The crop window starts at 20 + shift_x, so grey_view(1)
// shows the same texture displaced by one pixel. One object remembers a single picture and point,
// and the queries that follow depend on that state.
cv::Mat grey_view(int shift_x = 0) {
  cv::Mat bgr = test::textured_bgr({200, 200}, 7);
  cv::Mat grey;
  cv::cvtColor(bgr(cv::Rect(20 + shift_x, 20, 150, 150)), grey, cv::COLOR_BGR2GRAY);
  return grey.clone();
}

// Adds in signed 16 bits so that negative noise survives; the last conversion saturates back to
// 0..255. The seed makes the noise repeatable.
cv::Mat with_noise(cv::Mat grey, int seed) {
  cv::Mat noise(grey.size(), CV_16S);
  cv::RNG(static_cast<std::uint64_t>(seed)).fill(noise, cv::RNG::NORMAL, 0, 1.5);
  cv::Mat out;
  grey.convertTo(out, CV_16S);
  out += noise;
  out.convertTo(out, CV_8U);
  return out;
}

TEST(UnchangedMinimap, TellsTheSamePictureFromAChangedOne) {
  UnchangedMinimap u(1.0);
  const cv::Point at(300, 250);
  EXPECT_FALSE(u.shows(grey_view(), cv::Mat(), at)) << "nothing remembered yet";
  u.remember(grey_view(), at);
  EXPECT_TRUE(u.shows(with_noise(grey_view(), 1), cv::Mat(), at));
  EXPECT_FALSE(u.shows(grey_view(), cv::Mat(), {301, 250})) << "another fix was stored";
  EXPECT_FALSE(u.shows(grey_view(1), cv::Mat(), at)) << "a one-pixel move";
  cv::Mat marked = grey_view();
  cv::circle(marked, {75, 75}, 3, cv::Scalar(255), cv::FILLED);
  EXPECT_FALSE(u.shows(marked, cv::Mat(), at)) << "a small moved detail";
  cv::Mat mask = cv::Mat::zeros(150, 150, CV_8U);
  // The mask covers 100..149 both ways, while the circle reaches 78 at most.
  cv::rectangle(mask, {100, 100, 50, 50}, cv::Scalar(255), cv::FILLED);
  EXPECT_TRUE(u.shows(marked, mask, at)) << "the detail lies outside the mask";
  EXPECT_FALSE(u.shows(grey_view()(cv::Rect(0, 0, 100, 100)).clone(), cv::Mat(), at));

  UnchangedMinimap off(0.0);
  off.remember(grey_view(), at);
  EXPECT_FALSE(off.shows(grey_view(), cv::Mat(), at));
}

}  // namespace
}  // namespace mmt
