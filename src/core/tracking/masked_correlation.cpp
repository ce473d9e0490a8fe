#include "core/tracking/masked_correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

#include "core/os/cpu_features.h"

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
using Run = MaskedTemplate::Run;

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

// Running sums along each row of an 8-bit image and of its squares, with a
// zero in front: a run's sums at any placement are two lookups. 32 bits hold
// them for rows of up to 33,000 pixels.
void row_prefix_sums(const cv::Mat& image, cv::Mat& sum, cv::Mat& sum_sq) {
  sum.create(image.rows, image.cols + 1, CV_32S);
  sum_sq.create(image.rows, image.cols + 1, CV_32S);
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* p = image.ptr<std::uint8_t>(y);
    std::int32_t* s = sum.ptr<std::int32_t>(y);
    std::int32_t* q = sum_sq.ptr<std::int32_t>(y);
    // Local sums: stores through s and q could alias the bytes read.
    std::int32_t a = 0, b = 0;
    s[0] = q[0] = 0;
    for (int x = 0; x < image.cols; ++x) {
      a += p[x];
      b += std::int32_t(p[x]) * p[x];
      s[x + 1] = a;
      q[x + 1] = b;
    }
  }
}

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define MMT_HAVE_AVX2_PRODUCTS 1

// Sums the eight 32-bit lanes, in 64 bits.
__attribute__((target("avx2"))) inline std::int64_t lane_sum(__m256i v) {
  const __m256i wide = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                                        _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  return _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
}

// out[ox] = the packed template's products with `padded` at (ox, oy),
// sixteen pixels a step over all runs of a placement at once. A block reads
// up to 15 pixels past its run's end, which the zeros of the packing leave
// out and the padding on the right keeps inside the image. A lane gains at
// most 2 * 255^2 per block, so it is emptied into 64 bits every 16,000 blocks.
__attribute__((target("avx2"))) void packed_products_avx2(const cv::Mat& padded,
                                                          const std::vector<Run>& runs,
                                                          const std::int16_t* packed,
                                                          const std::vector<int>& first,
                                                          const std::vector<int>& blocks, int oy,
                                                          int cols, std::int64_t* out) {
  constexpr int kFlushBlocks = 16000;
  for (int ox = 0; ox < cols; ++ox) {
    __m256i acc = _mm256_setzero_si256();
    std::int64_t total = 0;
    int pending = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const std::uint8_t* img = padded.ptr<std::uint8_t>(oy + runs[k].row) + runs[k].c0 + ox;
      const std::int16_t* t = packed + first[k];
      for (int b = 0; b < blocks[k]; ++b) {
        const __m256i v =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(img + 16 * b)));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 16 * b));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(v, w));
      }
      pending += blocks[k];
      if (pending >= kFlushBlocks) {
        total += lane_sum(acc);
        acc = _mm256_setzero_si256();
        pending = 0;
      }
    }
    out[ox] = total + lane_sum(acc);
  }
}
#endif

constexpr int kPadding = 16;  // image columns a packed block may read past a run

}  // namespace

MaskedTemplate::MaskedTemplate(const cv::Mat& templ, const cv::Mat& mask) : templ_(templ) {
  CV_Assert(templ.type() == CV_8UC1 && templ.cols <= 33000);
  CV_Assert(mask.empty() || (mask.type() == CV_8UC1 && mask.size() == templ.size()));
  runs_ = runs_of(mask.empty() ? cv::Mat(templ.size(), CV_8U, cv::Scalar(1)) : mask);
  std::int64_t count = 0;
  for (const Run& r : runs_) {
    std::int32_t s, q;
    sums_u8(templ.ptr<std::uint8_t>(r.row) + r.c0, r.c1 - r.c0, s, q);
    count += r.c1 - r.c0;
    st_ += s;
    stt_ += q;
  }
  n_ = std::max<double>(count, 1.0);
  var_t_ = double(stt_) - double(st_) * double(st_) / n_;
#ifdef MMT_HAVE_AVX2_PRODUCTS
  if (!cpu_has_avx2()) return;
  for (const Run& r : runs_) {
    const int n = r.c1 - r.c0, blocks = (n + 15) / 16;
    first_.push_back(static_cast<int>(packed_.size()));
    blocks_.push_back(blocks);
    const std::uint8_t* t = templ.ptr<std::uint8_t>(r.row) + r.c0;
    packed_.insert(packed_.end(), t, t + n);
    packed_.resize(packed_.size() + static_cast<std::size_t>(blocks * 16 - n), 0);
  }
#endif
}

