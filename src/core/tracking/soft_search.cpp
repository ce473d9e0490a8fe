#include "core/tracking/soft_search.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

struct Place {
  double score;
  cv::Point2d centre;  // map pixels
  double heading;
  int map;
};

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
  const int side = inscribed_square_side(mask, minimap_soft.size());
  if (side < 8 || !(scale > 0) || p.template_px < 8 || headings.empty()) return {};
  // Search pixels per map pixel: the square, side * scale map pixels wide,
  // becomes template_px wide.
  const double c = p.template_px / (side * scale);
  std::vector<cv::Mat> coarse(maps.size());
  for (std::size_t m = 0; m < maps.size(); ++m) {
    if (!maps[m] || maps[m]->empty()) continue;
    const double f = 2.0 * c;  // the maps come at half their size
    if (f >= 1.0) continue;    // a minimap this large needs no whole-map search of this kind
    cv::resize(*maps[m], coarse[m], cv::Size(), f, f, cv::INTER_AREA);
  }
  const cv::Point2f centre((minimap_soft.cols - 1) / 2.0f, (minimap_soft.rows - 1) / 2.0f);
  const cv::Rect square(static_cast<int>(std::lround(centre.x - (side - 1) / 2.0)),
                        static_cast<int>(std::lround(centre.y - (side - 1) / 2.0)), side, side);
  std::vector<Place> places;
  std::mutex places_lock;
  cv::parallel_for_(cv::Range(0, static_cast<int>(headings.size())), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) {
      // Turn the minimap back to north up: its heading pointed up.
      cv::Mat turned, templ;
      const cv::Mat R = cv::getRotationMatrix2D(centre, -headings[i], 1.0);
      cv::warpAffine(minimap_soft, turned, R, minimap_soft.size(), cv::INTER_LINEAR,
                     cv::BORDER_REPLICATE);
      cv::resize(turned(square), templ, cv::Size(p.template_px, p.template_px), 0, 0,
                 cv::INTER_AREA);
      std::vector<Place> found;
      for (std::size_t m = 0; m < coarse.size(); ++m) {
        if (coarse[m].rows < templ.rows || coarse[m].cols < templ.cols) continue;
        cv::Mat response;
        cv::matchTemplate(coarse[m], templ, response, cv::TM_CCOEFF_NORMED);
        cv::patchNaNs(response, -1.0);
        collect_places(response, p.template_px / 2, 1.0 / c, static_cast<int>(m), headings[i],
                       found);
      }
      std::lock_guard<std::mutex> hold(places_lock);
      places.insert(places.end(), found.begin(), found.end());
    }
  });
  if (places.empty()) return {};
  const auto best =
      std::max_element(places.begin(), places.end(),
                       [](const Place& a, const Place& b) { return a.score < b.score; });
  // Elsewhere: another map, or farther than half the square's footprint.
  const double near = 0.5 * side * scale;
  double rival = -1.0;
  for (const Place& q : places)
    if (q.map != best->map || cv::norm(q.centre - best->centre) > near)
      rival = std::max(rival, q.score);
  if (best->score < p.min_score || best->score - rival < p.min_margin) return {};
  return SoftSearchHit{best->map, best->centre, best->heading, best->score, rival};
}

}  // namespace mmt
