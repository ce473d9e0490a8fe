#include "core/display/view_warp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "core/os/cpu_features.h"

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MMT_HAVE_AVX2_WARP 1
#endif

namespace mmt {
namespace {

// Source coordinates in 16.16 fixed point; the weights are the top eight
// bits of the fraction. Every coordinate a view steps through, and every
// byte offset the gathers take, stays inside int32 when the source and the
// view's footprint lie within these bounds; beyond them (a map more than
// 24,000 pixels a side) OpenCV samples instead.
constexpr double kOne = 65536.0;
constexpr double kLowest = -8192.0, kHighest = 24576.0;

struct Footprint {
  double x0, y0, x1, y1;  // the view's corners' bounding box in the source
};

using Corners = std::array<cv::Point2d, 4>;  // the view's corners in the source, in order

Corners corners(const cv::Matx23d& m, cv::Size size) {
  const auto at = [&](double u, double v) {
    return cv::Point2d(m(0, 0) * u + m(0, 1) * v + m(0, 2), m(1, 0) * u + m(1, 1) * v + m(1, 2));
  };
  const double w = size.width - 1, h = size.height - 1;
  return {at(0, 0), at(w, 0), at(w, h), at(0, h)};
}

Footprint footprint(const Corners& c) {
  Footprint f{c[0].x, c[0].y, c[0].x, c[0].y};
  for (const cv::Point2d& p : c) {
    f.x0 = std::min(f.x0, p.x);
    f.x1 = std::max(f.x1, p.x);
    f.y0 = std::min(f.y0, p.y);
    f.y1 = std::max(f.y1, p.y);
  }
  return f;
}

enum class Reach { all_background, in_bounds, out_of_bounds };

// A sample reads its floor pixel and the next one.
Reach reach(const cv::Mat& src, const Footprint& f) {
  if (!std::isfinite(f.x0 + f.x1 + f.y0 + f.y1)) return Reach::out_of_bounds;
  if (f.x1 < -1 || f.y1 < -1 || f.x0 >= src.cols || f.y0 >= src.rows) return Reach::all_background;
  const bool fits =
      src.cols <= kHighest && src.rows <= kHighest &&
      double(src.step) * src.rows < double(std::numeric_limits<std::int32_t>::max()) &&
      f.x0 > kLowest && f.y0 > kLowest && f.x1 < kHighest && f.y1 < kHighest;
  return fits ? Reach::in_bounds : Reach::out_of_bounds;
}

// One row's walk through the source, in fixed point.
struct RowWalk {
  std::int32_t x, y, dx, dy;
};

RowWalk row_walk(const cv::Matx23d& m, int v) {
  return {static_cast<std::int32_t>(std::lround((m(0, 1) * v + m(0, 2)) * kOne)),
          static_cast<std::int32_t>(std::lround((m(1, 1) * v + m(1, 2)) * kOne)),
          static_cast<std::int32_t>(std::lround(m(0, 0) * kOne)),
          static_cast<std::int32_t>(std::lround(m(1, 0) * kOne))};
}

// (a (256 - w) + b w + 128) / 256: the vector loop's arithmetic, lane by lane.
inline int lerp256(int a, int b, int w) { return (a * (256 - w) + b * w + 128) >> 8; }

// Pixels [from, to) of a row, one at a time; samples off the source read
// the background.
inline void sample_portable(const cv::Mat& src, const cv::Vec3b& bg, RowWalk& r, int from, int to,
                            std::uint8_t* out) {
  const auto at = [&](int x, int y) -> const cv::Vec3b& {
    return x >= 0 && y >= 0 && x < src.cols && y < src.rows ? src.ptr<cv::Vec3b>(y)[x] : bg;
  };
  for (int u = from; u < to; ++u, r.x += r.dx, r.y += r.dy) {
    const int ix = r.x >> 16, iy = r.y >> 16;  // floors (C++20 shifts are arithmetic)
    const int wx = (r.x >> 8) & 255, wy = (r.y >> 8) & 255;
    const cv::Vec3b &a = at(ix, iy), &b = at(ix + 1, iy), &c = at(ix, iy + 1),
                    &d = at(ix + 1, iy + 1);
    for (int k = 0; k < 3; ++k)
      out[3 * u + k] =
          static_cast<std::uint8_t>(lerp256(lerp256(a[k], b[k], wx), lerp256(c[k], d[k], wx), wy));
  }
}

void warp_portable(const cv::Mat& src, const cv::Matx23d& m, const cv::Vec3b& bg, cv::Mat& view) {
  for (int v = 0; v < view.rows; ++v) {
    RowWalk r = row_walk(m, v);
    sample_portable(src, bg, r, 0, view.cols, view.ptr<std::uint8_t>(v));
  }
}

#ifdef MMT_HAVE_AVX2_WARP
// lerp256 in sixteen 16-bit lanes: a * wa + b * wb <= 255 * 256 fits.
__attribute__((target("avx2"))) inline __m256i lerp_lanes(__m256i a, __m256i b, __m256i wa,
                                                          __m256i wb) {
  const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(a, wa), _mm256_mullo_epi16(b, wb));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8);
}

