#include "core/tracking/anchor_matching.h"

#include <algorithm>
#include <cmath>

#include "core/map/map_mask.h"
#include "core/numeric.h"
#include "core/tracking/descriptor_search.h"
#include "core/tracking/fix_confidence.h"
#include "core/tracking/pose.h"
#include "core/tracking/pose_probe.h"
#include "core/tracking/soft_search.h"
#include "core/tracking/tracker_core.h"
#include "core/tracking/tracker_internal.h"

namespace mmt {

namespace {

// Indices of one map's anchors inside the square of half-side r around
// (cx, cy), in atlas pixels.
std::vector<int> anchors_in_square(const cv::Mat& xy, const AnchorAtlas::Span& map, double cx,
                                   double cy, double r) {
  const double x0 = cx - r, x1 = cx + r, y0 = cy - r, y1 = cy + r;
  std::vector<int> indices;
  for (int i = map.first_row; i < map.first_row + map.rows; ++i) {
    const float* p = xy.ptr<float>(i);
    const double x = p[0], y = p[1];
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) indices.push_back(i);
  }
  return indices;
}

// Neighbour lists found among `train`'s rows, renumbered to anchor indices.
void to_anchor_indices(std::vector<std::vector<Neighbour>>& lists, const std::vector<int>& train) {
  for (auto& l : lists)
    for (auto& n : l)
      if (n.index >= 0) n.index = train[n.index];
}

std::optional<FittedPose> fit_matches(const PoseOptions& o,
                                      const std::vector<std::pair<int, int>>& good,
                                      const std::vector<cv::KeyPoint>& query_kp,
                                      const std::vector<cv::KeyPoint>& anchor_kp) {
  std::vector<cv::Point2f> src, dst;
  src.reserve(good.size());
  dst.reserve(good.size());
  for (const auto& [qi, ai] : good) {
    src.push_back(query_kp[qi].pt);
    dst.push_back(anchor_kp[ai].pt);
  }
  return fit_pose(src, dst, o.ransac_threshold, o.model);
}

}  // namespace

bool TrackerCore::_force_fullmap_match_state(const Lock& lock) const {
  if (!lock.has_position()) return true;
  return lock.lost_frames >= options_.match.force_fullmap_lost_frames;
}

TrainSet TrackerCore::_select_train_kp_des_state(const Lock& lock) {
  if (_force_fullmap_match_state(lock)) return TrainSet::all_anchors();
  const MatchOptions& o = options_.match;
  double r = o.local_radius + std::max(0, lock.lost_frames) * o.local_radius_grow;
  const double cap_r = o.local_max_radius;
  if (cap_r > 0) r = std::min(r, cap_r);
  if (r <= 0) return TrainSet::all_anchors();

  const AnchorAtlas::Span& span = atlas_->spans[lock.map];
  std::vector<int> indices =
      anchors_in_square(anchors()._kp_xy, span, *lock.x + span.x_offset, *lock.y, r);
  if (static_cast<std::int64_t>(indices.size()) < o.local_min_anchors)
    return TrainSet::all_anchors();
  const auto cap = o.local_max_anchors;
  if (cap > 0 && static_cast<std::int64_t>(indices.size()) > cap) {
    // A uniform sample without replacement; std::sample keeps ascending order.
    std::vector<int> drawn;
    drawn.reserve(static_cast<std::size_t>(cap));
    std::sample(indices.begin(), indices.end(), std::back_inserter(drawn), cap, _rng);
    indices = std::move(drawn);
  }
  return TrainSet::window(std::move(indices));
}

std::optional<TrainSet> TrackerCore::tight_window(const Lock& lock) {
  const MatchOptions& o = options_.match;
  if (o.local_tight_margin <= 0 || !motion_describes(lock)) return std::nullopt;
  // The minimap's footprint where the motion puts it, at the larger of the
  // last and the predicted scale, and a margin for what the motion missed.
  const double scale = std::max(motion_->scale, motion_->next_scale(frame_clock_));
  const double half_diagonal = 0.5 * std::hypot(minimap_region_.width, minimap_region_.height);
  const double r = (half_diagonal + o.local_tight_margin) * scale;
  if (r >= o.local_radius) return std::nullopt;  // no smaller than the usual window
  const AnchorAtlas::Span& span = atlas_->spans[lock.map];
  const cv::Point2d at = motion_->next_at(frame_clock_);
  std::vector<int> indices =
      anchors_in_square(anchors()._kp_xy, span, at.x + span.x_offset, at.y, r);
  if (static_cast<std::int64_t>(indices.size()) < o.local_min_anchors) return std::nullopt;
  if (o.local_max_anchors > 0 && static_cast<std::int64_t>(indices.size()) > o.local_max_anchors)
    return std::nullopt;  // as many as the usual window may hold: nothing saved
  return TrainSet::window(std::move(indices));
}

