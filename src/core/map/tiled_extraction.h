#pragma once

// Anchor extraction of big maps in overlapping tiles: SIFT of a whole map
// builds a pyramid of about 235 bytes per map pixel (the base octave is
// doubled), 15 GB for an 8192 x 8192 map. Tiles bound that by a budget, run
// on every core, and keep what whole-image extraction keeps: the strongest
// SIFT_MAP_NFEATURES keypoints overall, then those inside the region mask.

#include <cstddef>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace mmt {

struct ExtractionProgress {
  int tiles_done = 0;
  int tiles_total = 0;
  std::size_t anchors = 0;  // kept so far (before the final strongest-N cut)
  double level = 1.0;       // the share of the map's detail being extracted
};
using ExtractionCallback = std::function<void(const ExtractionProgress&)>;

struct TilePlan {
  int core = 0;     // side of the square each tile contributes keypoints from
  int overlap = 0;  // map pixels added on each side for context
  int workers = 1;  // tiles extracted at once
};

// Bytes of SIFT's pyramids for a grey image of this size.
double sift_pyramid_bytes(cv::Size image);

// How to cut a map of `size` so that `workers` tiles at once stay within
// `budget_bytes`; core 0 when the whole image fits.
TilePlan plan_tiles(cv::Size size, double budget_bytes, int overlap, int max_workers);

// SIFT keypoints and descriptors of `gray` inside `mask` (empty: all),
// tile by tile; `nfeatures` 0 keeps all. Calls `progress` (from worker
// threads, one call at a time) after each tile.
void extract_in_tiles(const cv::Mat& gray, const cv::Mat& mask, int nfeatures, const TilePlan& plan,
                      std::vector<cv::KeyPoint>& keypoints, cv::Mat& descriptors,
                      const ExtractionCallback& progress);

}  // namespace mmt
