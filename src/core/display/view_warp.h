// The turned view's map sampling: what cv::warpAffine with INTER_LINEAR,
// WARP_INVERSE_MAP and a constant border gives, in less time where the CPU
// has AVX2: eight pixels a step, from a copy of just the pixels the view
// reads.
// OpenCV's bilinear remap of three-channel pixels was most of the UI
// thread's time in heading-up mode.
#pragma once

#include <opencv2/core.hpp>

namespace mmt {

// The memory the fast path copies the pixels a view reads into, kept from
// draw to draw (one per thread that draws).
struct ViewWarpBuffer {
  cv::Mat pixels;
};

// View pixel (u, v) shows `src` (CV_8UC3) at to_src * (u, v, 1), sampled
// bilinearly; outside `src` the background is blended in, as a constant
// border does. Within a few levels per channel of OpenCV's warp (it weighs
// in 32ths of a pixel, this in 256ths).
cv::Mat warp_view_bgr(const cv::Mat& src, const cv::Matx23d& to_src, cv::Size size,
                      const cv::Scalar& background, ViewWarpBuffer& buffer);

// For tests: the same with the path chosen (own: the AVX2 loop where the CPU
// has it, otherwise the portable one; portable: the same arithmetic a pixel
// at a time, which the AVX2 loop uses at the source's edges).
enum class WarpPath { automatic, opencv, own, portable };
cv::Mat _warp_view_bgr(const cv::Mat& src, const cv::Matx23d& to_src, cv::Size size,
                       const cv::Scalar& background, WarpPath path, ViewWarpBuffer& buffer);

}  // namespace mmt
