/*
 * Finds, for each 128-value query descriptor, the nearest train rows in one of three ways: exact
 * integer search, exact floating-point brute force, or an approximate KD-tree forest. The integer
 * path picks a kernel from the list this processor supports, runs it over chunks of queries in
 * parallel and collects squared distances in one BestK per query. Square roots are taken only once
 * the winners are known. The constructor of IntDescriptors consults the same kernel list, because
 * the 8-bit copy of the rows is built only when the fastest kernel reads it. The float and KD-tree
 * paths produce neighbour lists, which are cut down to pairs when the caller wants just two.
 */
#include "core/tracking/descriptor_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>

#if defined(__x86_64__) || defined(_M_X64)
#if defined(__GNUC__) || defined(__clang__)
#include <cpuid.h>
#endif
#include <immintrin.h>
#define MMT_X86 1
#endif

namespace mmt {
namespace {

// Must equal the literal 128 that row() and bytes() use as their stride in the header.
constexpr int kDims = 128;
// Train rows per block: 256 rows x 256 bytes stay in L2 with the queries.
constexpr int kTrainBlock = 256;
// Queries per parallel task (an even number keeps the kernel's query pairs whole).
constexpr int kQueryChunk = 32;

// Running best k (at most kMaxNearest) of one query, as squared integer
// distances, nearest first. The common case is one compare with the worst.
struct BestK {
  // Slots fill from the front. An unused slot keeps the largest 64-bit distance and index -1, so a
  // real distance always displaces it and readers can stop at the first -1.
  std::int64_t d[kMaxNearest];
  int i[kMaxNearest];
  int k = 2;

  explicit BestK(int wanted = 2) : k(wanted) {
    std::fill_n(d, kMaxNearest, std::numeric_limits<std::int64_t>::max());
    std::fill_n(i, kMaxNearest, -1);
  }
  void offer(std::int64_t dist, int index) {
    // Rows are offered in ascending order, so rejecting equality leaves a tie with the lower
    // index. With k = 2 and distances {4, 9}, another 9 is dropped, while another 4 goes into the
    // second slot, behind the earlier 4.
    if (dist >= d[k - 1]) return;
    int at = k - 1;
    for (; at > 0 && dist < d[at - 1]; --at) {
      d[at] = d[at - 1];
      i[at] = i[at - 1];
    }
    d[at] = dist;
    i[at] = index;
  }
};

// Query j against train rows [t0, t1), one product at a time.
void offer_rows_scalar(const IntDescriptors& q, int j, const IntDescriptors& t, int t0, int t1,
                       std::vector<BestK>& best) {
  const std::int16_t* qa = q.row(j);
  for (int i = t0; i < t1; ++i) {
    const std::int16_t* ta = t.row(i);
    std::int32_t dot = 0;
    for (int k = 0; k < kDims; ++k) dot += static_cast<std::int32_t>(qa[k]) * ta[k];
    // Uses |q - t|² = |q|² + |t|² - 2q·t, so only the dot product is computed per pair. With
    // values up to 255 the dot is at most 128 x 65,025 = 8,323,200, which fits 32 bits.
    best[j].offer(static_cast<std::int64_t>(q.squared_norm(j)) + t.squared_norm(i) - 2LL * dot, i);
  }
}

void offer_block_scalar(const IntDescriptors& q, int j0, int j1, const IntDescriptors& t, int t0,
                        int t1, std::vector<BestK>& best) {
  for (int j = j0; j < j1; ++j) offer_rows_scalar(q, j, t, t0, t1, best);
}

using BlockKernel = void (*)(const IntDescriptors&, int, int, const IntDescriptors&, int, int,
                             std::vector<BestK>&);

#if defined(MMT_X86) && (defined(__GNUC__) || defined(__clang__))
// The kernels below rely on the target attribute and builtins of GCC and Clang. With other
// compilers this stays undefined and kernels() lists just the scalar one.
#define MMT_HAVE_AVX2_KERNEL 1

// Returns the totals of a, b, c and d, in that order, as four 32-bit lanes. hadd works within each
// 128-bit half, so after two rounds each half holds a partial total per input, and the last line
// adds the halves.
__attribute__((target("avx2"))) inline __m128i sum4(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cd = _mm256_hadd_epi32(c, d);
  const __m256i abcd = _mm256_hadd_epi32(ab, cd);
  return _mm_add_epi32(_mm256_castsi256_si128(abcd), _mm256_extracti128_si256(abcd, 1));
}

// A query's current k-th best as a 32-bit bound (none yet: any distance passes).
inline std::int32_t worst_of(const BestK& b) {
  // The clamp matters while slots are unfilled: cutting the 64-bit maximum down to 32 bits would
  // give -1, and no distance would pass the compare.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(b.d[b.k - 1], std::numeric_limits<std::int32_t>::max()));
}

// Offers row first_row + u, at distance d[u], for every bit u set in `bits`.
inline void offer_flagged(BestK& best, const std::int32_t* d, unsigned bits, int first_row) {
  // Each step clears the lowest set bit, so rows are offered in ascending order as the tie rule
  // needs. For bits 1010 in binary, u is 1 and then 3.
  for (; bits; bits &= bits - 1) {
    const int u = __builtin_ctz(bits);
    best.offer(d[u], first_row + u);
  }
}

// Offers the four rows from `first_row` on whose distance beats the k-th best.
__attribute__((target("avx2"))) inline void offer_below4(BestK& best, __m128i dist, int first_row) {
  // The bound is read once for all four rows. An accepted row may lower it, but offer() compares
  // again with the current worst, so a stale bound costs only an extra call.
  const __m128i below = _mm_cmplt_epi32(dist, _mm_set1_epi32(worst_of(best)));
  const unsigned bits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(below)));
  if (!bits) return;
  alignas(16) std::int32_t d[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(d), dist);
  offer_flagged(best, d, bits, first_row);
}

