#pragma once

// The anchor cache file: an NPZ archive of the logic map's SIFT anchors with
// the keys that tell whether it still belongs to the map (sizes, file times,
// extraction settings). The cache is advisory: any doubt means extraction.

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "core/settings/config.h"

namespace mmt {

// The coarser levels of detail anchors are also taken at (shares of the
// map's size, largest first); empty when SIFT_MAP_DETAIL_LEVELS is 0.
std::vector<double> anchor_detail_levels(const Settings& settings);
std::filesystem::path sift_anchors_cache_path(const Settings& settings);
double _mask_extra_mtime(const Settings& settings);

// The modification times the cache records, taken before the images are
// read: a map saved again while anchors are extracted must not pair the old
// anchors with its new time.
struct MapFileTimes {
  double logic_mtime = 0.0;
  double mask_mtime = 0.0;
};
// nullopt when the logic map's time cannot be read (a missing map is
// reported by the map loader itself).
std::optional<MapFileTimes> map_file_times(const Settings& settings);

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
// Never writes over a file that is not an anchor cache (by its content), and
// removes temporary files an interrupted write left behind. `times` are the
// map times taken before the maps were read (read now when absent).
void save_sift_anchors(const Settings& settings, const std::vector<cv::KeyPoint>& kps,
                       const cv::Mat& des, int map_h, int map_w, std::ostream& out,
                       std::optional<MapFileTimes> times = std::nullopt);

}  // namespace mmt
