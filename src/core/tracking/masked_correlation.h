#pragma once

// Masked normalised cross-correlation (the TM_CCORR_NORMED of matchTemplate
// with a mask) against one search image for many templates. The search
// image's spectrum is computed once, so each template costs one forward and
// one inverse transform; the image energy under the mask is summed exactly
// from running row sums, so black places read exactly zero.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace mmt {

class MaskedCorrelation {
 public:
  explicit MaskedCorrelation(const cv::Mat& search);  // 8-bit, one channel

  // Response of `templ` under the binary `mask` (both 8-bit, the same size,
  // no larger than the search image) at every placement, as matchTemplate
  // gives it. Placements where the search image is zero under the whole
  // mask (0/0) read -1, so that they never win.
  cv::Mat match(const cv::Mat& templ, const cv::Mat& mask) const;

  cv::Size search_size() const { return search_size_; }

 private:
  cv::Size search_size_;
  cv::Size dft_size_;
  cv::Mat spectrum_;     // of the search image
  cv::Mat row_sums_sq_;  // CV_64F, rows x (cols + 1): running sums of squares along each row
};

// matchTemplate's TM_CCOEFF_NORMED of a template under a binary mask (empty:
// all), summed directly: for the few placements of a window a few pixels
// larger than the template this costs far less than the transforms
// matchTemplate uses. All 8-bit, one channel. Placements where the image or
// the template is flat under the mask read -1. What depends on the template
// alone is prepared once, for matching it against many images.
class MaskedTemplate {
 public:
  MaskedTemplate(const cv::Mat& templ, const cv::Mat& mask);
  // `image` at least as large as the template, at most 33,000 pixels wide.
  cv::Mat match(const cv::Mat& image) const;

  struct Run {  // mask pixels [c0, c1) of one row
    int row, c0, c1;
  };

 private:
  void products(const cv::Mat& image, int oy, int cols, std::int64_t* out) const;

  cv::Mat templ_;
  std::vector<Run> runs_;
  std::int64_t st_ = 0, stt_ = 0;  // the template's sum and sum of squares under the mask
  double n_ = 1.0, var_t_ = 0.0;
  // The runs widened to 16 bits, each padded with zeros to whole blocks of
  // 16, when the processor has AVX2 (empty otherwise).
  std::vector<std::int16_t> packed_;
  std::vector<int> first_, blocks_;  // per run: its first packed value, its blocks
};

cv::Mat masked_ccoeff_normed(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask);

}  // namespace mmt
