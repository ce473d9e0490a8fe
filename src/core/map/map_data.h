#pragma once

// The map data the tracker works on, made once at start-up: the map pair with
// its region mask and template feature image, and the anchor set.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/anchor_cache.h"
#include "core/map/tiled_extraction.h"
#include "core/settings/config.h"

namespace mmt {

// The id of the one map a run without a map set tracks on.
inline constexpr const char* kSingleMapId = "main";

struct MapPair {
  std::string id = kSingleMapId;  // names the map in every result
  cv::Mat logic_map_bgr;          // 8-bit BGR, alpha removed
  cv::Mat _region_mask;           // 8-bit, 255 = valid map area
  int map_height = 0;
  int map_width = 0;
  cv::Mat logic_map_gray;       // grey after CLAHE
  cv::Mat logic_map_tpl;        // template feature image of logic_map_gray
  cv::Mat logic_map_tpl_half;   // the same at half its size, for coarse searches
  cv::Mat logic_map_soft_half;  // soft_image of logic_map_gray at half its size
  cv::Mat display_map_bgr;      // same size as the logic map
  cv::Ptr<cv::CLAHE> clahe;
  // The map files' times when loading began (for the anchor cache), or none
  // for maps made in memory.
  std::optional<MapFileTimes> file_times;
};

struct AnchorSet {
  // The map as it is first, then each coarser level of detail; a keypoint's
  // class_id is its level's number (1, 2, ...; -1 for the map as it is).
  std::vector<cv::KeyPoint> kp_big;
  cv::Mat des_big;  // N x 128, CV_32F, row i belongs to kp_big[i]
  cv::Mat _kp_xy;   // N x 2, CV_32F: x, y of kp_big[i]
};

// Loads both maps and derives the grey, CLAHE and template images, printing
// progress lines to `out`. Throws StartupError with the user-facing text.
// `on_logic_size`, when given, is called with the logic map's height and
// width as soon as they are known.
MapPair load_map_pair(const Settings& settings, std::ostream& out,
                      const std::function<void(int, int)>& on_logic_size = {});

// Sets the CLAHE operator, the grey (after CLAHE) and the template feature
// images of `m` from the logic map's plain grey image.
void derive_logic_images(const Settings& settings, MapPair& m, const cv::Mat& gray);
// A map pair from images already in memory (the same derivation as
// load_map_pair, without files or lines).
MapPair map_pair_from_images(const Settings& settings, const cv::Mat& logic_bgr,
                             const cv::Mat& region_mask, const cv::Mat& display_bgr);

// The anchor set of these keypoints and descriptors, with the position table.
AnchorSet anchor_set(std::vector<cv::KeyPoint> kps, const cv::Mat& des);
// The rows of `m` at `indices`, in that order (the descriptors of some anchors).
cv::Mat rows_at(const cv::Mat& m, const std::vector<int>& indices);
// SIFT of the logic map inside the region mask, no cache involved: in tiles
// when the whole image's pyramids would exceed SIFT_MAP_TILE_BUDGET_MB.
// Then the same of the map seen at each coarser level of detail
// (SIFT_MAP_DETAIL_LEVELS), appended level by level; `per_level`, when given,
// receives how many each level added. `progress` hears of every tile.
// Throws StartupError when the mask leaves nothing to extract.
AnchorSet extract_anchors(const Settings& settings, const MapPair& maps,
                          const ExtractionCallback& progress = {},
                          std::vector<std::size_t>* per_level = nullptr);

// Anchors from the cache file, or extracted inside the region mask and saved.
// Throws StartupError when the mask leaves nothing to extract.
AnchorSet obtain_anchors(const Settings& settings, const MapPair& maps, std::ostream& out);

struct MapData {
  MapPair maps;
  AnchorSet anchors;
};

// load_map_pair then obtain_anchors, with the same lines in the same order,
// but reading the anchor cache while the maps are still being prepared.
MapData load_map_data(const Settings& settings, std::ostream& out);

// The files a run reads: the settings file, the maps, the mask and the anchor
// cache, and those of every map of a map set. What the run writes (its logs)
// never names one of them.
std::vector<std::filesystem::path> run_input_files(const Settings& settings);

cv::Mat anchor_positions(const std::vector<cv::KeyPoint>& kps);

}  // namespace mmt
