#include "core/tracking/masked_correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The mask as horizontal runs of set pixels: sums under the mask skip what it
// hides, and sums of the image along a run come from running sums.
struct Run {
  int row, c0, c1;
};

std::vector<Run> runs_of(const cv::Mat& mask) {
  std::vector<Run> runs;
  for (int r = 0; r < mask.rows; ++r) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
    for (int c0 = 0; c0 < mask.cols;) {
      if (!m[c0]) {
        ++c0;
        continue;
      }
      int c1 = c0;
      while (c1 < mask.cols && m[c1]) ++c1;
      runs.push_back({r, c0, c1});
      c0 = c1;
    }
  }
  return runs;
}

// Sum of the squared search image under the mask at every valid placement,
// one horizontal run of mask pixels at a time.
cv::Mat masked_energy(const cv::Mat& row_sums_sq, const cv::Mat& mask, cv::Size valid) {
  cv::Mat energy = cv::Mat::zeros(valid, CV_64F);
  for (const Run& run : runs_of(mask)) {
    for (int y = 0; y < valid.height; ++y) {
      const double* p = row_sums_sq.ptr<double>(y + run.row);
      double* e = energy.ptr<double>(y);
      for (int x = 0; x < valid.width; ++x) e[x] += p[x + run.c1] - p[x + run.c0];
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

namespace {

// Products of bytes summed as pairs of 16-bit lanes (SSE2 is part of every
// x86-64 processor); the sums stay below 2^31 for runs of up to 33,000 bytes.
std::int32_t dot_u8(const std::uint8_t* a, const std::uint8_t* b, int n) {
  int x = 0;
  std::int32_t acc = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (; x + 16 <= n; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    sum = _mm_add_epi32(sum,
                        _mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)));
    sum = _mm_add_epi32(sum,
                        _mm_madd_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
  }
  if (x + 8 <= n) {
    const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x));
    sum = _mm_add_epi32(sum,
                        _mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)));
    x += 8;
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  acc = _mm_cvtsi128_si32(sum);
#endif
  for (; x < n; ++x) acc += std::int32_t(a[x]) * b[x];
  return acc;
}

// The sum of n bytes and of their squares.
void sums_u8(const std::uint8_t* a, int n, std::int32_t& sum, std::int32_t& sum_sq) {
  int x = 0;
  sum = sum_sq = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i s = zero, q = zero;
  for (; x + 16 <= n; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    s = _mm_add_epi64(s, _mm_sad_epu8(v, zero));
    q = _mm_add_epi32(q, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
  }
  q = _mm_add_epi32(q, _mm_shuffle_epi32(q, _MM_SHUFFLE(1, 0, 3, 2)));
  q = _mm_add_epi32(q, _mm_shuffle_epi32(q, _MM_SHUFFLE(2, 3, 0, 1)));
  sum = _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s));
  sum_sq = _mm_cvtsi128_si32(q);
#endif
  for (; x < n; ++x) sum += a[x], sum_sq += std::int32_t(a[x]) * a[x];
}

}  // namespace

cv::Mat masked_ccoeff_normed(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
  CV_Assert(image.type() == CV_8UC1 && templ.type() == CV_8UC1 && templ.cols <= image.cols &&
            templ.rows <= image.rows && templ.cols <= 33000);
  CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == templ.size()));
  const std::vector<Run> runs =
      runs_of(mask.empty() ? cv::Mat(templ.size(), CV_8U, cv::Scalar(1)) : mask);
  std::int64_t count = 0, st = 0, stt = 0;
  for (const Run& r : runs) {
    std::int32_t s, q;
    sums_u8(templ.ptr<std::uint8_t>(r.row) + r.c0, r.c1 - r.c0, s, q);
    count += r.c1 - r.c0;
    st += s;
    stt += q;
  }
  const double n = std::max<double>(count, 1.0);
  const double var_t = double(stt) - double(st) * double(st) / n;

  cv::Mat out(image.rows - templ.rows + 1, image.cols - templ.cols + 1, CV_32F);
  std::vector<std::int64_t> ti(out.cols), si(out.cols), sii(out.cols);
  for (int oy = 0; oy < out.rows; ++oy) {
    std::fill(ti.begin(), ti.end(), 0);
    std::fill(si.begin(), si.end(), 0);
    std::fill(sii.begin(), sii.end(), 0);
    for (const Run& r : runs) {
      const std::uint8_t* row = image.ptr<std::uint8_t>(oy + r.row);
      const std::uint8_t* t = templ.ptr<std::uint8_t>(r.row) + r.c0;
      // The image's sums along the run, slid one pixel at a time (32 bits
      // hold them for runs of up to 33,000 pixels).
      std::int32_t s, q;
      sums_u8(row + r.c0, r.c1 - r.c0, s, q);
      for (int ox = 0; ox < out.cols; ++ox) {
        if (ox > 0) {
          const std::int32_t gone = row[r.c0 + ox - 1], come = row[r.c1 + ox - 1];
          s += come - gone;
          q += come * come - gone * gone;
        }
        si[ox] += s;
        sii[ox] += q;
        ti[ox] += dot_u8(t, row + r.c0 + ox, r.c1 - r.c0);
      }
    }
    float* o = out.ptr<float>(oy);
    for (int ox = 0; ox < out.cols; ++ox) {
      const double num = double(ti[ox]) - double(st) * double(si[ox]) / n;
      const double var_i = double(sii[ox]) - double(si[ox]) * double(si[ox]) / n;
      // Relative to the sums, so that the rounding of a flat picture reads flat.
      const bool flat = var_t <= 1e-9 * std::max(double(stt), 1.0) ||
                        var_i <= 1e-9 * std::max(double(sii[ox]), 1.0);
      o[ox] = flat ? -1.0f : static_cast<float>(num / std::sqrt(var_t * var_i));
    }
  }
  return out;
}

}  // namespace mmt