// out[ox] = the template's products with the image at (ox, oy), summed over
// the runs; `image` is padded on the right when the template is packed.
void MaskedTemplate::products(const cv::Mat& image, int oy, int cols, std::int64_t* out) const {
#ifdef MMT_HAVE_AVX2_PRODUCTS
  if (!first_.empty()) {
    packed_products_avx2(image, runs_, packed_.data(), first_, blocks_, oy, cols, out);
    return;
  }
#endif
  std::fill(out, out + cols, 0);
  for (const Run& r : runs_) {
    const std::uint8_t* row = image.ptr<std::uint8_t>(oy + r.row) + r.c0;
    const std::uint8_t* t = templ_.ptr<std::uint8_t>(r.row) + r.c0;
    for (int ox = 0; ox < cols; ++ox) out[ox] += dot_u8(t, row + ox, r.c1 - r.c0);
  }
}

cv::Mat MaskedTemplate::match(const cv::Mat& image) const {
  CV_Assert(image.type() == CV_8UC1 && templ_.cols <= image.cols && templ_.rows <= image.rows &&
            image.cols <= 33000);
  cv::Mat out(image.rows - templ_.rows + 1, image.cols - templ_.cols + 1, CV_32F);
  cv::Mat sum, sum_sq;
  row_prefix_sums(image, sum, sum_sq);
  cv::Mat padded = image;
  if (!first_.empty())
    cv::copyMakeBorder(image, padded, 0, 0, 0, kPadding, cv::BORDER_CONSTANT, cv::Scalar(0));
  std::vector<std::int64_t> ti(out.cols), si(out.cols), sii(out.cols);
  for (int oy = 0; oy < out.rows; ++oy) {
    std::fill(si.begin(), si.end(), 0);
    std::fill(sii.begin(), sii.end(), 0);
    for (const Run& r : runs_) {
      const std::int32_t* s = sum.ptr<std::int32_t>(oy + r.row);
      const std::int32_t* q = sum_sq.ptr<std::int32_t>(oy + r.row);
      for (int ox = 0; ox < out.cols; ++ox) {
        si[ox] += s[r.c1 + ox] - s[r.c0 + ox];
        sii[ox] += q[r.c1 + ox] - q[r.c0 + ox];
      }
    }
    products(padded, oy, out.cols, ti.data());
    float* o = out.ptr<float>(oy);
    for (int ox = 0; ox < out.cols; ++ox) {
      const double num = double(ti[ox]) - double(st_) * double(si[ox]) / n_;
      const double var_i = double(sii[ox]) - double(si[ox]) * double(si[ox]) / n_;
      // Relative to the sums, so that the rounding of a flat picture reads flat.
      const bool flat = var_t_ <= 1e-9 * std::max(double(stt_), 1.0) ||
                        var_i <= 1e-9 * std::max(double(sii[ox]), 1.0);
      o[ox] = flat ? -1.0f : static_cast<float>(num / std::sqrt(var_t_ * var_i));
    }
  }
  return out;
}

cv::Mat masked_ccoeff_normed(const cv::Mat& image, const cv::Mat& templ, const cv::Mat& mask) {
  return MaskedTemplate(templ, mask).match(image);
}

}  // namespace mmt
