/*
 * Locates the minimap on the map by correlating rotated copies of it with the map's image. A run
 * first picks a search window (near the lock, or the whole map), then matches reduced images over
 * many angles. Only a clear coarse winner is matched again at full resolution, in a small window
 * and a narrow angle range around it. The chosen match must then clear the score bar, the region
 * mask and, near a lock, the motion limit. Global runs share a cached scaled map and its
 * correlation plan, which scaled_logic_tpl must bring up to date before the plan is used.
 */
#include "core/tracking/template_fallback.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/numeric.h"
#include "core/tracking/fix_confidence.h"
#include "core/tracking/masked_correlation.h"
#include "core/tracking/pose.h"
#include "core/tracking/tracker_core.h"

namespace mmt {

// Cuts a square around the peak out of the response and takes the maximum of what is left. With a
// 10x10 response, a peak at (1,1) and r = 2, the clipped square covers columns and rows 0 to 3.
// That leaves a bottom band of 10x6 and a right band of 6x4.
double _peak_second_best(const cv::Mat& response, cv::Point loc, double radius) {
  if (response.empty()) return 0.0;
  const int r = std::max(1, static_cast<int>(std::trunc(radius)));
  const cv::Rect all(0, 0, response.cols, response.rows);
  const cv::Rect square = cv::Rect(loc.x - r, loc.y - r, 2 * r + 1, 2 * r + 1) & all;
  // The best of the up to four bands around the square.
  const cv::Rect bands[4] = {
      cv::Rect(0, 0, all.width, square.y),
      cv::Rect(0, square.y + square.height, all.width, all.height - square.y - square.height),
      cv::Rect(0, square.y, square.x, square.height),
      cv::Rect(square.x + square.width, square.y, all.width - square.x - square.width,
               square.height)};
  double best = -1.0;
  for (const cv::Rect& b : bands) {
    // A square that touches an edge leaves bands without pixels, and those have no maximum to
    // take.
    if (b.width <= 0 || b.height <= 0) continue;
    double mx;
    cv::minMaxLoc(response(b), nullptr, &mx);
    best = std::max(best, mx);
  }
  return best;
}

namespace {
// Appends whole-degree angles from -180 up to but not including 180, which would repeat -180. A
// step of 30 gives twelve angles; a step that doesn't divide 360 leaves a narrower last gap.
void append_whole_circle(double coarse_step, std::vector<double>& out) {
  // A step that rounds below one degree would never reach 180.
  const int s = std::max(1, round_half_even_int(coarse_step));
  for (int a = -180; a < 180; a += s) out.push_back(a);
}
}  // namespace

// Builds a raw list, then wraps and thins it. With a centre, a band of span around it is tried,
// and global mode adds the whole circle in case the heading is wrong. A non-positive step with a
// centre in local mode yields no angles, hence no match.
std::vector<double> template_angle_candidates(const TemplateOptions& o,
                                              std::optional<double> centre, bool global_mode) {
  std::vector<double> raw;
  if (centre) {
    const double span = global_mode ? o.global_angle_span : o.local_angle_span;
    const double step = global_mode ? o.global_angle_step : o.local_angle_step;
    if (step > 0 && span >= 0) {
      // The number of steps is rounded, so the outermost angle can miss or pass the span: span 10
      // with step 4 gives 2.5, rounded to 2, so ±8; step 6 gives 2, so ±12.
      const int i = round_half_even_int(span / step);
      for (int k = -i; k <= i; ++k) raw.push_back(*centre + k * step);
    }
    if (global_mode) {
      const double c = o.global_angle_coarse_step;
      if (c > 0) append_whole_circle(c, raw);
    }
  } else {
    double c = o.global_angle_coarse_step;
    if (c <= 0) c = 30.0;  // without a heading the whole circle is always tried
    append_whole_circle(c, raw);
  }
  std::vector<double> out;
  std::set<long long> seen;
  for (double a : raw) {
    const double n = _normalize_angle_deg(a);
    // The key is tenths of a degree, so 12.0 and 12.04 share key 120 and only the first is kept.
    // The band around the centre comes before the circle, so its exact angles survive.
    if (seen.insert(static_cast<long long>(round_half_even(n * 10.0))).second) out.push_back(n);
  }
  return out;
}

// Spreads angles evenly on both sides of the coarse angle, which is itself included at k = 0. A
// span under half a step rounds to n = 0 and leaves only that angle.
std::vector<double> refine_angle_candidates(const TemplateOptions& o, double coarse_angle) {
  const double span = o.refine_angle_span;
  const double step = o.refine_angle_step;
  if (!(step > 0 && span > 0)) return {coarse_angle};  // a span of 0 counts as none here
  std::vector<double> angles;
  const int n = round_half_even_int(span / step);
  for (int k = -n; k <= n; ++k) angles.push_back(_normalize_angle_deg(coarse_angle + k * step));
  return angles;
}

cv::Mat _resize_with_scale(const cv::Mat& img, double scale, bool is_mask) {
  if (img.empty()) return {};
  // The returned Mat shares its pixels with the input here, so a caller must not write into the
  // result.
  if (std::fabs(scale - 1.0) < 1e-06) return img;
  const int w = std::max(8, round_half_even_int(img.cols * scale));
  const int h = std::max(8, round_half_even_int(img.rows * scale));
  cv::Mat out;
  // Area averaging keeps fine detail from aliasing when the image shrinks. Nearest neighbour gives
  // a mask no in-between values at its edges.
  cv::resize(img, out, cv::Size(w, h), 0, 0, is_mask ? cv::INTER_NEAREST : cv::INTER_AREA);
  return out;
}

std::pair<cv::Mat, cv::Mat> _rotate_query(const cv::Mat& img, const cv::Mat& mask, double angle) {
  // Pixel centres lie on whole coordinates, so an image 5 wide turns about x = 2, not 2.5.
  const cv::Point2f centre(static_cast<float>((img.cols - 1) / 2.0),
                           static_cast<float>((img.rows - 1) / 2.0));
  const cv::Mat M = cv::getRotationMatrix2D(centre, angle, 1.0);
  cv::Mat rotated, rotated_mask;
  cv::warpAffine(img, rotated, M, img.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  // An empty mask stays empty, which match_over_angles reads as matching without a mask. Otherwise
  // the corners uncovered by the turn become 0 in the mask too and drop out of the correlation.
  if (!mask.empty())
    cv::warpAffine(mask, rotated_mask, M, mask.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT,
                   cv::Scalar(0));
  return {rotated, rotated_mask};
}

// The radius is added to half the template on each side, so the template's centre can move by
// about that much. With radius 40, growth 10, three lost frames and a cap of 60, it is min(70, 60)
// = 60; at lx = 100 and w = 50 the window runs from 15 to 185.
cv::Rect template_search_window(const TemplateOptions& o, cv::Size map, int lx, int ly, int lf,
                                int w, int h) {
  double radius = o.radius + std::max(0, lf) * o.radius_grow;
  const double max_radius = o.max_radius;
  // A cap of 0 or less means that the radius grows without limit.
  if (max_radius > 0) radius = std::min(radius, max_radius);
  const double half_w = w / 2.0, half_h = h / 2.0;
  // Floor and ceiling here, unlike the refine window's rounding.
  const int left = std::max(0, static_cast<int>(std::floor(lx - half_w - radius)));
  const int top = std::max(0, static_cast<int>(std::floor(ly - half_h - radius)));
  const int right = std::min(map.width, static_cast<int>(std::ceil(lx + half_w + radius)));
  const int bottom = std::min(map.height, static_cast<int>(std::ceil(ly + half_h + radius)));
  // A window wholly off the map gets size 0 instead of a negative one, and the fallback's size
  // test then turns it down.
  return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// Leaves the margin on each side of the template as placed by the coarse pass. With cx = 100.5, w
// = 50 and margin 10 the edges 65.5 and 135.5 round to 66 and 136.
cv::Rect template_refine_window(const TemplateOptions& o, cv::Size map, double cx, double cy, int w,
                                int h) {
  const auto margin = static_cast<double>(o.refine_margin);
  const double half_w = w / 2.0, half_h = h / 2.0;
  const int left = std::max(0, round_half_even_int(cx - half_w - margin));
  const int top = std::max(0, round_half_even_int(cy - half_h - margin));
  const int right = std::min(map.width, round_half_even_int(cx + half_w + margin));
  const int bottom = std::min(map.height, round_half_even_int(cy + half_h + margin));
  return cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

// ---- Tracker operations ---------------------------------------------------------

std::vector<double> TrackerCore::_template_angle_candidates(bool global_mode) const {
  // The heading is stored clockwise (anchor matching's sense); the template
  // is turned counter-clockwise, so the expected rotation is its negation.
  std::optional<double> centre;
  if (last_align_angle_deg) centre = -*last_align_angle_deg;
  return template_angle_candidates(options_.templ, centre, global_mode);
}

std::optional<MatchRecord> TrackerCore::_match_template_over_angles(
    const cv::Mat& search, const cv::Mat& templ, const cv::Mat& mask,
    const std::vector<double>& angles) const {
  // Tested before the plan is built, so that a search image too small for the template costs no
  // preparation.
  if (search.rows < templ.rows || search.cols < templ.cols) return std::nullopt;
  std::unique_ptr<MaskedCorrelation> plan;
  if (!mask.empty()) plan = std::make_unique<MaskedCorrelation>(search);
  return match_over_angles(search, plan.get(), templ, mask, angles);
}

namespace {

// One angle's peak, its place and its own runner-up.
struct AnglePeak {
  // Stays false for an angle that was skipped, so that its zeros don't compete as a real peak.
  bool processed = false;
  double p = 0.0, alt = 0.0;
  cv::Point q;
};

// Folds the angles' peaks in list order, so that ties resolve as the list
// says: the best peak wins, every other peak and runner-up competes for second.
std::optional<MatchRecord> fold_peaks(const std::vector<AnglePeak>& peaks,
                                      const std::vector<double>& angles) {
  // Peaks 0.6, 0.8 and 0.7 with own runners-up 0.3, 0.5 and 0.75 end as best 0.8 and second 0.75.
  // Rivals count wherever they lie, so a neighbouring angle that peaks at the same place also
  // narrows the lead.
  double best = -1.0, runner_up = -1.0, best_angle = 0.0;
  cv::Point best_loc;
  bool any = false;
  for (std::size_t i = 0; i < angles.size(); ++i) {
    const AnglePeak& pk = peaks[i];
    if (!pk.processed) continue;
    any = true;
    if (pk.p > best) {
      // The dethroned best becomes a candidate for second, so this must come before best is
      // overwritten.
      runner_up = std::max({runner_up, best, pk.alt});
      best = pk.p;
      best_loc = pk.q;
      best_angle = angles[i];
    } else {
      runner_up = std::max({runner_up, pk.p, pk.alt});
    }
  }
  // No angle was processed: the list was empty or each one was skipped.
  if (!any) return std::nullopt;
  return MatchRecord{best, std::max(0.0, runner_up), best_angle, best_loc};
}

}  // namespace

// Matches each angle in a parallel loop and folds the peaks afterwards in one thread. A non-empty
// mask needs a plan built from this same search image; without a mask the plan isn't read and may
// be null.
std::optional<MatchRecord> TrackerCore::match_over_angles(const cv::Mat& search,
                                                          const MaskedCorrelation* plan,
                                                          const cv::Mat& templ, const cv::Mat& mask,
                                                          const std::vector<double>& angles) const {
  if (search.rows < templ.rows || search.cols < templ.cols) return std::nullopt;
  const int r = static_cast<int>(options_.templ.peak_suppress_radius);
  const auto min_pixels = options_.templ.min_mask_pixels;

  // Each iteration writes only its own slot, so the loop needs no lock, and the later fold doesn't
  // depend on which thread finished first.
  std::vector<AnglePeak> peaks(angles.size());
  cv::parallel_for_(cv::Range(0, static_cast<int>(angles.size())), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) {
      auto [rt, rm] = _rotate_query(templ, mask, angles[i]);
      // Turning can push mask pixels out of the frame; with too few left, a correlation says
      // little about the place.
      if (!rm.empty() && cv::countNonZero(rm) < min_pixels) continue;
      cv::Mat response;
      try {
        if (!rm.empty()) {
          response = plan->match(rt, rm);
        } else {
          cv::matchTemplate(search, rt, response, cv::TM_CCOEFF_NORMED);
        }
      } catch (const cv::Exception&) {
        // An OpenCV error costs only this angle, and the others still compete.
        continue;
      }
      // Places that are black under the whole mask give 0/0; they never win.
      cv::patchNaNs(response, -1.0);
      AnglePeak& pk = peaks[i];
      cv::minMaxLoc(response, nullptr, &pk.p, nullptr, &pk.q);
      pk.alt = _peak_second_best(response, pk.q, r);
      pk.processed = true;
    }
  });
  return fold_peaks(peaks, angles);
}

// The returned reference is to the cached member, so its content changes on the next call with
// another scale or map. The image and its plan are replaced together and must stay a pair.
const cv::Mat& TrackerCore::scaled_logic_tpl(double scale) {
  // Depends only on the map and the scale: made once, not on every global
  // call, together with its spectra for masked matching.
  if (scaled_tpl_.empty() || scaled_tpl_scale_ != scale || scaled_tpl_map_ != map_) {
    scaled_tpl_ = _resize_with_scale(map().logic_map_tpl, scale, false);
    scaled_tpl_plan_ = std::make_unique<MaskedCorrelation>(scaled_tpl_);
    scaled_tpl_scale_ = scale;
    scaled_tpl_map_ = map_;
  }
  return scaled_tpl_;
}

namespace {

// Where one fallback run searches and what its matches must reach.
struct FallbackPass {
  cv::Rect window;  // map pixels
  double coarse_scale, min_score, min_delta;

  // A clear winner: a high peak, well above the runner-up.
  bool decisive(const MatchRecord& m) const {
    // Both bars are inclusive. A score of 0.62 with a second of 0.55 passes a minimum score of 0.6
    // and a minimum lead of 0.05; a second of 0.6 would fail on the lead.
    return m.score >= min_score && m.score - m.second >= min_delta;
  }
};

FallbackPass global_pass(const TemplateOptions& o, cv::Size map) {
  return {cv::Rect(0, 0, map.width, map.height), o.global_scale, o.global_min_score,
          o.global_min_delta};
}

// Dereferences both lock coordinates, so it may only be called when the lock has a position.
FallbackPass local_pass(const TemplateOptions& o, cv::Size map, const Lock& lock, int w, int h) {
  return {template_search_window(o, map, *lock.x, *lock.y, lock.lost_frames, w, h), o.local_scale,
          o.min_score, o.min_delta};
}

// Map position of the template centre at a match, for a search image that
// starts at `origin` on the map and is scaled by `scale`.
cv::Point2d placement_centre(const MatchRecord& m, cv::Point origin, cv::Size templ, double scale) {
  // The match is in scaled pixels and the origin in map pixels, so only the former is divided.
  // With origin 200, loc 30, a reduced template 40 wide and scale 0.5, x is 200 + 50 / 0.5 = 300.
  return {origin.x + (m.loc.x + templ.width / 2.0) / scale,
          origin.y + (m.loc.y + templ.height / 2.0) / scale};
}

}  // namespace

// Local windows move with the lock, so their crop is scaled anew on each call. A global search
// uses the cached image, and the plan pointer may be read only after scaled_logic_tpl has
// refreshed it.
std::optional<MatchRecord> TrackerCore::coarse_template_match(const cv::Mat& templ,
                                                              const cv::Mat& mask,
                                                              const cv::Rect& window, double scale,
                                                              bool global_mode) {
  const std::vector<double> angles = _template_angle_candidates(global_mode);
  if (!global_mode)
    return _match_template_over_angles(
        _resize_with_scale(map().logic_map_tpl(window), scale, false), templ, mask, angles);
  // The scaled whole map and its spectra are made once per scale.
  const cv::Mat& search = scaled_logic_tpl(scale);
  if (mask.empty()) return _match_template_over_angles(search, templ, mask, angles);
  return match_over_angles(search, scaled_tpl_plan_.get(), templ, mask, angles);
}

std::optional<TrackerCore::TemplateHit> TrackerCore::_run_template_fallback(
    const cv::Mat& minimap_tpl, const cv::Mat& mask_gray, const Lock& lock, bool force_fullmap) {
  const int h = minimap_tpl.rows, w = minimap_tpl.cols;
  if (h < 8 || w < 8) return std::nullopt;
  const bool global_mode = force_fullmap || !lock.has_position();
  const MapPair& on = map();
  const cv::Size size(on.map_width, on.map_height);
  const FallbackPass pass = global_mode ? global_pass(options_.templ, size)
                                        : local_pass(options_.templ, size, lock, w, h);
  // Clipping at the map's edge can leave less room than the template needs. A lock at x = 10 with
  // w = 100 and radius 30 leaves columns 0 to 90, so there is no placement to try.
  if (pass.window.height < h || pass.window.width < w) return std::nullopt;

  // Coarse pass on reduced images.
  const cv::Mat coarse_templ = _resize_with_scale(minimap_tpl, pass.coarse_scale, false);
  const auto coarse =
      coarse_template_match(coarse_templ, _resize_with_scale(mask_gray, pass.coarse_scale, true),
                            pass.window, pass.coarse_scale, global_mode);
  // An ambiguous coarse result ends the run here, before the full-resolution pass is paid for.
  if (!coarse || !pass.decisive(*coarse)) return std::nullopt;
  const cv::Point2d hit =
      placement_centre(*coarse, pass.window.tl(), coarse_templ.size(), pass.coarse_scale);

  // Refine pass at full resolution around the coarse hit.
  cv::Rect refine = template_refine_window(options_.templ, size, hit.x, hit.y, w, h);
  // Near the map's edge the clipped window can be too small. The pass's own window has already
  // passed the size test, so it takes over.
  if (refine.height < h || refine.width < w) refine = pass.window;
  const auto fine =
      _match_template_over_angles(on.logic_map_tpl(refine), minimap_tpl, mask_gray,
                                  refine_angle_candidates(options_.templ, coarse->angle));
  // The coarse match stands in only when the fine pass gave nothing at all. A fine match below the
  // bar rejects the hit, even though the coarse one had passed.
  const MatchRecord& chosen = fine ? *fine : *coarse;
  if (!pass.decisive(chosen)) return std::nullopt;
  // The refine pass runs on unscaled map pixels, hence scale 1; the coarse hit is already in map
  // coordinates.
  const cv::Point2d pos =
      fine ? placement_centre(*fine, refine.tl(), minimap_tpl.size(), 1.0) : hit;

  if (!_is_valid_center(on._region_mask, pos.x, pos.y)) return std::nullopt;
  // The search window is a rectangle, so its corners lie further out than its radius: 60 each way
  // is about 85 in a straight line. A global search isn't held to the old position.
  if (!global_mode && std::hypot(pos.x - *lock.x, pos.y - *lock.y) >
                          _local_motion_limit(options_.accept, lock.lost_frames, true))
    return std::nullopt;

  // The heading in the clockwise sense: the negated template rotation. The
  // caller keeps it only with the fix (a far hit may still be held back).
  return TemplateHit{cv::Point(round_half_even_int(pos.x), round_half_even_int(pos.y)),
                     _normalize_angle_deg(-_normalize_angle_deg(chosen.angle)),
                     correlation_confidence(chosen.score, chosen.second)};
}

}  // namespace mmt
