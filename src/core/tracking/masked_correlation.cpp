#include "core/tracking/masked_correlation.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

cv::Mat padded_spectrum(const cv::Mat& img32, cv::Size dft_size) {
  cv::Mat padded = cv::Mat::zeros(dft_size, CV_32F);
  img32.copyTo(padded(cv::Rect(0, 0, img32.cols, img32.rows)));
  cv::Mat spec;
  cv::dft(padded, spec, 0, img32.rows);
  return spec;
}

// Circular correlation of the search image (by its spectrum) with a small
// image placed at the origin; only placements that do not wrap are kept.
cv::Mat correlate(const cv::Mat& search_spectrum, const cv::Mat& small32, cv::Size dft_size,
                  cv::Size valid) {
  cv::Mat spec = padded_spectrum(small32, dft_size), prod, out;
  cv::mulSpectrums(search_spectrum, spec, prod, 0, true);
  cv::dft(prod, out, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, valid.height);
  return out(cv::Rect(0, 0, valid.width, valid.height));
}

}  // namespace

MaskedCorrelation::MaskedCorrelation(const cv::Mat& search) : search_size_(search.size()) {
  // A transform at least as large as the image: placements that stay inside
  // the image never wrap around.
  dft_size_ = cv::Size(cv::getOptimalDFTSize(search.cols), cv::getOptimalDFTSize(search.rows));
  cv::Mat s32;
  search.convertTo(s32, CV_32F);
  spectrum_ = padded_spectrum(s32, dft_size_);
  row_sums_sq_ = cv::Mat::zeros(search.rows, search.cols + 1, CV_64F);
  for (int y = 0; y < search.rows; ++y) {
    const std::uint8_t* src = search.ptr<std::uint8_t>(y);
    double* acc = row_sums_sq_.ptr<double>(y);
    for (int x = 0; x < search.cols; ++x) acc[x + 1] = acc[x] + double(src[x]) * src[x];
  }
}

namespace {
// Sum of the squared search image under the mask at every valid placement,
// one horizontal run of mask pixels at a time.
cv::Mat masked_energy(const cv::Mat& row_sums_sq, const cv::Mat& mask, cv::Size valid) {
  cv::Mat energy = cv::Mat::zeros(valid, CV_64F);
  for (int r = 0; r < mask.rows; ++r) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
    for (int c0 = 0; c0 < mask.cols;) {
      if (!m[c0]) {
        ++c0;
        continue;
      }
      int c1 = c0;
      while (c1 < mask.cols && m[c1]) ++c1;
      for (int y = 0; y < valid.height; ++y) {
        const double* p = row_sums_sq.ptr<double>(y + r);
        double* e = energy.ptr<double>(y);
        for (int x = 0; x < valid.width; ++x) e[x] += p[x + c1] - p[x + c0];
      }
      c0 = c1;
    }
  }
  return energy;
}
}  // namespace

cv::Mat MaskedCorrelation::match(const cv::Mat& templ, const cv::Mat& mask) const {
  CV_Assert(templ.size() == mask.size() && templ.cols <= search_size_.width &&
            templ.rows <= search_size_.height);
  const cv::Size valid(search_size_.width - templ.cols + 1, search_size_.height - templ.rows + 1);
  cv::Mat t32, tm = cv::Mat::zeros(templ.size(), CV_32F);
  templ.convertTo(t32, CV_32F);
  t32.copyTo(tm, mask);  // zero outside the mask
  const double templ_norm = std::sqrt(tm.dot(tm));

  cv::Mat num = correlate(spectrum_, tm, dft_size_, valid);
  cv::Mat energy = masked_energy(row_sums_sq_, mask, valid);
  cv::Mat out(valid, CV_32F);
  for (int y = 0; y < valid.height; ++y) {
    const float* n = num.ptr<float>(y);
    const double* e = energy.ptr<double>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < valid.width; ++x) {
      o[x] = e[x] <= 0.0 || templ_norm <= 0.0
                 ? -1.0f
                 : static_cast<float>(n[x] / (std::sqrt(e[x]) * templ_norm));
    }
  }
  return out;
}

}  // namespace mmt
