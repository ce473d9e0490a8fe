/*
 * Builds an 8-bit mask of a minimap's ellipse, gathers grey statistics under it, and uses them to
 * spot dark frames and to raise weak contrast. An empty mask means that all pixels count, so a
 * switched-off mask can be passed straight on to the statistics. No state is kept between calls.
 * The contrast and downscale steps may return their input itself, whose pixels the result then
 * shares.
 */
#include "core/tracking/minimap_prep.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "core/numeric.h"

namespace mmt {

cv::Mat _minimap_inscribed_ellipse_mask(int h, int w, double axis_scale) {
  cv::Mat mask = cv::Mat::zeros(std::max(h, 0), std::max(w, 0), CV_8U);
  if (h < 2 || w < 2) return mask;
  const double sc = std::max(0.05, std::min(1.0, axis_scale));
  const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
  const double ax = std::max(w * 0.5 * sc, 1.0), ay = std::max(h * 0.5 * sc, 1.0);
  cv::ellipse(mask, cv::Point(round_half_even_int(cx), round_half_even_int(cy)),
              cv::Size(round_half_even_int(ax), round_half_even_int(ay)), 0.0, 0.0, 360.0,
              cv::Scalar(255), -1);
  return mask;
}

cv::Mat _build_minimap_mask(const MinimapOptions& o, int h, int w) {
  if (!o.use_ellipse) return {};
  cv::Mat mask = _minimap_inscribed_ellipse_mask(h, w, o.ellipse_scale);
  const double ratio = o.centre_exclude_ratio;
  if (ratio > 1e-06) {
    const cv::Point centre(round_half_even_int((w - 1) * 0.5), round_half_even_int((h - 1) * 0.5));
    // The hole's radius is a share of the shorter half side: a 200 x 100 image with ratio 0.1
    // loses a disc of radius 5.
    const int rr = round_half_even_int(std::min(h, w) * 0.5 * ratio);
    if (rr > 0) cv::circle(mask, centre, rr, cv::Scalar(0), -1);
  }
  return mask;
}

MaskedStats _masked_stats_u8(const cv::Mat& gray, const cv::Mat& mask) {
  std::uint64_t n = 0, sum = 0, sum_sq = 0, bright = 0;
  for (int r = 0; r < gray.rows; ++r) {
    const std::uint8_t* g = gray.ptr<std::uint8_t>(r);
    const std::uint8_t* m = mask.empty() ? nullptr : mask.ptr<std::uint8_t>(r);
    for (int c = 0; c < gray.cols; ++c) {
      if (m && m[c] == 0) continue;
      const std::uint32_t v = g[c];
      ++n;
      sum += v;
      // v is at most 255, so the square fits 32 bits; the 64-bit totals leave room for large
      // images.
      sum_sq += v * v;
      bright += v >= 24;
    }
  }
  // With no pixel counted all statistics are zero, which also avoids dividing by zero below.
  if (n == 0) return {};
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  // Exact integer sums keep the variance free of cancellation.
  const double var =
      std::max(0.0, static_cast<double>(sum_sq) / static_cast<double>(n) - mean * mean);
  return {mean, std::sqrt(var), static_cast<double>(bright) / static_cast<double>(n)};
}

bool _is_probably_blackout(const MinimapOptions& o, const cv::Mat& gray_raw, const cv::Mat& mask) {
  const MaskedStats st = _masked_stats_u8(gray_raw, mask);
  // All three limits must hold, so a dark frame with enough bright pixels is not a blackout.
  return st.mean <= o.blackout_max_mean && st.stddev <= o.blackout_max_std &&
         st.bright_ratio <= o.blackout_max_bright_ratio;
}

cv::Mat _with_min_contrast(const cv::Mat& gray, const cv::Mat& mask, double min_std) {
  if (min_std <= 0) return gray;
  const MaskedStats st = _masked_stats_u8(gray, mask);
  if (st.stddev < 0.5 || st.stddev >= min_std) return gray;  // flat: nothing to stretch
  const double gain = min_std / st.stddev;
  cv::Mat out;
  // The offset keeps the mean in place: mean 100, deviation 5 and min_std 10 give gain 2 and
  // offset -100, so 110 becomes 120. Pixels outside the mask are stretched too, and results
  // saturate at 0 and 255.
  gray.convertTo(out, CV_8U, gain, st.mean * (1.0 - gain));
  return out;
}

cv::Mat _downscale_gray_max_edge(const cv::Mat& gray, int max_edge) {
  if (max_edge <= 0) return gray;
  const int m = std::max(gray.rows, gray.cols);
  if (m <= max_edge) return gray;
  const double s = static_cast<double>(max_edge) / m;
  const int nw = round_half_even_int(gray.cols * s), nh = round_half_even_int(gray.rows * s);
  cv::Mat out;
  // A very thin image could round to zero pixels on its short side, which resize rejects.
  cv::resize(gray, out, cv::Size(std::max(nw, 1), std::max(nh, 1)), 0, 0, cv::INTER_AREA);
  return out;
}

cv::Ptr<cv::SIFT> _create_sift_query(const MinimapOptions& o) {
  const std::int64_t n = o.query_nfeatures;
  if (n <= 0) return cv::SIFT::create();
  return cv::SIFT::create(
      static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(64, n), INT32_MAX)));
}

}  // namespace mmt
