#include "core/tracking/anchor_matching.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "core/tracking/descriptor_search.h"
#include "core/tracking/numeric.h"
#include "core/tracking/pose.h"
#include "core/tracking/tracker.h"
#include "core/tracking/tracker_internal.h"

namespace mmt {

namespace {

// The rows of `m` at `indices`, in that order.
cv::Mat rows_at(const cv::Mat& m, const std::vector<int>& indices) {
  cv::Mat out(static_cast<int>(indices.size()), m.cols, m.type());
  for (int i = 0; i < out.rows; ++i) m.row(indices[i]).copyTo(out.row(i));
  return out;
}

// Indices of the anchors inside the square of half-side r around (cx, cy).
std::vector<int> anchors_in_square(const cv::Mat& xy, double cx, double cy, double r) {
  const double x0 = cx - r, x1 = cx + r, y0 = cy - r, y1 = cy + r;
  std::vector<int> indices;
  for (int i = 0; i < xy.rows; ++i) {
    const float* p = xy.ptr<float>(i);
    const double x = p[0], y = p[1];
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) indices.push_back(i);
  }
  return indices;
}

// Neighbour lists found among `train`'s rows, renumbered to anchor indices.
void to_anchor_indices(std::vector<TwoNearest>& lists, const std::vector<int>& train) {
  for (auto& l : lists) {
    if (l.first >= 0) l.first = train[l.first];
    if (l.second >= 0) l.second = train[l.second];
  }
}

struct Homography {
  cv::Mat H;
  int inliers = 0;
};

std::optional<Homography> fit_homography(const std::vector<std::pair<int, int>>& good,
                                         const std::vector<cv::KeyPoint>& query_kp,
                                         const std::vector<cv::KeyPoint>& anchor_kp,
                                         double ransac_threshold) {
  if (good.size() < 4) return std::nullopt;  // no homography from fewer points
  std::vector<cv::Point2f> src, dst;
  src.reserve(good.size());
  dst.reserve(good.size());
  for (const auto& [qi, ai] : good) {
    src.push_back(query_kp[qi].pt);
    dst.push_back(anchor_kp[ai].pt);
  }
  cv::Mat inlier_mask;
  Homography h;
  h.H = cv::findHomography(src, dst, cv::RANSAC, ransac_threshold, inlier_mask);
  if (h.H.empty()) return std::nullopt;
  h.inliers = inlier_mask.empty() ? 0 : cv::countNonZero(inlier_mask);
  return h;
}

}  // namespace

bool Tracker::_force_fullmap_match_state(const Lock& lock) const {
  if (!lock.has_position()) return true;
  return lock.lost_frames >= settings_.int_or("SIFT_FORCE_FULLMAP_LOST_FRAMES", 10);
}

TrainSet Tracker::_select_train_kp_des_state(const Lock& lock) {
  if (_force_fullmap_match_state(lock)) return TrainSet::all_anchors();
  double r = settings_.real_or("SIFT_LOCAL_SEARCH_RADIUS", 720.0) +
             std::max(0, lock.lost_frames) *
                 settings_.real_or("SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", 0.0);
  const double cap_r = settings_.real_or("SIFT_LOCAL_SEARCH_MAX_RADIUS", 0.0);
  if (cap_r > 0) r = std::min(r, cap_r);
  if (r <= 0) return TrainSet::all_anchors();

  std::vector<int> indices = anchors_in_square(anchors_._kp_xy, *lock.x, *lock.y, r);
  if (static_cast<std::int64_t>(indices.size()) < settings_.int_or("SIFT_LOCAL_MIN_ANCHORS", 500))
    return TrainSet::all_anchors();
  const auto cap = settings_.int_or_zero("SIFT_LOCAL_MAX_ANCHORS");
  if (cap > 0 && static_cast<std::int64_t>(indices.size()) > cap) {
    // A uniform sample without replacement; std::sample keeps ascending order.
    std::vector<int> drawn;
    drawn.reserve(static_cast<std::size_t>(cap));
    std::sample(indices.begin(), indices.end(), std::back_inserter(drawn), cap, _rng);
    indices = std::move(drawn);
  }
  return TrainSet::window(std::move(indices));
}