#define MMT_KERNEL_NAME offer_block_avx2
#define MMT_KERNEL_TARGET "avx2"
// madd multiplies signed 16-bit values and adds neighbouring products into 32-bit lanes. Two
// products of at most 255 x 255 make 130,050, well inside the lane.
#define MMT_MAC(acc, a, b) _mm256_add_epi32(acc, _mm256_madd_epi16(a, b))
#include "descriptor_kernel.inc"
#undef MMT_KERNEL_NAME
#undef MMT_KERNEL_TARGET
#undef MMT_MAC

// With VNNI one instruction multiplies and adds 32 byte pairs.
#define MMT_KERNEL_NAME offer_block_avxvnni
#define MMT_KERNEL_TARGET "avx2,avxvnni"
// dpbusd reads u as unsigned bytes and s as signed bytes, and adds four neighbouring products to
// each 32-bit lane. The operands are not interchangeable: a byte of 200 passed as s would count as
// -56.
#define MMT_DPBUSD(acc, u, s) _mm256_dpbusd_avx_epi32(acc, u, s)
#include "descriptor_kernel_u8.inc"
#undef MMT_KERNEL_NAME
#undef MMT_KERNEL_TARGET
#undef MMT_DPBUSD

#define MMT_KERNEL_NAME offer_block_avx512vnni
#define MMT_KERNEL_TARGET "avx2,avx512vl,avx512vnni"
// The same 256-bit operation in its AVX-512 form, which needs VL. Processors can have either form
// without the other, hence two kernels.
#define MMT_DPBUSD(acc, u, s) _mm256_dpbusd_epi32(acc, u, s)
#include "descriptor_kernel_u8.inc"
#undef MMT_KERNEL_NAME
#undef MMT_KERNEL_TARGET
#undef MMT_DPBUSD

#include "descriptor_kernel_u8_zmm.inc"

// AVX-VNNI is CPUID leaf 7, sub-leaf 1, EAX bit 4 (not every compiler's
// __builtin_cpu_supports knows it).
bool cpu_has_avxvnni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid_count returns 0 when the processor lacks the leaf, and the test then ends before a
  // is used.
  return __get_cpuid_count(7, 1, &a, &b, &c, &d) && ((a >> 4) & 1u) != 0;
}

#endif

struct KernelChoice {
  const char* name;
  BlockKernel kernel;
  bool bytes;  // the kernel reads the 8-bit copy
};

