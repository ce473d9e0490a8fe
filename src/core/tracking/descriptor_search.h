#pragma once

// Nearest-neighbour search of SIFT descriptors: exact search for the anchors
// around the lock, and a KD-tree built once over all anchors for full-map frames.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace cv::flann {
class Index;
}

namespace mmt {

// The two nearest train rows of one query, nearest first; index -1 when the
// train set has fewer rows. Distances are Euclidean (not squared).
struct TwoNearest {
  int first = -1;
  int second = -1;
  float d1 = 0.f;
  float d2 = 0.f;
};

// One of the k nearest train rows of a query.
struct Neighbour {
  int index = -1;
  float distance = 0.f;  // Euclidean
};

// The most neighbours a k-nearest search returns per query.
constexpr int kMaxNearest = 8;

// Descriptors whose values are whole numbers in [0, 255] (as SIFT produces
// them), held as 16-bit integers so that distances are computed exactly.
class IntDescriptors {
 public:
  IntDescriptors() = default;
  // True when every value of an N x 128 CV_32F table is a whole number in [0, 255].
  static bool representable(const cv::Mat& des);
  // des must be representable.
  explicit IntDescriptors(const cv::Mat& des);
  // The rows at `indices`, in that order.
  IntDescriptors gather(const std::vector<int>& indices) const;

  int rows() const { return rows_; }
  const std::int16_t* row(int i) const { return data_.data() + static_cast<std::size_t>(i) * 128; }
  std::int32_t squared_norm(int i) const { return norms_[i]; }
  const std::int32_t* squared_norms() const { return norms_.data(); }
  // The same values as bytes, with their sums, when the processor has an
  // 8-bit dot-product instruction (empty otherwise).
  const std::uint8_t* bytes(int i) const {
    return bytes_.data() + static_cast<std::size_t>(i) * 128;
  }
  std::int32_t sum(int i) const { return sums_[i]; }

 private:
  int rows_ = 0;
  std::vector<std::int16_t> data_;  // rows x 128
  std::vector<std::int32_t> norms_;
  std::vector<std::uint8_t> bytes_;  // rows x 128, only for the 8-bit kernels
  std::vector<std::int32_t> sums_;
};

// Exact two nearest neighbours of every query among the train rows (ties go
// to the lower train index). Uses AVX2 where the processor has it.
std::vector<TwoNearest> exact_two_nearest(const IntDescriptors& queries,
                                          const IntDescriptors& train);

// Exact k nearest (k clamped to [1, kMaxNearest]) of every query, nearest first.
std::vector<std::vector<Neighbour>> exact_k_nearest(const IntDescriptors& queries,
                                                    const IntDescriptors& train, int k);

// The kernels this processor can run, fastest first ("scalar" is always
// there), and the search with a given one: for tests and benchmarks.
std::vector<std::string> descriptor_kernels();
std::vector<TwoNearest> exact_two_nearest(const IntDescriptors& queries,
                                          const IntDescriptors& train, const std::string& kernel);
std::vector<std::vector<Neighbour>> exact_k_nearest(const IntDescriptors& queries,
                                                    const IntDescriptors& train, int k,
                                                    const std::string& kernel);

// Exact search for descriptors that are not whole numbers (a foreign cache):
// brute force in floating point.
std::vector<TwoNearest> exact_two_nearest_float(const cv::Mat& queries, const cv::Mat& train);
std::vector<std::vector<Neighbour>> exact_k_nearest_float(const cv::Mat& queries,
                                                          const cv::Mat& train, int k);

// The first two of each k-nearest list, for the ratio test.
std::vector<TwoNearest> two_nearest_of(const std::vector<std::vector<Neighbour>>& lists);

// A randomised KD-tree forest over all anchors, built once.
class AnchorKdForest {
 public:
  AnchorKdForest(const cv::Mat& des_big, int trees);
  // The forest `write` saved for these same descriptors (FLANN's own
  // format; the file is not checked against them); nullptr when FLANN
  // cannot read it. Throws cv::Exception for a file it finds broken.
  static std::unique_ptr<AnchorKdForest> read(const cv::Mat& des_big, const std::string& file);
  // Throws cv::Exception when the file cannot be written.
  void write(const std::string& file) const;
  ~AnchorKdForest();
  AnchorKdForest(const AnchorKdForest&) = delete;
  AnchorKdForest& operator=(const AnchorKdForest&) = delete;
  // Approximate two nearest neighbours with `checks` leaf checks.
  std::vector<TwoNearest> two_nearest(const cv::Mat& queries, int checks) const;
  // Approximate k nearest (k clamped to [1, kMaxNearest]), nearest first.
  std::vector<std::vector<Neighbour>> k_nearest(const cv::Mat& queries, int k, int checks) const;
  int rows() const { return rows_; }

 private:
  explicit AnchorKdForest(const cv::Mat& des_big);
  cv::Mat data_;  // keeps the indexed rows alive
  int rows_;
  std::unique_ptr<cv::flann::Index> index_;
};

}  // namespace mmt