const AnchorKdForest* Tracker::ready_full_map_index() {
  if (!flann && flann_build_.valid() &&
      flann_build_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
    flann = flann_build_.get();
  return flann.get();
}

std::vector<TwoNearest> Tracker::two_nearest(const FrameQuery& q, const TrainSet& train) {
  const int nt = train.size(anchors_.des_big.rows);
  const bool small = nt < settings_.int_or("SIFT_USE_BF_BELOW", 3500);
  if (train.is_all() && !small) {
    if (const AnchorKdForest* index = ready_full_map_index())
      return index->two_nearest(q.des, flann_checks_);
    // The forest is still being built: search all anchors exactly meanwhile.
  }
  // Exact neighbours for the local window (and for small maps), unless asked
  // for the approximate search of a KD-forest built on the window each frame.
  std::vector<TwoNearest> lists;
  if (!train.is_all() && !small && !settings_.flag("SIFT_LOCAL_EXACT", true)) {
    lists = AnchorKdForest(rows_at(anchors_.des_big, train.indices()), kKdTrees)
                .two_nearest(q.des, flann_checks_);
  } else if (anchors_int_ && IntDescriptors::representable(q.des)) {
    const IntDescriptors queries(q.des);
    lists = train.is_all() ? exact_two_nearest(queries, *anchors_int_)
                           : exact_two_nearest(queries, anchors_int_->gather(train.indices()));
  } else if (train.is_all()) {
    lists = exact_two_nearest_float(q.des, anchors_.des_big);
  } else {
    lists = exact_two_nearest_float(q.des, rows_at(anchors_.des_big, train.indices()));
  }
  if (!train.is_all()) to_anchor_indices(lists, train.indices());
  return lists;
}

std::optional<Tracker::Fix> Tracker::match_anchors(const FrameQuery& q, const TrainSet& train,
                                                   const Lock& lock, bool force_fullmap,
                                                   StageTimes& times) {
  auto t = Clock::now();
  const std::vector<TwoNearest> lists = two_nearest(q, train);
  times.knn = ms_since(t);

  t = Clock::now();
  const auto good = ratio_test_matches(lists, settings_.required_real("SIFT_MATCH_RATIO"));
  times.ratio = ms_since(t);
  if (static_cast<std::int64_t>(good.size()) < required_good_matches(settings_, force_fullmap))
    return std::nullopt;

  t = Clock::now();
  const auto pose =
      fit_homography(good, q.kp, anchors_.kp_big, settings_.required_real("SIFT_RANSAC_THRESHOLD"));
  const double w = q.mini_gray.cols, h = q.mini_gray.rows;
  std::optional<Fix> fix;
  if (pose && plausible_pose(settings_, pose->H, w, h, w / static_cast<double>(q.capture_width))) {
    std::vector<cv::Point2d> centre = {{w / 2.0, h / 2.0}}, projected;
    cv::perspectiveTransform(centre, projected, pose->H);
    const double cx = projected[0].x, cy = projected[0].y;
    std::optional<double> px, py;
    if (lock.has_position()) {
      px = *lock.x;
      py = *lock.y;
    }
    if (_accept_sift_candidate(settings_, maps_._region_mask, cx, cy, px, py, lock.lost_frames,
                               static_cast<int>(good.size()), pose->inliers, force_fullmap)) {
      fix = Fix{round_half_even_int(cx), round_half_even_int(cy)};
      if (auto heading = _estimate_align_angle_deg(pose->H, w, h)) last_align_angle_deg = heading;
    }
  }
  times.pose = ms_since(t);
  return fix;
}

}  // namespace mmt
