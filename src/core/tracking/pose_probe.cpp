#include "core/tracking/pose_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <opencv2/imgproc.hpp>

#include "core/tracking/masked_correlation.h"

namespace mmt {
namespace {

struct Peak {
  double score = -2.0, ring = -2.0, wide_ring = -2.0;
  cv::Point2d at;          // sub-pixel, in response coordinates
  bool on_border = false;  // the true peak may lie outside the window
};

// Where a parabola through (-1, a), (0, b), (1, c) peaks, within half a step
// of the middle (0 when the three are flat).
double parabola_peak_offset(double a, double b, double c) {
  const double d = a - 2 * b + c;
  return std::abs(d) > 1e-9 ? std::clamp(0.5 * (a - c) / d, -0.5, 0.5) : 0.0;
}

// The best response and the best ones at least two and `wide` pixels from it.
Peak peak_of(const cv::Mat& response, int wide = 0) {
  Peak p;
  double lo, hi;
  cv::Point loc;
  cv::minMaxLoc(response, &lo, &hi, nullptr, &loc);
  p.score = hi;
  p.at = loc;
  p.on_border =
      loc.x == 0 || loc.y == 0 || loc.x + 1 == response.cols || loc.y + 1 == response.rows;
  // Sub-pixel by a parabola through the peak and its neighbours.
  if (loc.x > 0 && loc.x + 1 < response.cols)
    p.at.x += parabola_peak_offset(response.at<float>(loc.y, loc.x - 1), hi,
                                   response.at<float>(loc.y, loc.x + 1));
  if (loc.y > 0 && loc.y + 1 < response.rows)
    p.at.y += parabola_peak_offset(response.at<float>(loc.y - 1, loc.x), hi,
                                   response.at<float>(loc.y + 1, loc.x));
  for (int y = 0; y < response.rows; ++y)
    for (int x = 0; x < response.cols; ++x) {
      const int d = std::max(std::abs(x - loc.x), std::abs(y - loc.y));
      const auto v = static_cast<double>(response.at<float>(y, x));
      if (d >= 2) p.ring = std::max(p.ring, v);
      if (wide > 0 && d >= wide) p.wide_ring = std::max(p.wide_ring, v);
    }
  return p;
}

// Registers the capture, at `f` times its resolution, against the map within
// `radius` capture pixels of a predicted centre.
class Registrar {
 public:
  // `map_f`: the size of `map_tpl` relative to the map's (0.5: the map seen
  // at half its size).
  Registrar(const cv::Mat& map_tpl, double map_f, const cv::Mat& minimap_tpl, const cv::Mat& mask,
            double scale, double f, double radius)
      : map_tpl_(map_tpl),
        map_f_(map_f),
        templ_(minimap_tpl),
        mask_(mask),
        scale_(scale),
        f_(f),
        capture_centre_(minimap_tpl.cols / 2.0, minimap_tpl.rows / 2.0),
        m_(window_margin(radius)) {
    if (f != 1.0) {
      cv::resize(minimap_tpl, templ_, cv::Size(), f, f, cv::INTER_AREA);
      if (!mask.empty()) cv::resize(mask, mask_, templ_.size(), 0, 0, cv::INTER_NEAREST);
    }
    matcher_.emplace(templ_, mask_);
  }

  // The best placement at one heading; none when it lies on the window's
  // border, where the true peak may lie outside.
  std::optional<ProbeHit> at(cv::Point2d predicted, double heading, double zoom = 1.0) const {
    return place(predicted, heading, zoom, m_, 0);
  }

  // The same within `radius` instead, with the margin over every placement
  // `ring` or more capture pixels away (ProbeHit::wide_margin).
  std::optional<ProbeHit> within(cv::Point2d predicted, double heading, double radius,
                                 double ring) const {
    const int wide = std::max(3, static_cast<int>(std::lround(ring * f_)));
    return place(predicted, heading, 1.0, window_margin(radius), wide);
  }

 private:
  int window_margin(double radius) const {
    return std::max(2, static_cast<int>(std::ceil(radius * f_)));
  }

