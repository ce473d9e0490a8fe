#pragma once

// Placing a frame without SIFT: the minimap registered against the map where
// the last fixes predict it, at the last heading and scale (and a few
// neighbouring headings), by masked normalised correlation of the template
// feature images in a small window. Taken only when the peak is strong and
// sharp; otherwise the frame step runs in full.

#include <optional>

#include <opencv2/core.hpp>

namespace mmt {

struct ProbeParams {
  double work_scale = 0.5;   // capture pixels are correlated at this scale
  double radius_px = 12.0;   // search radius around the prediction, capture pixels
  double angle_step = 3.0;   // degrees between the headings tried
  int angle_steps = 1;       // headings tried on each side of the last one
  double min_score = 0.45;   // correlation the peak must reach
  double min_margin = 0.12;  // and by how much it must beat the ring around it
};

struct ProbeHit {
  cv::Point2d centre;  // map pixels
  double heading_deg;
  double score, margin;
};

// `map_tpl`: the map's template feature image; `minimap_tpl` and `mask`
// (empty: all) the capture's, same size. `scale` is map pixels per captured
// pixel, `heading_deg` clockwise from map up.
std::optional<ProbeHit> probe_pose(const cv::Mat& map_tpl, const cv::Mat& minimap_tpl,
                                   const cv::Mat& mask, cv::Point2d predicted, double heading_deg,
                                   double scale, const ProbeParams& p);

}  // namespace mmt