// The kernels this processor runs, fastest first, found once.
const std::vector<KernelChoice>& kernels() {
  // The order carries a rule: kernels that read bytes come before those that do not. If the front
  // entry does not read bytes, no listed kernel does, so descriptors built for the front entry
  // suit every kernel that can be chosen by name. The list is never changed afterwards, so
  // references into it stay valid.
  static const std::vector<KernelChoice> list = [] {
    std::vector<KernelChoice> k;
#ifdef MMT_HAVE_AVX2_KERNEL
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw"))
      k.push_back({"avx512vnni-zmm", offer_block_avx512vnni_zmm, true});
    if (__builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl"))
      k.push_back({"avx512vnni", offer_block_avx512vnni, true});
    if (__builtin_cpu_supports("avx2") && cpu_has_avxvnni())
      k.push_back({"avxvnni", offer_block_avxvnni, true});
    if (__builtin_cpu_supports("avx2")) k.push_back({"avx2", offer_block_avx2, false});
#endif
    // Added unconditionally and last, so the list is never empty and best_kernel() can take its
    // front.
    k.push_back({"scalar", offer_block_scalar, false});
    return k;
  }();
  return list;
}

const KernelChoice& best_kernel() { return kernels().front(); }

TwoNearest to_result(const BestK& b) {
  TwoNearest r;
  r.first = b.i[0];
  r.second = b.i[1];
  // An unfilled slot still holds the 64-bit maximum, so its root is not taken and the distance
  // stays 0 beside index -1.
  if (b.i[0] >= 0) r.d1 = static_cast<float>(std::sqrt(static_cast<double>(b.d[0])));
  if (b.i[1] >= 0) r.d2 = static_cast<float>(std::sqrt(static_cast<double>(b.d[1])));
  return r;
}

// Every query's best k among the train rows with one kernel.
std::vector<BestK> search_exact(const IntDescriptors& queries, const IntDescriptors& train,
                                BlockKernel kernel, int k) {
  // One entry per query. Tasks cover separate query ranges and write only their own entries, so no
  // lock is needed.
  std::vector<BestK> best(queries.rows(), BestK(k));
  // Query chunks run in parallel on OpenCV's pool, as SIFT itself does;
  // each chunk walks the train rows block by block to stay in cache.
  const int chunks = (queries.rows() + kQueryChunk - 1) / kQueryChunk;
  cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
    for (int c = r.start; c < r.end; ++c) {
      // The last chunk may be short: 70 queries make 3 chunks, covering 0-31, 32-63 and 64-69.
      const int j0 = c * kQueryChunk, j1 = std::min(queries.rows(), j0 + kQueryChunk);
      // Blocks go in ascending order, which the tie rule in offer() depends on. With no train rows
      // the loop is skipped and every index stays -1.
      for (int t0 = 0; t0 < train.rows(); t0 += kTrainBlock)
        kernel(queries, j0, j1, train, t0, std::min(train.rows(), t0 + kTrainBlock), best);
    }
  });
  return best;
}

}  // namespace

// ---- IntDescriptors -----------------------------------------------------------

bool IntDescriptors::representable(const cv::Mat& des) {
  if (des.type() != CV_32F || des.cols != kDims) return false;
  for (int r = 0; r < des.rows; ++r) {
    const float* p = des.ptr<float>(r);
    for (int k = 0; k < kDims; ++k) {
      const float v = p[k];
      // Written as a negated range test so that NaN, which fails every comparison, is rejected
      // too.
      if (!(v >= 0.f && v <= 255.f) || v != std::floor(v)) return false;
    }
  }
  return true;
}

IntDescriptors::IntDescriptors(const cv::Mat& des) : rows_(des.rows) {
  // Asks for the fastest kernel, not the one a later search may name. This is enough because of
  // the order kept in kernels().
  const bool bytes = best_kernel().bytes;
  data_.assign(static_cast<std::size_t>(rows_) * kDims, 0);
  norms_.resize(rows_);
  if (bytes) {
    bytes_.resize(data_.size());
    sums_.resize(rows_);
  }
  for (int r = 0; r < rows_; ++r) {
    const float* p = des.ptr<float>(r);
    const std::size_t at = static_cast<std::size_t>(r) * kDims;
    std::int32_t n = 0, sum = 0;
    for (int k = 0; k < kDims; ++k) {
      // The cast is exact only because the input is representable; a fraction would be cut off and
      // the distances would no longer be exact.
      const auto v = static_cast<std::int16_t>(p[k]);
      data_[at + k] = v;
      n += static_cast<std::int32_t>(v) * v;
      sum += v;
      if (bytes) bytes_[at + k] = static_cast<std::uint8_t>(v);
    }
    norms_[r] = n;
    if (bytes) sums_[r] = sum;
  }
}