// The low 32 bits of each 64-bit lane of p and q: [p0 p1 q0 q1 | p2 p3 q2 q3].
__attribute__((target("avx2"))) inline __m256i low_halves(__m256i p, __m256i q) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(p), _mm256_castsi256_ps(q), 0x88));
}
// The high 32 bits of each: [p0' p1' q0' q1' | p2' p3' q2' q3'].
__attribute__((target("avx2"))) inline __m256i high_halves(__m256i p, __m256i q) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(p), _mm256_castsi256_ps(q), 0xdd));
}

// A pixel's (B, R) and (G, 0) bytes, each in the low half of a 16-bit lane.
__attribute__((target("avx2"))) inline __m256i blue_red(__m256i q) {
  return _mm256_and_si256(q, _mm256_set1_epi32(0x00ff00ff));
}
__attribute__((target("avx2"))) inline __m256i green_alpha(__m256i q) {
  return _mm256_and_si256(_mm256_srli_epi16(q, 8), _mm256_set1_epi32(0x00ff00ff));
}

// n pixels of a BGR row as (B, G, R, 0); reads no byte past the n-th pixel.
__attribute__((target("avx2"))) void copy_as_bgrx(const std::uint8_t* from, std::uint8_t* to,
                                                  int n) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0,
                                          1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int i = 0;
  for (; i + 10 <= n; i += 8) {  // two 16-byte loads of 12 bytes each
    const __m256i q = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(from + 3 * i + 12),
                                          reinterpret_cast<const __m128i*>(from + 3 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 4 * i), _mm256_shuffle_epi8(q, spread));
  }
  for (; i < n; ++i) {
    to[4 * i] = from[3 * i];
    to[4 * i + 1] = from[3 * i + 1];
    to[4 * i + 2] = from[3 * i + 2];
    to[4 * i + 3] = 0;
  }
}

// The vector loop reads its samples from a copy of the source pixels they
// need, as whole 32-bit pixels (B, G, R, 0): a sequential copy of a map that
// the frame step has pushed out of the caches since the last draw is much
// cheaper than gathers from it. Each row holds only the columns samples can
// read (a turned footprint covers half its bounding box); the rest of the
// row is never read and never written.
struct Patch {
  cv::Mat bgrx;      // CV_8UC4 over the footprint's bounding box within the source
  cv::Point origin;  // the source pixel at bgrx(0, 0)
};

// At most this many times the view's pixels (and 4 M pixels) a patch's box;
// a larger one (a huge window zoomed out) is sampled by OpenCV instead.
constexpr double kMaxBoxPerViewPixel = 8.0;
constexpr double kMaxBoxPixels = 4.0 * 1024 * 1024;

// The footprint's x-extent within the band ya <= y <= yb (lo > hi: none).
std::pair<double, double> band_extent(const Corners& c, double ya, double yb) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  const auto take = [&](double x) {
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  };
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d p = c[i], q = c[(i + 1) % 4];
    if (p.y >= ya && p.y <= yb) take(p.x);
    for (const double y : {ya, yb})
      if (p.y != q.y && (y - p.y) * (y - q.y) <= 0)
        take(p.x + (q.x - p.x) * (y - p.y) / (q.y - p.y));
  }
  return {lo, hi};
}