const AnchorKdForest* TrackerCore::ready_full_map_index() {
  if (!flann && flann_build_.valid() &&
      flann_build_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    take_full_map_index();
  return flann.get();
}

std::vector<std::vector<Neighbour>> TrackerCore::nearest_anchors(const FrameQuery& q,
                                                                 const TrainSet& train, int k,
                                                                 int forest_checks) {
  const int nt = train.size(anchors().des_big.rows);
  const bool small = nt < options_.match.use_bf_below;
  if (train.is_all() && !small) {
    if (const AnchorKdForest* index = ready_full_map_index())
      return index->k_nearest(q.des, k, forest_checks);
    // The forest is still being built: search all anchors exactly meanwhile.
  }
  // Exact neighbours for the local window (and for small maps), unless asked
  // for the approximate search of a KD-forest built on the window each frame.
  std::vector<std::vector<Neighbour>> lists;
  if (!train.is_all() && !small && !options_.match.local_exact) {
    lists = AnchorKdForest(rows_at(anchors().des_big, train.indices()), kKdTrees)
                .k_nearest(q.des, k, options_.match.flann_checks);
  } else if (anchors_int_ && IntDescriptors::representable(q.des)) {
    const IntDescriptors queries(q.des);
    lists = train.is_all() ? exact_k_nearest(queries, *anchors_int_, k)
                           : exact_k_nearest(queries, anchors_int_->gather(train.indices()), k);
  } else {
    lists = exact_k_nearest_float(
        q.des, train.is_all() ? anchors().des_big : rows_at(anchors().des_big, train.indices()), k);
  }
  if (!train.is_all()) to_anchor_indices(lists, train.indices());
  return lists;
}

std::optional<TrackerCore::Candidate> TrackerCore::candidate_from_pose(const FrameQuery& q,
                                                                       const cv::Mat& H,
                                                                       int matches,
                                                                       int inliers) const {
  const double w = q.mini_gray.cols, h = q.mini_gray.rows;
  if (!plausible_pose(options_.pose, H, w, h, w / static_cast<double>(q.capture_width)))
    return std::nullopt;
  std::vector<cv::Point2d> centre = {{w / 2.0, h / 2.0}}, projected;
  cv::perspectiveTransform(centre, projected, H);
  Candidate c{};
  c.x = projected[0].x;
  c.y = projected[0].y;
  c.heading = _estimate_align_angle_deg(H, w, h);
  c.matches = matches;
  c.inliers = inliers;
  c.confidence = anchor_confidence(inliers, matches, 0, options_.reloc.strong_inliers);
  place_on_map(c);
  // Map pixels per captured pixel; exact for a similarity (no perspective).
  const double det =
      H.at<double>(0, 0) * H.at<double>(1, 1) - H.at<double>(0, 1) * H.at<double>(1, 0);
  if (det > 0 && std::abs(H.at<double>(2, 0)) + std::abs(H.at<double>(2, 1)) < 1e-9)
    c.scale = std::sqrt(det) * w / static_cast<double>(q.capture_width);
  return c;
}

bool TrackerCore::accepted(const Candidate& c, const Lock& lock, bool force_fullmap) const {
  // A place on another map is checked against that map alone.
  std::optional<double> px, py;
  if (lock.has_position() && c.map == lock.map) {
    px = *lock.x;
    py = *lock.y;
  }
  return _accept_sift_candidate(options_.accept, pairs_[c.map]->_region_mask, c.x, c.y, px, py,
                                lock.lost_frames, c.matches, c.inliers, force_fullmap);
}

std::optional<TrackerCore::Candidate> TrackerCore::ratio_test_candidate(
    const FrameQuery& q, const std::vector<std::vector<Neighbour>>& lists, bool force_fullmap) {
  const auto good = ratio_test_matches(options_.match.detail_levels
                                           ? nearest_at_two_places(lists, anchors().kp_big)
                                           : two_nearest_of(lists),
                                       options_.match.ratio);
  if (static_cast<std::int64_t>(good.size()) < required_good_matches(options_.match, force_fullmap))
    return std::nullopt;
  const auto pose = fit_matches(options_.pose, good, q.kp, anchors().kp_big);
  if (!pose) return std::nullopt;
  return candidate_from_pose(q, pose->H, static_cast<int>(good.size()), pose->inliers);
}

std::optional<double> TrackerCore::view_agreement(const Candidate& c) {
  if (!c.scale || !c.heading || frame_.minimap_gray.empty()) return std::nullopt;
  return soft_view_agreement(pairs_[c.map]->logic_map_soft_half, frame_soft_image(), frame_.mask,
                             {c.x, c.y}, *c.heading, *c.scale);
}

bool TrackerCore::is_weak(const Candidate& c) const {
  return c.inliers > 0 && c.inliers < options_.reloc.strong_inliers;
}

bool TrackerCore::view_agrees(const Candidate& c, std::optional<double> agreement) const {
  const double bar = options_.accept.weak_min_agreement;
  if (!(bar > 0) || !is_weak(c)) return true;
  return !agreement || *agreement >= bar;
}

bool TrackerCore::fairly_strong(const Candidate& c) const {
  return 2 * c.inliers > options_.reloc.strong_inliers;
}

bool TrackerCore::seen_at_once(const Candidate& c, std::optional<double> agreement) const {
  // Two cues on one frame, the matched features and the blurred shapes,
  // stand for two frames of one. Over 190 replays, chance poses of seven or
  // more inliers agreed by at most 0.61 (but for one kind of terrain replayed
  // on another world's, which the soft searches cannot tell apart either),
  // and 85 % of the true ones by 0.8 or more.
  const double bar = options_.reloc.at_once_agreement;
  if (!(bar > 0) || !fairly_strong(c)) return false;
  return agreement && *agreement >= bar;
}

bool TrackerCore::polishes(const Candidate& c) const {
  return options_.accept.weak_polish && c.inliers > 0 && !fairly_strong(c);
}

std::optional<double> TrackerCore::polished_scale(const Candidate& c) const {
  // A homography fitted to a handful of matches measures the scale poorly
  // (10 % off on 5 inliers, where the poses before it agreed within 2 %),
  // and the probe would register the next frames at it, as would the search
  // after a loading screen. A pose of more inliers a few frames before
  // measured it better; long before, a zooming minimap may have moved on.
  constexpr std::int64_t kRecentResults = 30;
  const MeasuredScale& m = sift_scale_;
  if (polishes(c) && m.scale > 0 && m.map == c.map && results_ - m.at <= kRecentResults)
    return m.scale;
  return c.scale;
}

std::optional<cv::Point2d> TrackerCore::polished_centre(const Candidate& c) {
  // Over 170 replays, 5.3 % of the poses of 5 inliers and 5.2 % of those of
  // 6 put the centre more than 5 px off, 1.6 % and 0.4 % once registered
  // so; from 7 inliers on, 1 % or fewer either way.
  if (!polishes(c) || !(options_.probe.soft_min_score > 0) || !c.scale || !c.heading ||
      frame_.minimap_gray.empty())
    return std::nullopt;
  ProbeParams p;
  p.radius_px = 6.0;
  p.min_score = options_.probe.soft_min_score;
  p.min_margin = 0.0;  // the pose says where; only its exact place is asked
  p.wide_min_margin = 0.0;
  p.max_angle_steps = 3;
  const auto hit = register_soft_image(*pairs_[c.map], overlay_.without_overlay(frame_.mask),
                                       {c.x, c.y}, *c.heading, *c.scale, p);
  if (!hit) return std::nullopt;
  return hit->centre;
}

std::optional<TrackerCore::Fix> TrackerCore::confirm_far_hit(const Candidate& c, const Lock& lock,
                                                             bool force_fullmap) {
  // A look-alike elsewhere had nearly as much support: the evidence does
  // not pin the minimap down, so it is held rather than guessed.
  if (c.ambiguous) {
    frame_.held_back = true;
    return std::nullopt;
  }
  // Measured once, for the two rules that ask it of a weak pose.
  const bool asked = options_.accept.weak_min_agreement > 0 || options_.reloc.at_once_agreement > 0;
  const std::optional<double> agreement = asked && is_weak(c) ? view_agreement(c) : std::nullopt;
  // A few matches that agree by chance on ground the map does not show.
  if (!view_agrees(c, agreement)) return std::nullopt;
  // Full-map frames can land anywhere. Local frames are held to the motion
  // limit by the acceptance rules, but a pose found only by voting must
  // also stay within half of it to count as near.
  // A place on another map is always far.
  const double limit = _local_motion_limit(options_.accept, lock.lost_frames);
  const bool other_map = c.map != lock.map;
  const bool strong = c.inliers >= options_.reloc.strong_inliers;
  const double d =
      lock.has_position() && !other_map ? std::hypot(c.x - *lock.x, c.y - *lock.y) : HUGE_VAL;
  // While the lock lasts (a local frame, or a whole-map frame of a lock that
  // has aged without a fix), a pose far off it that is not overwhelmingly
  // supported is a look-alike (repeated ground: a forest, fields) more often
  // than a sprint, and the next frame, seeing nearly the same picture, finds
  // the same look-alike again: its agreement proves nothing. Such a pose is
  // not taken; the true place is found near the lock, or anywhere once the
  // lock is dropped. After a loading screen or a cover the lock says nothing
  // of where the player is, and the rule does not apply.
  // Measured from where the player should be by now: a player walking on
  // while nothing was found is far from the old lock, a copy behind them near
  // it. A pose turned from the lock's heading is measured from the way the
  // player would have gone had they turned so (round, and back past the lock).
  // Until two fixes have shown that way there is none to measure from: a fast
  // player (a mount, a slow capture) may be anywhere within the limit.
  const bool lock_holds = lock.has_position() && !other_map && !relocation_.active();
  const bool way_known = drift_.has_value();
  if (lock_holds && way_known &&
      local_jump_too_far(options_.accept, distance_off_course(lock, c), limit, c.inliers,
                         options_.reloc.strong_inliers)) {
    frame_.held_back = true;
    return std::nullopt;
  }
  const bool far = other_map || (force_fullmap ? d > limit : c.voted && d > 0.5 * limit);
  bool take = !far || strong || !options_.reloc.confirm_far_hits;
  const auto reach = [this](int age) { return _local_motion_limit(options_.accept, age); };
  const HitPose pose{c.heading, c.scale};
  if (!take && pending_.agrees(c.x, c.y, c.map, reach, pose)) take = true;  // the frame before too
  if (!take && seen_at_once(c, agreement)) take = true;                     // the view too
  if (!take) {
    pending_.wait(c.x, c.y, c.map, pose);
    frame_.held_back = true;
    return std::nullopt;
  }
  pending_.clear();
  if (c.scale && fairly_strong(c)) sift_scale_ = {*c.scale, c.map, results_};
  Candidate polished = c;
  polished.scale = polished_scale(c);
  const cv::Point2d at = polished_centre(polished).value_or(cv::Point2d(c.x, c.y));
  return Fix{round_half_even_int(at.x),
             round_half_even_int(at.y),
             polished.scale,
             c.confidence,
             c.map,
             c.heading};
}

std::optional<TrackerCore::Fix> TrackerCore::match_anchors(const FrameQuery& q,
                                                           const TrainSet& train, const Lock& lock,
                                                           bool force_fullmap, StageTimes& times) {
  // Full-map frames find the minimap by pose voting among every query
  // keypoint's candidate anchors; local frames try the ratio test first and
  // vote only when it finds nothing.
  const bool voting = votes_on(train);
  // With several levels of detail the second nearest is often the same
  // place at another level: a third neighbour stands in for it.
  const int k = voting ? options_.reloc.knn : options_.match.detail_levels ? 3 : 2;
  const int checks =
      voting && train.is_all() ? options_.reloc.flann_checks : options_.match.flann_checks;
  auto t = Clock::now();
  const auto lists = nearest_anchors(q, train, k, checks);
  times.knn = ms_since(t);

  t = Clock::now();
  std::optional<Candidate> cand;
  if (!(voting && train.is_all())) {
    cand = ratio_test_candidate(q, lists, force_fullmap);
    if (cand && !accepted(*cand, lock, force_fullmap)) cand.reset();
  }
  times.ratio = ms_since(t);
  t = Clock::now();
  if (!cand && voting) cand = voted_candidate(q, lists, lock, force_fullmap);
  std::optional<Fix> fix;
  if (cand) fix = confirm_far_hit(*cand, lock, force_fullmap);
  times.pose = ms_since(t);
  return fix;
}

}  // namespace mmt