// A search against the result returns positions in `indices`, not the original row numbers, so
// callers must map them back. Each index must lie in [0, rows()); repeats are allowed and simply
// copy the row again.
IntDescriptors IntDescriptors::gather(const std::vector<int>& indices) const {
  IntDescriptors out;
  out.rows_ = static_cast<int>(indices.size());
  out.data_.resize(static_cast<std::size_t>(out.rows_) * kDims);
  out.norms_.resize(out.rows_);
  // Follows the source table, so the copy has bytes and sums exactly when the source has them.
  if (!bytes_.empty()) {
    out.bytes_.resize(out.data_.size());
    out.sums_.resize(out.rows_);
  }
  for (int r = 0; r < out.rows_; ++r) {
    const std::size_t at = static_cast<std::size_t>(r) * kDims;
    std::copy_n(row(indices[r]), kDims, out.data_.data() + at);
    out.norms_[r] = norms_[indices[r]];
    if (!bytes_.empty()) {
      std::copy_n(bytes(indices[r]), kDims, out.bytes_.data() + at);
      out.sums_[r] = sums_[indices[r]];
    }
  }
  return out;
}

// ---- searches -------------------------------------------------------------------

std::vector<std::string> descriptor_kernels() {
  std::vector<std::string> names;
  for (const auto& k : kernels()) names.emplace_back(k.name);
  return names;
}

std::vector<TwoNearest> exact_two_nearest(const IntDescriptors& queries,
                                          const IntDescriptors& train) {
  return exact_two_nearest(queries, train, best_kernel().name);
}

namespace {

// Also throws for a kernel that exists in the code but that this processor cannot run, since only
// runnable ones are listed.
const KernelChoice& kernel_named(const std::string& name) {
  const auto& list = kernels();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& k) { return name == k.name; });
  if (it == list.end()) throw std::invalid_argument("no descriptor kernel named " + name);
  return *it;
}

std::vector<std::vector<Neighbour>> k_nearest_with(const IntDescriptors& queries,
                                                   const IntDescriptors& train,
                                                   const KernelChoice& kernel, int k) {
  // Must come before the search, because BestK has room for kMaxNearest entries and reads slot k -
  // 1.
  k = std::clamp(k, 1, kMaxNearest);
  const std::vector<BestK> best = search_exact(queries, train, kernel.kernel, k);
  std::vector<std::vector<Neighbour>> out(best.size());
  // Stops at the first empty slot, so a list can be shorter than k: with 3 train rows and k = 5
  // each query gets 3 neighbours.
  for (std::size_t j = 0; j < best.size(); ++j)
    for (int n = 0; n < k && best[j].i[n] >= 0; ++n)
      out[j].push_back(
          {best[j].i[n], static_cast<float>(std::sqrt(static_cast<double>(best[j].d[n])))});
  return out;
}

}  // namespace

std::vector<TwoNearest> exact_two_nearest(const IntDescriptors& queries,
                                          const IntDescriptors& train, const std::string& name) {
  const std::vector<BestK> best = search_exact(queries, train, kernel_named(name).kernel, 2);
  std::vector<TwoNearest> out(best.size());
  std::transform(best.begin(), best.end(), out.begin(), to_result);
  return out;
}

std::vector<std::vector<Neighbour>> exact_k_nearest(const IntDescriptors& queries,
                                                    const IntDescriptors& train, int k) {
  return k_nearest_with(queries, train, best_kernel(), k);
}

std::vector<std::vector<Neighbour>> exact_k_nearest(const IntDescriptors& queries,
                                                    const IntDescriptors& train, int k,
                                                    const std::string& kernel) {
  return k_nearest_with(queries, train, kernel_named(kernel), k);
}

std::vector<TwoNearest> exact_two_nearest_float(const cv::Mat& queries, const cv::Mat& train) {
  return two_nearest_of(exact_k_nearest_float(queries, train, 2));
}

// A missing neighbour keeps the defaults, index -1 and distance 0, so callers must test the index
// before trusting the distance.
std::vector<TwoNearest> two_nearest_of(const std::vector<std::vector<Neighbour>>& lists) {
  std::vector<TwoNearest> out(lists.size());
  for (std::size_t j = 0; j < lists.size(); ++j) {
    if (!lists[j].empty()) out[j].first = lists[j][0].index, out[j].d1 = lists[j][0].distance;
    if (lists[j].size() > 1) out[j].second = lists[j][1].index, out[j].d2 = lists[j][1].distance;
  }
  return out;
}