// A sample at (x, y) reads rows floor(y) and floor(y) + 1, columns floor(x)
// and floor(x) + 1; so row r is read by samples with r - 1 <= y < r + 1.
// The band and the columns are widened by a pixel or two for the fixed
// point's rounding (under 0.05 px across a view).
bool make_patch(const cv::Mat& src, const Footprint& f, const Corners& c, cv::Size size,
                ViewWarpBuffer& buffer, Patch& patch) {
  const int x0 = std::max(0, static_cast<int>(std::floor(f.x0)) - 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(f.y0)) - 1);
  const int x1 = std::min(src.cols, static_cast<int>(std::floor(f.x1)) + 3);
  const int y1 = std::min(src.rows, static_cast<int>(std::floor(f.y1)) + 3);
  if (x1 <= x0 || y1 <= y0) return false;
  const double box = double(x1 - x0) * (y1 - y0);
  if (box > kMaxBoxPerViewPixel * size.area() + 4096 || box > kMaxBoxPixels) return false;
  // The same memory draw after draw: no allocation, no page faults.
  if (buffer.pixels.total() < box) buffer.pixels.create(1, static_cast<int>(box), CV_8UC4);
  patch.bgrx = cv::Mat(y1 - y0, x1 - x0, CV_8UC4, buffer.pixels.data);
  patch.origin = {x0, y0};
  for (int y = y0; y < y1; ++y) {
    const auto [lo, hi] = band_extent(c, y - 2.0, y + 2.0);
    if (!(lo <= hi)) continue;  // no sample reads this row
    const int from = std::max(x0, static_cast<int>(std::floor(lo)) - 2);
    const int to = std::min(x1, static_cast<int>(std::floor(hi)) + 4);
    if (from < to)
      copy_as_bgrx(src.ptr<std::uint8_t>(y) + 3 * from,
                   patch.bgrx.ptr<std::uint8_t>(y - y0) + 4 * (from - x0), to - from);
  }
  return true;
}

// Eight pixels a step. One 64-bit gather per row reads a sample's pixel and
// the next one across from the patch; they are split into (B, R) and (G, 0)
// 16-bit lanes so that a weight of at most 256 fits, interpolated across,
// then down, and packed back to 24 bytes. The split leaves the pixels in the
// order 0 1 4 5 2 3 6 7, which the weights follow and the result undoes. A
// step whose first and last sample (and so all between) have their four
// pixels inside the source takes this path; the others (at the source's
// edges, and a row's last few pixels when its width is not a multiple of
// eight) the portable one, from the source itself.
__attribute__((target("avx2"))) void warp_avx2(const cv::Mat& src, const Patch& p,
                                               const cv::Matx23d& m, const cv::Vec3b& bg,
                                               cv::Mat& view) {
  const int W = view.cols;
  const int step = static_cast<int>(p.bgrx.step);
  const auto* const top = reinterpret_cast<const long long*>(p.bgrx.data);
  const auto* const below = reinterpret_cast<const long long*>(p.bgrx.data + step);
  const std::int64_t x_end = std::int64_t(src.cols - 1) << 16;
  const std::int64_t y_end = std::int64_t(src.rows - 1) << 16;
  const auto inside = [&](std::int64_t x, std::int64_t y) {
    return x >= 0 && y >= 0 && x < x_end && y < y_end;
  };
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i low8 = _mm256_set1_epi32(0xff);
  const __m256i reorder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);  // its own inverse
  const __m256i full = _mm256_set1_epi16(256);
  const __m256i to_bgr = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                          1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i stride = _mm256_set1_epi32(step);
  const __m256i ox = _mm256_set1_epi32(p.origin.x), oy = _mm256_set1_epi32(p.origin.y);
  alignas(16) std::uint8_t spill[28];
  for (int v = 0; v < view.rows; ++v) {
    std::uint8_t* out = view.ptr<std::uint8_t>(v);
    RowWalk r = row_walk(m, v);
    const __m256i dx = _mm256_mullo_epi32(_mm256_set1_epi32(r.dx), lane);
    const __m256i dy = _mm256_mullo_epi32(_mm256_set1_epi32(r.dy), lane);
    for (int u = 0; u < W; u += 8) {
      const int n = std::min(8, W - u);
      if (n < 8 || !inside(r.x, r.y) ||
          !inside(r.x + std::int64_t(7) * r.dx, r.y + std::int64_t(7) * r.dy)) {
        sample_portable(src, bg, r, u, u + n, out);
        continue;
      }
      const __m256i x = _mm256_add_epi32(_mm256_set1_epi32(r.x), dx);
      const __m256i y = _mm256_add_epi32(_mm256_set1_epi32(r.y), dy);
      r.x += 8 * r.dx;
      r.y += 8 * r.dy;
      const __m256i row = _mm256_sub_epi32(_mm256_srli_epi32(y, 16), oy);
      const __m256i col = _mm256_sub_epi32(_mm256_srli_epi32(x, 16), ox);
      const __m256i at =
          _mm256_add_epi32(_mm256_mullo_epi32(row, stride), _mm256_slli_epi32(col, 2));
      const __m128i at_lo = _mm256_castsi256_si128(at), at_hi = _mm256_extracti128_si256(at, 1);
      const __m256i t0 = _mm256_i32gather_epi64(top, at_lo, 1);
      const __m256i t1 = _mm256_i32gather_epi64(top, at_hi, 1);
      const __m256i b0 = _mm256_i32gather_epi64(below, at_lo, 1);
      const __m256i b1 = _mm256_i32gather_epi64(below, at_hi, 1);
      const __m256i a = low_halves(t0, t1), b = high_halves(t0, t1);
      const __m256i c = low_halves(b0, b1), d = high_halves(b0, b1);
      __m256i wx =
          _mm256_permutevar8x32_epi32(_mm256_and_si256(_mm256_srli_epi32(x, 8), low8), reorder);
      __m256i wy =
          _mm256_permutevar8x32_epi32(_mm256_and_si256(_mm256_srli_epi32(y, 8), low8), reorder);
      wx = _mm256_or_si256(wx, _mm256_slli_epi32(wx, 16));  // in both 16-bit lanes
      wy = _mm256_or_si256(wy, _mm256_slli_epi32(wy, 16));
      const __m256i ix = _mm256_sub_epi16(full, wx), iy = _mm256_sub_epi16(full, wy);
      const __m256i br = lerp_lanes(lerp_lanes(blue_red(a), blue_red(b), ix, wx),
                                    lerp_lanes(blue_red(c), blue_red(d), ix, wx), iy, wy);
      const __m256i g = lerp_lanes(lerp_lanes(green_alpha(a), green_alpha(b), ix, wx),
                                   lerp_lanes(green_alpha(c), green_alpha(d), ix, wx), iy, wy);
      const __m256i bgrx =
          _mm256_permutevar8x32_epi32(_mm256_or_si256(br, _mm256_slli_epi16(g, 8)), reorder);
      const __m256i px = _mm256_shuffle_epi8(bgrx, to_bgr);
      // Each 16-byte store writes 4 bytes past its 12; the row's last step
      // goes through a buffer instead.
      std::uint8_t* to = u + 10 <= W ? out + 3 * u : spill;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(px));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 12), _mm256_extracti128_si256(px, 1));
      if (to == spill) std::memcpy(out + 3 * u, spill, 24);
    }
  }
}
#endif

