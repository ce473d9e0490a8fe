#include "core/tracking/frame_states.h"

#include <algorithm>
#include <cmath>

#include "core/numeric.h"

namespace mmt {

BlackoutRun::BlackoutRun(std::int64_t min_frames)
    : min_frames_(std::max<std::int64_t>(1, min_frames)) {}

bool BlackoutRun::black_frame() {
  frames_ += 1;
  if (frames_ >= min_frames_) relocate_ = true;
  return relocate_;
}

bool BlackoutRun::usable_frame() {
  if (frames_ == 0) return false;
  const bool relocate = relocate_;
  frames_ = 0;
  relocate_ = false;
  return relocate;
}

Occlusion::Occlusion(const OcclusionOptions& options, std::int64_t min_keypoints)
    : max_keypoints_(options.max_kp),
      min_frames_(std::max<std::int64_t>(1, options.min_frames)),
      resume_keypoints_(std::max(min_keypoints, options.resume_min_kp)) {}

bool Occlusion::leave() {
  if (!occluded_) return false;
  occluded_ = false;
  run_ = 0;
  return true;
}

bool Occlusion::enters(bool found, int keypoints) {
  if (found) {
    run_ = 0;
    occluded_ = false;
    return false;
  }
  if (keypoints > max_keypoints_) {
    run_ = 0;
    return false;
  }
  run_ += 1;
  if (run_ < min_frames_) return false;
  occluded_ = true;
  return true;
}

ProbeMotion ProbeMotion::start(cv::Point2d at, double heading, double scale, double when) {
  ProbeMotion m;
  m.at = at;
  m.heading = heading;
  m.scale = scale;
  m.taken = when;
  return m;
}

namespace {

// Time `t` in spans of `span`, within [1/4, 4] (1 without a span).
double in_spans(double t, double span) {
  constexpr double kMinSpans = 0.25, kMaxSpans = 4.0;
  return span > 0.0 ? std::clamp(t / span, kMinSpans, kMaxSpans) : 1.0;
}

// A ratio per span taken over `spans` spans (exactly itself over one).
double over_spans(double ratio, double spans) {
  return spans == 1.0 ? ratio : std::pow(ratio, spans);
}

}  // namespace

double ProbeMotion::spans_to(double t) const { return in_spans(t - taken, span); }

ProbeMotion ProbeMotion::then(cv::Point2d next, double next_heading, double next_scale,
                              double next_time) const {
  // A rate beyond these is a wrong heading or scale on one of the two
  // frames, not a turn or a zoom: predicting with it would only mislead.
  constexpr double kMaxTurn = 20.0, kMaxZoom = 1.1;
  ProbeMotion m = start(next, next_heading, next_scale, next_time);
  m.velocity = next - at;
  m.moved = true;
  m.span = next_time > taken ? next_time - taken : span;
  // The old rates over the new span, so that steps of any length mix.
  const double r = in_spans(m.span, span);
  // Half the last rate, half this frame's: a steady turn is caught up with
  // in a few frames, a heading that only wavers is not pushed on.
  const double turned = _normalize_angle_deg(next_heading - heading);
  m.turn = std::abs(turned) <= kMaxTurn ? 0.5 * (turn * r + turned) : 0.0;
  const double zoomed = scale > 0 ? next_scale / scale : 1.0;
  m.zoom = zoomed <= kMaxZoom && zoomed >= 1.0 / kMaxZoom ? std::sqrt(over_spans(zoom, r) * zoomed)
                                                          : 1.0;
  return m;
}

double ProbeMotion::next_heading(double t) const {
  return _normalize_angle_deg(heading + turn * spans_to(t));
}

double ProbeMotion::next_scale(double t) const { return scale * over_spans(zoom, spans_to(t)); }

void ProbeMotion::halt(double t) {
  velocity = {0, 0};
  turn = 0.0;
  zoom = 1.0;
  if (t > taken) taken = t;
}

// A run of strong placements is a track the probe keeps well: the full
// step that checks it is needed less often. A weak placement anywhere in
// the run brings the check back to the usual interval.
std::int64_t ProbeSchedule::run_limit() const {
  if (max_run_ <= 0) return 0;
  return sure_ ? std::max(max_run_, sure_run_) : max_run_;
}

bool ProbeSchedule::due() {
  if (run_ >= run_limit()) return false;
  if (wait_ > 0) {
    --wait_;
    return false;
  }
  return true;
}

void ProbeSchedule::placed(double score) {
  failures_ = 0;
  run_ += 1;
  if (!(score >= sure_score_)) sure_ = false;
}

void ProbeSchedule::failed() {
  // A failure costs a seventh of a full step: wait only once success has
  // become rare.
  failures_ = std::min(failures_ + 1, 5);
  wait_ = failures_ < 3 ? 0 : (1 << (failures_ - 2)) - 1;
}

void ProbeSchedule::full_step() {
  run_ = 0;
  sure_ = true;
}

bool Relocation::begin(bool after_blackout_or_cover, bool has_lock) {
  if (after_blackout_or_cover) active_ = true;
  if (!has_lock) active_ = false;
  return active_;
}

void Relocation::end(bool fixed) {
  // A relocation lasts until it finds the minimap: a dim first frame after
  // a loading screen must not send the search back to the old place.
  if (fixed || !until_fix_) active_ = false;
}

void NorthUp::fixed(double heading_deg) {
  if (std::abs(_normalize_angle_deg(heading_deg)) > kToleranceDeg) turned_ = true;
  if (fixes_ < kFixes) fixes_ += 1;
}

double Doubt::rival_share(std::int64_t frame) const {
  const bool recent = at_ && frame - *at_ <= kFrames;
  return recent && release_ > 0 ? std::min(share_, release_) : share_;
}

ScaleSweep::ScaleSweep(double lo, double hi, double ratio) : lo_(lo), hi_(std::max(lo, hi)) {
  if (!(lo_ > 0) || !(ratio > 1)) {  // no range to step through
    scales_.push_back(hi_);
    return;
  }
  const double middle = std::sqrt(lo_ * hi_), half_step = std::sqrt(ratio);
  const auto reaches = [&](double below, double above) {
    return below * half_step > lo_ || above / half_step < hi_;
  };
  scales_.push_back(middle);
  for (double below = middle / ratio, above = middle * ratio; reaches(below, above);
       below /= ratio, above *= ratio) {
    if (below * half_step > lo_) scales_.push_back(below);
    if (above / half_step < hi_) scales_.push_back(above);
  }
}

void PendingHit::age() {
  constexpr int kPendingFrames = 6;
  if (waiting_ && ++age_ > kPendingFrames) waiting_ = false;
}

void PendingHit::wait(double x, double y, int map, const HitPose& pose) {
  waiting_ = true;
  x_ = x;
  y_ = y;
  map_ = map;
  pose_ = pose;
  age_ = 0;
}

double PendingHit::distance_to(double x, double y) const { return std::hypot(x - x_, y - y_); }

// Consecutive fixes of one place turn a few degrees and zoom a few percent
// a frame (true confirmations on the recordings: at most 5.3 degrees and
// 2 %); look-alikes on ground the map does not show were 16-112 degrees or
// 19-56 % apart. Only poses fitted by SIFT are compared: a template hit's
// heading is coarse and it has no scale.
bool PendingHit::pose_agrees(const HitPose& pose) const {
  if (!same_pose_ || !pose.scale || !pose_.scale || !pose.heading || !pose_.heading) return true;
  const double frames = std::max(1, age_);
  const double turn = std::abs(std::remainder(*pose.heading - *pose_.heading, 360.0));
  const double zoom = std::max(*pose.scale, *pose_.scale) / std::min(*pose.scale, *pose_.scale);
  return turn <= kMaxTurnPerFrame * frames && zoom <= 1.0 + kMaxZoomPerFrame * frames;
}

bool SearchBackoff::due(double texture) {
  if (wait_ <= 0 || gains_texture(texture)) {
    wait_ = 0;
    return true;
  }
  --wait_;
  return false;
}

void SearchBackoff::searched(bool found, double texture) {
  texture_ = texture;
  if (found) return reset();
  misses_ += 1;
  if (max_wait_ <= 0 || misses_ < skip_after_) return;
  const std::int64_t step = std::min<std::int64_t>(misses_ - skip_after_, 30);
  wait_ = std::min<std::int64_t>(max_wait_, std::int64_t{1} << step);
}

void SearchBackoff::reset() {
  misses_ = 0;
  wait_ = 0;
}

}  // namespace mmt
