#pragma once

// Finding the minimap on whole maps without a lock, where SIFT has nothing
// to go on: smooth ground whose grain, shading and shapes (a shore, a road
// through grass) only the blurred grey images share. The minimap's inscribed
// square, turned to each heading tried, is correlated (zero mean, normalised)
// with every map at a resolution where that square is a few dozen pixels
// wide; a place is taken only when it beats every other place on every map
// by a clear margin.

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace mmt {

struct SoftSearchParams {
  int template_px = 24;  // the square's side at the search's resolution
  double min_score = 0.85;
  double min_margin = 0.07;  // over the best place elsewhere (any map, any heading)
  // The best places are registered once more at headings this far apart
  // around theirs (0: not), and at scales this share larger and smaller
  // (0: the scale searched only).
  double refine_heading_step = 2.5;
  double refine_zoom = 0.0;
};

struct SoftSearchHit {
  int map = 0;               // index into the maps searched
  cv::Point2d centre;        // map pixels, coarse (a search pixel is several map pixels)
  double heading_deg = 0.0;  // clockwise from map up
  double score = 0.0, rival = 0.0;
  double zoom = 1.0;  // of the scale searched: the place's scale is scale * zoom
};

// `maps`: each map's soft image at half its size (soft_image, then halved).
// `minimap_soft`: the capture's soft image; `mask` (empty: all) its usable
// pixels; `scale` map pixels per captured pixel; `headings` the headings to
// try (degrees clockwise from map up).
std::optional<SoftSearchHit> search_soft_whole_maps(const std::vector<const cv::Mat*>& maps,
                                                    const cv::Mat& minimap_soft,
                                                    const cv::Mat& mask, double scale,
                                                    const std::vector<double>& headings,
                                                    const SoftSearchParams& p);
// The same with each map at its own scale: `scales[m]` for `maps[m]`.
std::optional<SoftSearchHit> search_soft_whole_maps(const std::vector<const cv::Mat*>& maps,
                                                    const cv::Mat& minimap_soft,
                                                    const cv::Mat& mask,
                                                    const std::vector<double>& scales,
                                                    const std::vector<double>& headings,
                                                    const SoftSearchParams& p);

// How well the minimap agrees with the map under it at a pose: the
// correlation (zero mean, normalised) over `mask` (empty: all) of
// `minimap_soft` and the map's soft image at half its size, `map_soft_half`,
// laid under it with the minimap's centre at `centre` (map pixels), turned
// by `heading_deg` and `scale` map pixels per captured pixel; taken in each
// cell of a 3 x 3 grid, and averaged over the better half of the cells. Map
// outside the image counts as black; -1: nothing to compare.
double soft_view_agreement(const cv::Mat& map_soft_half, const cv::Mat& minimap_soft,
                           const cv::Mat& mask, cv::Point2d centre, double heading_deg,
                           double scale);

// The side of the largest centred square inside `mask` (empty: the smaller
// side of `size`).
int inscribed_square_side(const cv::Mat& mask, cv::Size size);

}  // namespace mmt
