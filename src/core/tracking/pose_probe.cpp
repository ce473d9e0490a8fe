#include "core/tracking/pose_probe.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace mmt {
namespace {

struct Peak {
  double score = -2.0, ring = -2.0;
  cv::Point2d at;  // sub-pixel, in response coordinates
};

// The best response and the best one at least two pixels from it.
Peak peak_of(const cv::Mat& response) {
  Peak p;
  double lo, hi;
  cv::Point loc;
  cv::minMaxLoc(response, &lo, &hi, nullptr, &loc);
  p.score = hi;
  p.at = loc;
  // Sub-pixel by a parabola through the peak and its neighbours.
  auto refine = [&](double a, double b, double c) {
    const double d = a - 2 * b + c;
    return std::abs(d) > 1e-9 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
  };
  if (loc.x > 0 && loc.x + 1 < response.cols)
    p.at.x +=
        refine(response.at<float>(loc.y, loc.x - 1), hi, response.at<float>(loc.y, loc.x + 1));
  if (loc.y > 0 && loc.y + 1 < response.rows)
    p.at.y +=
        refine(response.at<float>(loc.y - 1, loc.x), hi, response.at<float>(loc.y + 1, loc.x));
  for (int y = 0; y < response.rows; ++y)
    for (int x = 0; x < response.cols; ++x)
      if (std::max(std::abs(x - loc.x), std::abs(y - loc.y)) >= 2)
        p.ring = std::max(p.ring, static_cast<double>(response.at<float>(y, x)));
  return p;
}

// The best placement over the headings tried, registering at `f` times the
// capture's resolution within `radius` capture pixels of `predicted`.
std::optional<ProbeHit> register_at(const cv::Mat& map_tpl, const cv::Mat& minimap_tpl,
                                    const cv::Mat& mask, cv::Point2d predicted, double scale,
                                    double f, double radius, const std::vector<double>& headings) {
  cv::Mat templ = minimap_tpl, small_mask = mask;
  if (f != 1.0) {
    cv::resize(minimap_tpl, templ, cv::Size(), f, f, cv::INTER_AREA);
    if (!mask.empty()) cv::resize(mask, small_mask, templ.size(), 0, 0, cv::INTER_NEAREST);
  }
  const int m = std::max(2, static_cast<int>(std::ceil(radius * f)));
  const cv::Size window(templ.cols + 2 * m, templ.rows + 2 * m);
  const cv::Point2d capture_centre(minimap_tpl.cols / 2.0, minimap_tpl.rows / 2.0);
  std::optional<ProbeHit> best;
  for (const double heading : headings) {
    const double t = heading * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    // Window pixel (u, v) is capture point ((u - m) / f, (v - m) / f); that
    // point lies at predicted + scale R(heading) (point - capture centre).
    const double ox = -m / f - capture_centre.x, oy = -m / f - capture_centre.y;
    const cv::Mat to_map = (cv::Mat_<double>(2, 3) << scale * c / f, -scale * s / f,
                            predicted.x + scale * (c * ox - s * oy), scale * s / f, scale * c / f,
                            predicted.y + scale * (s * ox + c * oy));
    cv::Mat view, response;
    cv::warpAffine(map_tpl, view, to_map, window, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::matchTemplate(view, templ, response, cv::TM_CCOEFF_NORMED, small_mask);
    const Peak peak = peak_of(response);
    if (!std::isfinite(peak.score) || (best && peak.score <= best->score)) continue;
    // The peak's offset from the window centre, in capture pixels, on the map.
    const double du = (peak.at.x - m) / f, dv = (peak.at.y - m) / f;
    best = ProbeHit{predicted + scale * cv::Point2d(c * du - s * dv, s * du + c * dv), heading,
                    peak.score, peak.score - peak.ring};
  }
  return best;
}

}  // namespace

std::optional<ProbeHit> probe_pose(const cv::Mat& map_tpl, const cv::Mat& minimap_tpl,
                                   const cv::Mat& mask, cv::Point2d predicted, double heading_deg,
                                   double scale, const ProbeParams& p) {
  if (minimap_tpl.empty() || !(scale > 0) || !(p.work_scale > 0) || p.work_scale > 1) return {};
  std::vector<double> headings;
  for (int k = -p.angle_steps; k <= p.angle_steps; ++k)
    headings.push_back(heading_deg + k * p.angle_step);
  // Coarse over the whole radius and the headings, then at full resolution
  // around the coarse peak for the position's last pixel.
  const auto coarse = register_at(map_tpl, minimap_tpl, mask, predicted, scale, p.work_scale,
                                  p.radius_px, headings);
  if (!coarse || coarse->score < p.min_score || coarse->margin < p.min_margin) return {};
  auto fine = register_at(map_tpl, minimap_tpl, mask, coarse->centre / 1.0, scale, 1.0,
                          2.0 / p.work_scale, {coarse->heading_deg});
  if (!fine || fine->score < p.min_score) return {};
  fine->margin = coarse->margin;  // the fine window is too small for a ring of its own
  return fine;
}

}  // namespace mmt
