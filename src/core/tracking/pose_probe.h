#pragma once

// Placing a frame without SIFT: the minimap registered against the map where
// the last fixes predict it, near the heading and scale they predict, by masked
// normalised correlation of the template feature images in a small window.
// Taken only when the peak is strong and sharp (or, broad on smooth ground,
// stands out in a wider window) and its heading is bracketed by the headings
// tried; otherwise the frame step runs in full.

#include <optional>

#include <opencv2/core.hpp>

namespace mmt {

struct ProbeParams {
  double work_scale = 0.5;       // the coarse search correlates capture pixels at this scale
  double radius_px = 12.0;       // its radius around the prediction, capture pixels
  double angle_step = 3.0;       // degrees between its headings
  int angle_steps = 1;           // headings tried on each side of the predicted one,
  int max_angle_steps = 7;       // widened up to this many while the best is at the edge
  double fine_radius_px = 2.0;   // the full-resolution search's radius around the coarse peak
  double fine_angle_step = 1.0;  // degrees between its headings
  double zoom_step = 0.01;       // relative scale change tried last,
  int max_zoom_steps = 6;        // widened up to this many while the best is at the edge
  double min_score = 0.45;       // correlation the peak must reach
  double min_margin = 0.12;      // and by how much it must beat the ring around it
  // Smooth ground: a peak too broad for that ring is still taken when,
  // searched within wide_radius_px, it stands out by wide_min_margin from
  // every placement wide_ring_px or more away (capture pixels; a margin of
  // 0: never). A peak close to a perfect match needs less: the margin may
  // instead be wide_shortfall_share of its shortfall 1 - score, but never
  // below half of wide_min_margin (a share of 0: the fixed margin only).
  double wide_radius_px = 32.0;
  double wide_ring_px = 12.0;
  double wide_min_margin = 0.10;
  double wide_shortfall_share = 0.5;
};

// The margin a broad peak of this score must show in the wider look.
double wide_margin_needed(const ProbeParams& p, double score);

struct ProbeHit {
  cv::Point2d centre;  // map pixels
  double heading_deg;
  double scale;  // map pixels per captured pixel
  double score, margin;
  double wide_margin = 0.0;  // over the wider look's ring when that look took the peak; else 0
};

// The map's template feature image, and the same of the map at half its
// size (empty: none). An image with no fine detail (soft_image) may come at
// half size only, `full` empty: every search then samples the half.
struct ProbeMap {
  const cv::Mat& full;
  const cv::Mat& half;
};

// `map`: the map's template feature images; `minimap_tpl` and `mask`
// (empty: all) the capture's, same size. `scale` is map pixels per captured
// pixel, `heading_deg` clockwise from map up.
std::optional<ProbeHit> probe_pose(const ProbeMap& map, const cv::Mat& minimap_tpl,
                                   const cv::Mat& mask, cv::Point2d predicted, double heading_deg,
                                   double scale, const ProbeParams& p);

}  // namespace mmt
