#pragma once

// Reading the logic map and its region mask; naming, reading, validating and
// writing the anchor cache file.

#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "config.h"

namespace mmt {

// A start-up failure; what() is the complete user-facing text.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (logic map in BGR, region mask with 255 on valid map area). Throws StartupError.
std::pair<cv::Mat, cv::Mat> load_logic_bgr_and_region_mask(const Settings& settings);

// 0.35 x grey + 0.65 x stretched gradient magnitude: outlines weigh more
// than flat colour when template matching.
cv::Mat _build_template_feature_image(const cv::Mat& gray);

// The external mask path when it is set, not blank and names a file.
std::optional<std::filesystem::path> external_mask_path(const Settings& settings);

cv::Ptr<cv::SIFT> _create_sift_map(const Settings& settings);
std::filesystem::path sift_anchors_cache_path(const Settings& settings);
double _mask_extra_mtime(const Settings& settings);

cv::Mat _kp_to_array(const std::vector<cv::KeyPoint>& kps);    // N x 7, CV_32F
std::vector<cv::KeyPoint> _array_to_kp(const cv::Mat& table);  // N x >=7, any depth

struct LoadedAnchors {
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;  // N x 128, CV_32F
};

// Anchors from a valid cache file, or nullopt (printing only for unreadable
// files). Never throws.
std::optional<LoadedAnchors> try_load_sift_anchors(const Settings& settings, int map_h, int map_w,
                                                   std::ostream& out);
// Writes the cache file; a failure is printed and otherwise ignored.
void save_sift_anchors(const Settings& settings, const std::vector<cv::KeyPoint>& kps,
                       const cv::Mat& des, int map_h, int map_w, std::ostream& out);

}  // namespace mmt
