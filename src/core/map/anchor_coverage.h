#pragma once

// How well a map's anchors cover it: for every place, the anchors within a
// minimap-sized window around it. Where a window holds few, a minimap there
// is hard to place (plain ground, water, a blurred or empty part of the
// map image).

#include <opencv2/core.hpp>

#include "core/map/map_data.h"

namespace mmt {

struct AnchorCoverage {
  double per_megapixel = 0.0;  // anchors per million map pixels of map area
  double hard_share = 0.0;     // of map area: windows with fewer than `hard` anchors
  double sparse_share = 0.0;   // of map area: fewer than twice that
  cv::Mat counts;              // CV_32S per cell: anchors in the window centred there
  int cell = 0;                // map pixels per cell
};

// Counts in cells of a quarter window; only cells inside the region mask count.
AnchorCoverage anchor_coverage(const MapPair& map, const AnchorSet& anchors, int window_px,
                               int hard);

// The display map with the coverage laid over it: red where hard, yellow
// where sparse, green elsewhere; scaled to at most `max_side` pixels.
cv::Mat coverage_picture(const MapPair& map, const AnchorCoverage& c, int hard, int max_side);

}  // namespace mmt
