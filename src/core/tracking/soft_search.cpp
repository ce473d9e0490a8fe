#include "core/tracking/soft_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

struct Place {
  double score;
  cv::Point2d centre;  // map pixels
  double heading;
  int map;
  double zoom = 1.0;  // of the scale searched
};

// The minimap's centred square of `side` pixels, turned back by `heading`
// (degrees clockwise from map up) to north up, as a template of the search:
// `template_px` wide at the scale searched, `zoom` times that scale drawn so
// much larger (a smaller square for a larger zoom, a smaller template for a
// smaller one, so that it never reaches past the square).
cv::Mat square_template(const cv::Mat& minimap_soft, int side, double heading, double zoom,
                        int template_px) {
  const cv::Point2f centre((minimap_soft.cols - 1) / 2.0f, (minimap_soft.rows - 1) / 2.0f);
  const int cut = zoom > 1.0 ? static_cast<int>(std::lround(side / zoom)) : side;
  const int px = zoom < 1.0 ? static_cast<int>(std::lround(template_px * zoom)) : template_px;
  const cv::Rect square(static_cast<int>(std::lround(centre.x - (cut - 1) / 2.0)),
                        static_cast<int>(std::lround(centre.y - (cut - 1) / 2.0)), cut, cut);
  cv::Mat turned, templ;
  const cv::Mat R = cv::getRotationMatrix2D(centre, -heading, 1.0);
  cv::warpAffine(minimap_soft, turned, R, minimap_soft.size(), cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::resize(turned(square), templ, cv::Size(px, px), 0, 0, cv::INTER_AREA);
  return templ;
}

// A place of the coarse grid registered once more at headings and zooms
// between the grid's, within a few search pixels of it: the grid's steps
// cost the true place up to 0.18 of its score (7.5 degrees off, and 10 % off
// the scale while sweeping), more than its margin over a rival.
void refine_place(Place& place, const cv::Mat& coarse, const cv::Mat& minimap_soft, int side,
                  double c, const SoftSearchParams& p) {
  constexpr int kShift = 3;  // search pixels
  std::vector<double> zooms{1.0};
  if (p.refine_zoom > 0) zooms = {1.0 / (1.0 + p.refine_zoom), 1.0, 1.0 + p.refine_zoom};
  const Place grid = place;
  for (int k = -2; k <= 2; ++k)
    for (const double zoom : zooms) {
      const double heading = grid.heading + k * p.refine_heading_step;
      const cv::Mat templ = square_template(minimap_soft, side, heading, zoom, p.template_px);
      const cv::Point2d at = grid.centre * c - cv::Point2d(templ.cols, templ.rows) / 2.0;
      const cv::Rect window = cv::Rect(static_cast<int>(std::lround(at.x)) - kShift,
                                       static_cast<int>(std::lround(at.y)) - kShift,
                                       templ.cols + 2 * kShift, templ.rows + 2 * kShift) &
                              cv::Rect(0, 0, coarse.cols, coarse.rows);
      if (window.width < templ.cols || window.height < templ.rows) continue;
      cv::Mat response;
      cv::matchTemplate(coarse(window), templ, response, cv::TM_CCOEFF_NORMED);
      cv::patchNaNs(response, -1.0);
      double best;
      cv::Point loc;
      cv::minMaxLoc(response, nullptr, &best, nullptr, &loc);
      if (!(best > place.score)) continue;
      place.score = best;
      place.heading = heading;
      place.zoom = zoom;
      place.centre =
          (cv::Point2d(window.tl() + loc) + cv::Point2d(templ.cols, templ.rows) / 2.0) / c;
    }
}

// The correlation (zero mean, normalised) of `a` and `b` over `mask`; 0
// where either is flat there.
double masked_ncc(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  cv::Scalar mean_a, sd_a, mean_b, sd_b;
  cv::meanStdDev(a, mean_a, sd_a, mask);
  cv::meanStdDev(b, mean_b, sd_b, mask);
  if (!(sd_a[0] > 1e-6) || !(sd_b[0] > 1e-6)) return 0.0;
  cv::Mat da, db;
  cv::subtract(a, mean_a, da);
  cv::subtract(b, mean_b, db);
  return cv::mean(da.mul(db), mask)[0] / (sd_a[0] * sd_b[0]);
}

// The best few places of one response, each blanking its neighbourhood, so
// that a rival is another place and not the best one's shoulder.
void collect_places(cv::Mat& response, int half, double to_map, int map, double heading,
                    std::vector<Place>& out) {
  constexpr int kPlaces = 3;
  for (int k = 0; k < kPlaces; ++k) {
    double best;
    cv::Point at;
    cv::minMaxLoc(response, nullptr, &best, nullptr, &at);
    if (!std::isfinite(best) || best <= -1.0) return;
    out.push_back({best, {(at.x + half) * to_map, (at.y + half) * to_map}, heading, map});
    cv::rectangle(response, {at.x - 2 * half, at.y - 2 * half}, {at.x + 2 * half, at.y + 2 * half},
                  cv::Scalar(-1), cv::FILLED);
  }
}

}  // namespace

