/*
 * Bins a map's anchors into square cells, sums the 5x5 cells around each one, and reduces those
 * sums to the shares of valid map area that are thinly covered. The picture function paints the
 * same sums over the display map, so it needs the result of the first function and the same `hard`
 * for its colours to agree with the shares.
 */
#include "core/map/anchor_coverage.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

namespace mmt {

AnchorCoverage anchor_coverage(const MapPair& map, const AnchorSet& anchors, int window_px,
                               int hard) {
  AnchorCoverage c;
  // At least 1, as the cell size is a divisor below. A window of 200 px gives 50 px cells, so five
  // cells span 250 px.
  c.cell = std::max(1, window_px / 4);
  // Rounded up so that a partial last cell counts: 1001 px in 50 px cells gives 21.
  const cv::Size cells((map.map_width + c.cell - 1) / c.cell,
                       (map.map_height + c.cell - 1) / c.cell);
  cv::Mat per_cell(cells, CV_32S, cv::Scalar(0));
  for (const cv::KeyPoint& k : anchors.kp_big) {
    const int x = std::clamp(int(k.pt.x) / c.cell, 0, cells.width - 1);
    const int y = std::clamp(int(k.pt.y) / c.cell, 0, cells.height - 1);
    per_cell.at<int>(y, x) += 1;
  }
  // The window around a cell: itself and the cells within two each way.
  cv::Mat sums;
  // Not normalised, so each result is a sum rather than a mean; cells beyond the map's edge add
  // zero.
  cv::boxFilter(per_cell, sums, CV_32F, cv::Size(5, 5), cv::Point(-1, -1), false,
                cv::BORDER_CONSTANT);
  sums.convertTo(c.counts, CV_32S);
  // Map area per cell, from the region mask.
  cv::Mat area;
  // Area averaging gives the mean mask value, so a cell passes 127 when about half of it or more
  // is valid.
  cv::resize(map._region_mask, area, cells, 0, 0, cv::INTER_AREA);
  const cv::Mat inside = area > 127;
  // An empty mask gives shares of 0 instead of a division by zero.
  const int n = std::max(1, cv::countNonZero(inside));
  c.hard_share = double(cv::countNonZero((c.counts < hard) & inside)) / n;
  c.sparse_share = double(cv::countNonZero((c.counts < 2 * hard) & inside)) / n;
  const double mp = double(cv::countNonZero(map._region_mask)) / 1e6;
  c.per_megapixel = mp > 0 ? double(anchors.kp_big.size()) / mp : 0.0;
  return c;
}

cv::Mat coverage_picture(const MapPair& map, const AnchorCoverage& c, int hard, int max_side) {
  const double f = std::min(1.0, double(max_side) / std::max(map.map_width, map.map_height));
  cv::Mat base;
  cv::resize(map.display_map_bgr, base, cv::Size(), f, f, cv::INTER_AREA);
  cv::Mat colour(c.counts.size(), CV_8UC3, cv::Scalar(60, 170, 60));  // green: enough
  // Yellow goes before red because a cell below `hard` passes both tests: with `hard` 10, a count
  // of 7 ends red and 15 stays yellow.
  colour.setTo(cv::Scalar(40, 200, 230), c.counts < 2 * hard);        // yellow: sparse
  colour.setTo(cv::Scalar(40, 40, 220), c.counts < hard);             // red: hard
  cv::Mat inside;
  cv::resize(map._region_mask, inside, c.counts.size(), 0, 0, cv::INTER_AREA);
  colour.setTo(cv::Scalar(0, 0, 0), inside <= 127);
  cv::Mat overlay;
  cv::resize(colour, overlay, base.size(), 0, 0, cv::INTER_NEAREST);
  cv::Mat out;
  cv::addWeighted(base, 0.55, overlay, 0.45, 0.0, out);
  return out;
}

}  // namespace mmt