  // A window `m` pixels wider than the template on every side; `wide` > 0
  // measures the margin over that far.
  std::optional<ProbeHit> place(cv::Point2d predicted, double heading, double zoom, int m,
                                int wide) const {
    const double t = heading * CV_PI / 180.0, c = std::cos(t), s = std::sin(t);
    const double f = f_, scale = scale_ * zoom;
    // Window pixel (u, v) is capture point ((u - m) / f, (v - m) / f); that
    // point lies at predicted + scale R(heading) (point - capture centre).
    const double ox = -m / f - capture_centre_.x, oy = -m / f - capture_centre_.y;
    const cv::Mat to_map = map_f_ * (cv::Mat_<double>(2, 3) << scale * c / f, -scale * s / f,
                                     predicted.x + scale * (c * ox - s * oy), scale * s / f,
                                     scale * c / f, predicted.y + scale * (s * ox + c * oy));
    cv::Mat view;
    cv::warpAffine(map_tpl_, view, to_map, cv::Size(templ_.cols + 2 * m, templ_.rows + 2 * m),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
    const Peak peak = peak_of(matcher_->match(view), wide);
    if (!std::isfinite(peak.score) || peak.on_border) return {};
    // The peak's offset from the window centre, in capture pixels, on the map.
    const double du = (peak.at.x - m) / f, dv = (peak.at.y - m) / f;
    return ProbeHit{predicted + scale * cv::Point2d(c * du - s * dv, s * du + c * dv),
                    heading,
                    scale,
                    peak.score,
                    peak.score - peak.ring,
                    wide > 0 ? peak.score - peak.wide_ring : 0.0};
  }

  const cv::Mat& map_tpl_;
  double map_f_;
  cv::Mat templ_, mask_;
  double scale_, f_;
  cv::Point2d capture_centre_;
  int m_;
  std::optional<MaskedTemplate> matcher_;  // of templ_ under mask_
};

double score_of(const std::optional<ProbeHit>& hit) {
  return hit ? hit->score : -std::numeric_limits<double>::infinity();
}

using Tried = std::map<int, std::optional<ProbeHit>>;

// The step of the best placement among `tried` (steps -k..k), widened one
// step at a time, up to `max_steps`, on the side where the best lies at the
// edge. None when it stays at the edge: the true peak may lie beyond, and a
// wrong heading or scale moves the peak.
template <typename TryStep>
std::optional<int> widened_best(Tried& tried, const TryStep& try_step, int max_steps) {
  auto best = [&] {
    return std::max_element(
               tried.begin(), tried.end(),
               [](const auto& a, const auto& b) { return score_of(a.second) < score_of(b.second); })
        ->first;
  };
  if (tried.size() < 2) return best();
  for (int k = best();; k = best()) {
    const int lo = tried.begin()->first, hi = tried.rbegin()->first;
    if (k != lo && k != hi) return k;
    if (k == lo && lo > -max_steps) {
      tried[lo - 1] = try_step(lo - 1);
    } else if (k == hi && hi < max_steps) {
      tried[hi + 1] = try_step(hi + 1);
    } else {
      return {};
    }
  }
}

struct HeadingSearch {
  ProbeHit hit;   // at the best heading tried
  double vertex;  // where a parabola through the best and its neighbours peaks
};

// The best heading among `heading` + k `step`, |k| <= `steps`, widened up to
// `max_steps`.
std::optional<HeadingSearch> best_heading(const Registrar& r, cv::Point2d predicted, double heading,
                                          double step, int steps, int max_steps) {
  const auto at = [&](int k) { return r.at(predicted, heading + k * step); };
  Tried tried;
  for (int k = -steps; k <= steps; ++k) tried[k] = at(k);
  const auto k = widened_best(tried, at, max_steps);
  if (!k || !tried[*k]) return {};
  const ProbeHit& hit = *tried[*k];
  double vertex = hit.heading_deg;
  if (steps > 0) {
    const double a = score_of(tried[*k - 1]), c = score_of(tried[*k + 1]);
    if (std::isfinite(a) && std::isfinite(c))
      vertex += step * parabola_peak_offset(a, hit.score, c);
  }
  return HeadingSearch{hit, vertex};
}

// The best scale among the hit's times 1 + k `step`, |k| <= 1, widened up to
// `max_steps`: a zooming minimap's scale runs ahead of the prediction. None
// when it stays at the edge (the full step then measures the new scale).
std::optional<ProbeHit> best_zoom(const Registrar& r, cv::Point2d centre, const ProbeHit& at_one,
                                  double step, int max_steps) {
  if (!(step > 0) || max_steps < 1) return at_one;
  const auto at = [&](int k) { return r.at(centre, at_one.heading_deg, 1.0 + k * step); };
  Tried tried{{-1, at(-1)}, {0, at_one}, {1, at(1)}};
  const auto k = widened_best(tried, at, max_steps);
  if (!k) return {};
  return tried[*k];
}

}  // namespace

double wide_margin_needed(const ProbeParams& p, double score) {
  // What keeps a clean minimap on soft ground from a perfect score is the
  // noise a rival's lead must clear: a peak near 1 stands out by less.
  // Registered a window away from the truth, no peak has scored over 0.67.
  const double m = p.wide_min_margin;
  if (!(p.wide_shortfall_share > 0)) return m;
  return std::clamp(p.wide_shortfall_share * (1.0 - score), 0.5 * m, m);
}

std::optional<ProbeHit> probe_pose(const ProbeMap& map, const cv::Mat& minimap_tpl,
                                   const cv::Mat& mask, cv::Point2d predicted, double heading_deg,
                                   double scale, const ProbeParams& p) {
  if (minimap_tpl.empty() || !(scale > 0) || !(p.work_scale > 0) || p.work_scale > 1) return {};
  // Coarse: at reduced resolution over the whole radius and a few headings,
  // against the map at half its size where the coarse search samples it two
  // or more pixels apart: sampled that sparsely, the full map's fine detail
  // aliases into patterns the reduced minimap does not show.
  constexpr double kHalfMapFromStep = 1.75;
  const bool half_only = map.full.empty();
  if (half_only && map.half.empty()) return {};
  const bool half = half_only || (!map.half.empty() && scale / p.work_scale >= kHalfMapFromStep);
  const Registrar coarse_registrar(half ? map.half : map.full, half ? 0.5 : 1.0, minimap_tpl, mask,
                                   scale, p.work_scale, p.radius_px);
  const auto coarse = best_heading(coarse_registrar, predicted, heading_deg, p.angle_step,
                                   p.angle_steps, std::max(p.angle_steps, p.max_angle_steps));
  if (!coarse || coarse->hit.score < p.min_score) return {};
  HeadingSearch pick = *coarse;
  if (coarse->hit.margin < p.min_margin) {
    // A broad peak: smooth ground, or no match at all. Looked at in a wider
    // window it must stand out from everything a ring away.
    if (!(p.wide_min_margin > 0)) return {};
    const auto w = coarse_registrar.within(predicted, coarse->hit.heading_deg, p.wide_radius_px,
                                           p.wide_ring_px);
    if (!w || w->score < p.min_score || w->wide_margin < wide_margin_needed(p, w->score)) return {};
    pick.hit = *w;
  }
  // Fine: at full resolution close to the coarse peak, at finer headings
  // from where the coarse scores peak, then a slightly different scale (the
  // map scale of a zooming minimap drifts): a heading or scale off by a degree
  // or a percent moves the peak by a pixel.
  const Registrar fine_registrar(half_only ? map.half : map.full, half_only ? 0.5 : 1.0,
                                 minimap_tpl, mask, scale, 1.0, p.fine_radius_px);
  const int fine_steps = p.fine_angle_step > 0 ? 1 : 0;
  const int fine_max_steps =
      p.fine_angle_step > 0 ? static_cast<int>(std::ceil(p.angle_step / p.fine_angle_step)) : 0;
  auto fine = best_heading(fine_registrar, pick.hit.centre, pick.vertex, p.fine_angle_step,
                           fine_steps, fine_max_steps);
  if (!fine || fine->hit.score < p.min_score) return {};
  auto hit = best_zoom(fine_registrar, pick.hit.centre, fine->hit, p.zoom_step, p.max_zoom_steps);
  if (!hit) return {};
  // The fine window is too small for rings of its own.
  hit->margin = pick.hit.margin;
  hit->wide_margin = pick.hit.wide_margin;
  return hit;
}

}  // namespace mmt