double soft_view_agreement(const cv::Mat& map_soft_half, const cv::Mat& minimap_soft,
                           const cv::Mat& mask, cv::Point2d centre, double heading_deg,
                           double scale) {
  if (map_soft_half.empty() || minimap_soft.empty() || !(scale > 0)) return -1.0;
  // Minimap pixel (u, v) lies on the half-size map at centre / 2 plus its
  // offset from the minimap's centre, turned by the heading, at scale / 2.
  const double t = heading_deg * CV_PI / 180.0, s = 0.5 * scale;
  const double co = s * std::cos(t), si = s * std::sin(t);
  const double cx = (minimap_soft.cols - 1) / 2.0, cy = (minimap_soft.rows - 1) / 2.0;
  const cv::Mat M = (cv::Mat_<double>(2, 3) << co, -si, centre.x / 2.0 - (co * cx - si * cy), si,
                     co, centre.y / 2.0 - (si * cx + co * cy));
  cv::Mat view, a, b;
  cv::warpAffine(map_soft_half, view, M, minimap_soft.size(),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  view.convertTo(a, CV_32F);
  minimap_soft.convertTo(b, CV_32F);
  // Cell by cell of a 3 x 3 grid, and the better half of the cells: a panel
  // or a marker over part of the minimap spoils only the cells it covers.
  std::vector<double> cells;
  for (int gy = 0; gy < 3; ++gy)
    for (int gx = 0; gx < 3; ++gx) {
      const cv::Rect cell(gx * b.cols / 3, gy * b.rows / 3, b.cols / 3, b.rows / 3);
      const cv::Mat in_cell = mask.empty() ? cv::Mat() : mask(cell);
      if (!in_cell.empty() && cv::countNonZero(in_cell) < cell.area() / 3) continue;
      cells.push_back(masked_ncc(a(cell), b(cell), in_cell));
    }
  if (cells.empty()) return -1.0;
  std::sort(cells.begin(), cells.end(), std::greater<>());
  const std::size_t half = (cells.size() + 1) / 2;
  double sum = 0.0;
  for (std::size_t i = 0; i < half; ++i) sum += cells[i];
  return sum / static_cast<double>(half);
}

int inscribed_square_side(const cv::Mat& mask, cv::Size size) {
  int side = std::min(size.width, size.height);
  if (mask.empty()) return side;
  const double cx = (mask.cols - 1) / 2.0, cy = (mask.rows - 1) / 2.0;
  const auto inside = [&](double x, double y) {
    const int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    return ix >= 0 && iy >= 0 && ix < mask.cols && iy < mask.rows && mask.at<uchar>(iy, ix) > 0;
  };
  for (; side > 0; --side) {
    const double h = (side - 1) / 2.0;
    if (inside(cx - h, cy - h) && inside(cx + h, cy - h) && inside(cx - h, cy + h) &&
        inside(cx + h, cy + h))
      return side;
  }
  return 0;
}

std::optional<SoftSearchHit> search_soft_whole_maps(const std::vector<const cv::Mat*>& maps,
                                                    const cv::Mat& minimap_soft,
                                                    const cv::Mat& mask, double scale,
                                                    const std::vector<double>& headings,
                                                    const SoftSearchParams& p) {
  return search_soft_whole_maps(maps, minimap_soft, mask, std::vector<double>(maps.size(), scale),
                                headings, p);
}

std::optional<SoftSearchHit> search_soft_whole_maps(const std::vector<const cv::Mat*>& maps,
                                                    const cv::Mat& minimap_soft,
                                                    const cv::Mat& mask,
                                                    const std::vector<double>& scales,
                                                    const std::vector<double>& headings,
                                                    const SoftSearchParams& p) {
  const int side = inscribed_square_side(mask, minimap_soft.size());
  const auto positive = [](double s) { return s > 0; };
  if (side < 8 || scales.size() != maps.size() ||
      !std::all_of(scales.begin(), scales.end(), positive) || p.template_px < 8 || headings.empty())
    return {};
  // Search pixels per map pixel, map by map: the square, side * scale map
  // pixels wide, becomes template_px wide.
  std::vector<double> c(maps.size());
  std::vector<cv::Mat> coarse(maps.size());
  for (std::size_t m = 0; m < maps.size(); ++m) {
    c[m] = p.template_px / (side * scales[m]);
    if (!maps[m] || maps[m]->empty()) continue;
    const double f = 2.0 * c[m];  // the maps come at half their size
    if (f >= 1.0) continue;       // a minimap this large needs no whole-map search of this kind
    cv::resize(*maps[m], coarse[m], cv::Size(), f, f, cv::INTER_AREA);
  }
  std::vector<Place> places;
  std::mutex places_lock;
  cv::parallel_for_(cv::Range(0, static_cast<int>(headings.size())), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      const cv::Mat templ = square_template(minimap_soft, side, headings[i], 1.0, p.template_px);
      std::vector<Place> found;
      for (std::size_t m = 0; m < coarse.size(); ++m) {
        if (coarse[m].rows < templ.rows || coarse[m].cols < templ.cols) continue;
        cv::Mat response;
        cv::matchTemplate(coarse[m], templ, response, cv::TM_CCOEFF_NORMED);
        cv::patchNaNs(response, -1.0);
        collect_places(response, p.template_px / 2, 1.0 / c[m], static_cast<int>(m), headings[i],
                       found);
      }
      std::lock_guard<std::mutex> hold(places_lock);
      places.insert(places.end(), found.begin(), found.end());
    }
  });
  if (places.empty()) return {};
  // Elsewhere: another map, or farther than half the square's footprint.
  const auto apart = [&](const Place& a, const Place& b) {
    return a.map != b.map || cv::norm(a.centre - b.centre) > 0.5 * side * scales[a.map];
  };
  // The best few places apart from each other are refined between the
  // grid's steps, and the best of them must beat every place elsewhere as
  // the grid scored it: refined as well, rivals on like ground gained
  // nearly as much as the true place (0.820 against 0.855 at a start on
  // grainy grass), and starts found before were lost.
  std::sort(places.begin(), places.end(),
            [](const Place& a, const Place& b) { return a.score > b.score; });
  constexpr std::size_t kRefined = 6;
  std::vector<Place> top;
  for (const Place& q : places) {
    if (top.size() == kRefined) break;
    if (std::all_of(top.begin(), top.end(), [&](const Place& t) { return apart(q, t); }))
      top.push_back(q);
  }
  if (p.refine_heading_step > 0)
    for (Place& t : top) refine_place(t, coarse[t.map], minimap_soft, side, c[t.map], p);
  const auto best = std::max_element(
      top.begin(), top.end(), [](const Place& a, const Place& b) { return a.score < b.score; });
  double rival = -1.0;
  for (const Place& q : places)
    if (apart(q, *best)) rival = std::max(rival, q.score);
  if (best->score < p.min_score || best->score - rival < p.min_margin) return {};
  return SoftSearchHit{best->map, best->centre, best->heading, best->score, rival, best->zoom};
}

}  // namespace mmt
