#pragma once

// Turning one captured minimap into the images the tracker works on: the
// elliptical minimap mask, the blackout test and the query image.

#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "core/tracking/tracking_options.h"

namespace mmt {

struct MaskedStats {
  double mean = 0.0;
  double stddev = 0.0;        // population standard deviation
  double bright_ratio = 0.0;  // share of pixels of grey value 24 or more
};

// h x w mask with the filled inscribed ellipse (centre and semi-axes rounded
// half to even); all zero when h or w is below 2.
cv::Mat _minimap_inscribed_ellipse_mask(int h, int w, double axis_scale);

// The minimap mask for an h x w image, or an empty Mat when switched off.
cv::Mat _build_minimap_mask(const MinimapOptions& options, int h, int w);

// Statistics of the pixels under the mask (all pixels when mask is empty).
MaskedStats _masked_stats_u8(const cv::Mat& gray, const cv::Mat& mask);

bool _is_probably_blackout(const MinimapOptions& options, const cv::Mat& gray_raw,
                           const cv::Mat& mask);

// The grey stretched about its mean (under the mask) to a standard
// deviation of `min_std` grey levels where it has less; the same image where
// it has more, is flat, or min_std is 0. SIFT's contrast threshold is fixed:
// a pale or hazy minimap (a map from another source, a washed-out capture)
// otherwise shows it little of the ground's faint texture.
cv::Mat _with_min_contrast(const cv::Mat& gray, const cv::Mat& mask, double min_std);

// The same image, or one whose longer edge is exactly max_edge (INTER_AREA).
cv::Mat _downscale_gray_max_edge(const cv::Mat& gray, int max_edge);

cv::Ptr<cv::SIFT> _create_sift_query(const MinimapOptions& options);

}  // namespace mmt