std::vector<std::vector<Neighbour>> AnchorKdForest::k_nearest(const cv::Mat& queries, int k,
                                                              int checks) const {
  std::vector<std::vector<Neighbour>> out(queries.rows);
  // k is also capped by the number of indexed rows: k = 5 over 3 rows becomes 3. The inner max
  // keeps the upper bound at 1 or more, since std::clamp needs its bounds in order even for an
  // empty forest.
  k = std::clamp(k, 1, std::min(kMaxNearest, std::max(1, rows_)));
  if (queries.rows == 0 || rows_ == 0) return out;
  // Allocated at full size up front, so that each task's row ranges are views into these tables
  // and the results land in place.
  cv::Mat indices(queries.rows, k, CV_32S), dists(queries.rows, k, CV_32F);
  // Searches only read the forest, so parts of the queries can run at once.
  const int chunk = 64;
  // Tasks write to separate rows. For example, 150 queries make 3 tasks, the last with rows 128 to
  // 149.
  cv::parallel_for_(cv::Range(0, (queries.rows + chunk - 1) / chunk), [&](const cv::Range& r) {
    for (int c = r.start; c < r.end; ++c) {
      const cv::Range rows(c * chunk, std::min(queries.rows, (c + 1) * chunk));
      cv::Mat ind = indices.rowRange(rows), dst = dists.rowRange(rows);
      index_->knnSearch(queries.rowRange(rows), ind, dst, k, cv::flann::SearchParams(checks));
    }
  });
  // Entries with a negative index are skipped, so a list may hold fewer than k neighbours.
  for (int j = 0; j < queries.rows; ++j)
    for (int n = 0; n < k; ++n)
      if (const int i = indices.at<int>(j, n); i >= 0)  // dists are squared
        out[j].push_back({i, std::sqrt(std::max(0.f, dists.at<float>(j, n)))});
  return out;
}

std::vector<std::vector<Neighbour>> exact_k_nearest_float(const cv::Mat& queries,
                                                          const cv::Mat& train, int k) {
  std::vector<std::vector<Neighbour>> out(queries.rows);
  if (queries.empty() || train.empty()) return out;
  // Cross-checking stays off because OpenCV supports it only for k = 1. NORM_L2 distances are
  // already Euclidean, so no root is taken below.
  cv::BFMatcher bf(cv::NORM_L2, false);
  std::vector<std::vector<cv::DMatch>> lists;
  bf.knnMatch(queries, train, lists, std::clamp(k, 1, kMaxNearest));
  for (std::size_t j = 0; j < lists.size() && j < out.size(); ++j)
    for (const auto& m : lists[j]) out[j].push_back({m.trainIdx, m.distance});
  return out;
}

// FLANN needs the rows in one continuous block, so other tables are cloned. A continuous one is
// shared with the caller's cv::Mat, and its values must not change while the forest lives.
AnchorKdForest::AnchorKdForest(const cv::Mat& des_big, int trees)
    : data_(des_big.isContinuous() ? des_big : des_big.clone()), rows_(des_big.rows) {
  index_ = std::make_unique<cv::flann::Index>(data_, cv::flann::KDTreeIndexParams(trees),
                                              cvflann::FLANN_DIST_L2);
}

// Leaves index_ null; read() must fill it before the forest is used.
AnchorKdForest::AnchorKdForest(const cv::Mat& des_big)
    : data_(des_big.isContinuous() ? des_big : des_big.clone()), rows_(des_big.rows) {}

std::unique_ptr<AnchorKdForest> AnchorKdForest::read(const cv::Mat& des_big,
                                                     const std::string& file) {
  // std::make_unique cannot reach the private constructor, hence the plain new. If loading fails,
  // the unique_ptr frees the half-built forest.
  std::unique_ptr<AnchorKdForest> forest(new AnchorKdForest(des_big));
  forest->index_ = std::make_unique<cv::flann::Index>();
  if (!forest->index_->load(forest->data_, file)) return nullptr;
  return forest;
}

void AnchorKdForest::write(const std::string& file) const { index_->save(file); }

// Defined here because the header only forward-declares cv::flann::Index, and destroying the
// unique_ptr needs the complete type.
AnchorKdForest::~AnchorKdForest() = default;

std::vector<TwoNearest> AnchorKdForest::two_nearest(const cv::Mat& queries, int checks) const {
  // With a single indexed row, k_nearest lowers k to 1 and `second` stays -1.
  return two_nearest_of(k_nearest(queries, 2, checks));
}

}  // namespace mmt