cv::Mat warp_opencv(const cv::Mat& src, const cv::Matx23d& to_src, cv::Size size,
                    const cv::Scalar& background) {
  cv::Mat view;
  cv::warpAffine(src, view, to_src, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, background);
  return view;
}

}  // namespace

cv::Mat _warp_view_bgr(const cv::Mat& src, const cv::Matx23d& to_src, cv::Size size,
                       const cv::Scalar& background, WarpPath path, ViewWarpBuffer& buffer) {
  if (size.width < 1 || size.height < 1) return cv::Mat();
  if (src.empty()) return cv::Mat(size, CV_8UC3, background);
  CV_Assert(src.type() == CV_8UC3);
  const bool chosen_here = path == WarpPath::automatic;
  if (chosen_here) path = cpu_has_avx2() ? WarpPath::own : WarpPath::opencv;
  if (path == WarpPath::opencv) return warp_opencv(src, to_src, size, background);

  const cv::Vec3b bg(cv::saturate_cast<std::uint8_t>(background[0]),
                     cv::saturate_cast<std::uint8_t>(background[1]),
                     cv::saturate_cast<std::uint8_t>(background[2]));
  const Corners c = corners(to_src, size);
  const Footprint f = footprint(c);
  switch (reach(src, f)) {
    case Reach::all_background:
      return cv::Mat(size, CV_8UC3, cv::Scalar(bg[0], bg[1], bg[2]));
    case Reach::out_of_bounds:
      return warp_opencv(src, to_src, size, background);
    case Reach::in_bounds:
      break;
  }
  cv::Mat view(size, CV_8UC3);
#ifdef MMT_HAVE_AVX2_WARP
  if (path == WarpPath::own && cpu_has_avx2()) {
    Patch patch;
    if (make_patch(src, f, c, size, buffer, patch)) {
      warp_avx2(src, patch, to_src, bg, view);
      return view;
    }
    // Too large a box to copy: OpenCV is faster than a pixel at a time.
    if (chosen_here) return warp_opencv(src, to_src, size, background);
  }
#endif
  warp_portable(src, to_src, bg, view);
  return view;
}

cv::Mat warp_view_bgr(const cv::Mat& src, const cv::Matx23d& to_src, cv::Size size,
                      const cv::Scalar& background, ViewWarpBuffer& buffer) {
  return _warp_view_bgr(src, to_src, size, background, WarpPath::automatic, buffer);
}

}  // namespace mmt
