/*
 * Draws a recorded track onto a dimmed crop of the display map. track_bounds finds the crop, which
 * with the scale defines RoutePlot::to_image, and every line and marker goes through that mapping.
 * Both must therefore be set before anything is drawn.
 */
#include "core/display/route_plot.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

// Room around the track, map pixels.
constexpr int kMargin = 120;

cv::Rect track_bounds(const std::vector<std::optional<RoutePoint>>& track, cv::Size map) {
  // Starts inverted, so that the first position sets all four bounds; an x1 still at -1 means
  // there was none.
  int x0 = map.width, y0 = map.height, x1 = -1, y1 = -1;
  for (const auto& p : track) {
    if (!p) continue;
    x0 = std::min(x0, p->pos.x);
    y0 = std::min(y0, p->pos.y);
    x1 = std::max(x1, p->pos.x);
    y1 = std::max(y1, p->pos.y);
  }
  if (x1 < 0) return {};
  // The + 1 is there because a Rect's far corner is exclusive. A lone position at x = 100 spans
  // -20 to 221, which the intersection with the map cuts to 0 to 221.
  return cv::Rect(cv::Point(x0 - kMargin, y0 - kMargin),
                  cv::Point(x1 + kMargin + 1, y1 + kMargin + 1)) &
         cv::Rect(0, 0, map.width, map.height);
}

}  // namespace

RoutePlot plot_route(const cv::Mat& display_bgr,
                     const std::vector<std::optional<RoutePoint>>& track, double break_px,
                     int max_side) {
  RoutePlot plot;
  plot.crop = track_bounds(track, display_bgr.size());
  // Besides skipping the work, this return guarantees at least one position further down, so
  // `first` and `last` hold values when dereferenced.
  if (plot.crop.empty()) return plot;
  // Capped at 1, so a small crop is not enlarged.
  plot.scale =
      std::min(1.0, static_cast<double>(max_side) / std::max(plot.crop.width, plot.crop.height));
  cv::resize(display_bgr(plot.crop), plot.image, cv::Size(), plot.scale, plot.scale,
             plot.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  plot.image.convertTo(plot.image, -1, 0.7);  // dimmed, so that the route stands out
  auto at = [&](cv::Point p) {
    const cv::Point2d q = plot.to_image(p);
    return cv::Point(static_cast<int>(std::lround(q.x)), static_cast<int>(std::lround(q.y)));
  };
  // Line and markers grow with the picture, so both read at any size.
  const int side = std::max(plot.image.cols, plot.image.rows);
  // At a longer side of 2048 the line is 3 pixels thick and the marker radius is 13.
  const int thick = std::max(2, side / 600), r = std::max(5, side / 150);
  const std::optional<RoutePoint>* prev = nullptr;
  std::optional<cv::Point> first, last;
  for (const auto& p : track) {
    if (!p) {
      prev = nullptr;  // no position: a break
      continue;
    }
    const cv::Scalar colour = p->inertial ? kRouteHoldColour : kRouteFixColour;
    // The gap is compared in map pixels, so the picture's scale does not affect where the route
    // breaks. A joined segment takes the colour of its later point.
    if (prev && cv::norm(p->pos - (*prev)->pos) <= break_px) {
      cv::line(plot.image, at((*prev)->pos), at(p->pos), colour, thick, cv::LINE_AA);
    } else {
      // A dot starts each stretch, so a single position between two breaks remains visible.
      cv::circle(plot.image, at(p->pos), thick, colour, cv::FILLED, cv::LINE_AA);
    }
    if (!first) first = at(p->pos);
    last = at(p->pos);
    prev = &p;
  }
  // Drawn last, so that the route does not hide them: a green start, a red end.
  cv::circle(plot.image, *first, r + 2, cv::Scalar(0, 0, 0), cv::FILLED, cv::LINE_AA);
  cv::circle(plot.image, *first, r, cv::Scalar(60, 220, 60), cv::FILLED, cv::LINE_AA);
  // The larger black square goes first and shows as an outline around the red one.
  cv::rectangle(plot.image, *last - cv::Point(r + 1, r + 1), *last + cv::Point(r + 1, r + 1),
                cv::Scalar(0, 0, 0), cv::FILLED);
  cv::rectangle(plot.image, *last - cv::Point(r - 1, r - 1), *last + cv::Point(r - 1, r - 1),
                cv::Scalar(40, 40, 230), cv::FILLED);
  return plot;
}

}  // namespace mmt
