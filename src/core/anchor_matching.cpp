/*
 * Finds the player's map position from one minimap query by matching its descriptors against the
 * map's anchors. _select_train_kp_des_state picks the anchors around the last position or gives up
 * on a local window; match_anchors then takes the two nearest anchors per descriptor, keeps the
 * distinctive matches and fits a homography from query to map. plausible_pose judges the shape of
 * that homography and _accept_sift_candidate the position it gives; a failed check ends the
 * attempt without a fix. Thresholds come from the settings, and a successful match may also update
 * the stored heading.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

#include "numeric.h"
#include "tracker.h"
#include "tracker_internal.h"

namespace mmt {

namespace {
// The rows of `m` at `indices`, in that order.
cv::Mat rows_at(const cv::Mat& m, const std::vector<int>& indices) {
  cv::Mat out(static_cast<int>(indices.size()), m.cols, m.type());
  for (int i = 0; i < out.rows; ++i) m.row(indices[i]).copyTo(out.row(i));
  return out;
}
}  // namespace

// A local window needs a centre, so a missing coordinate forces the full map at once. Otherwise
// the last position is relied on until enough frames are lost: with the default of 10, lf = 9
// still searches locally and lf = 10 does not.
bool Tracker::_force_fullmap_match_state(std::optional<int> lx, std::optional<int> ly,
                                         int lf) const {
  if (!lx || !ly) return true;
  return lf >= settings_.int_or("SIFT_FORCE_FULLMAP_LOST_FRAMES", 10);
}

// Each fallback returns a default TrainSet rather than a local one: a forced full map, a radius
// not above zero, or too few anchors in the window.
TrainSet Tracker::_select_train_kp_des_state(std::optional<int> lx, std::optional<int> ly, int lf) {
  if (_force_fullmap_match_state(lx, ly, lf)) return {};
  // The radius widens with each lost frame, and a negative lf cannot shrink it. With a growth of
  // 30 and lf = 4 the default 720 becomes 840. A maximum of zero or less means no cap.
  double r = settings_.real_or("SIFT_LOCAL_SEARCH_RADIUS", 720.0) +
             std::max(0, lf) * settings_.real_or("SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", 0.0);
  const double cap_r = settings_.real_or("SIFT_LOCAL_SEARCH_MAX_RADIUS", 0.0);
  if (cap_r > 0) r = std::min(r, cap_r);
  if (r <= 0) return {};

  // The window is a square with its edges included. Both coordinates are set here, because the
  // full-map check has already returned when either is missing.
  const double x0 = *lx - r, x1 = *lx + r, y0 = *ly - r, y1 = *ly + r;
  TrainSet local{false, {}};
  const cv::Mat& xy = anchors_._kp_xy;
  for (int i = 0; i < xy.rows; ++i) {
    const float* p = xy.ptr<float>(i);
    const double x = p[0], y = p[1];
    if (x >= x0 && x <= x1 && y >= y0 && y <= y1) local.indices.push_back(i);
  }
  if (static_cast<std::int64_t>(local.indices.size()) <
      settings_.int_or("SIFT_LOCAL_MIN_ANCHORS", 500))
    return {};
  const auto cap = settings_.int_or_zero("SIFT_LOCAL_MAX_ANCHORS");
  if (cap > 0 && static_cast<std::int64_t>(local.indices.size()) > cap) {
    // A uniform sample without replacement; std::sample keeps ascending order.
    std::vector<int> drawn;
    drawn.reserve(static_cast<std::size_t>(cap));
    // Sampling bounds the cost of the search in crowded areas. It draws from _rng and so advances
    // it.
    std::sample(local.indices.begin(), local.indices.end(), std::back_inserter(drawn), cap, _rng);
    local.indices = std::move(drawn);
  }
  return local;
}

// The negated test also refuses NaN. The clamp matters at the far edge: on a map 1000 wide, x =
// 999.7 is in range but rounds to 1000, which would read past the mask's last column.
bool Tracker::_is_valid_center(double x, double y) const {
  if (!(x >= 0 && x < maps_.map_width && y >= 0 && y < maps_.map_height)) return false;
  const int xi = std::clamp(round_half_even_int(x), 0, maps_.map_width - 1);
  const int yi = std::clamp(round_half_even_int(y), 0, maps_.map_height - 1);
  return maps_._region_mask.at<std::uint8_t>(yi, xi) > 0;
}

// Only the base is scaled for a template, not the growth. With the defaults and lf = 3 the limit
// is 180 + 120 = 300, or 243 + 120 = 363 for a template. Fractions of a lost frame are dropped.
double Tracker::_local_motion_limit(double lf, bool for_template) const {
  double base = settings_.real_or("SIFT_LOCAL_MAX_JUMP", 180.0);
  const double grow = settings_.real_or("SIFT_LOCAL_JUMP_PER_LOST_FRAME", 40.0);
  if (for_template) base *= settings_.real_or("SIFT_TEMPLATE_JUMP_SCALE", 1.35);
  return std::max(0.0, base + std::max(0.0, std::trunc(lf)) * grow);
}

bool Tracker::_accept_sift_candidate(double cand_x, double cand_y, std::optional<double> prev_x,
                                     std::optional<double> prev_y, int prev_lost, int good_count,
                                     int inlier_count, bool force_fullmap) const {
  if (!_is_valid_center(cand_x, cand_y)) return false;
  if (inlier_count < settings_.int_or("SIFT_MIN_INLIER_COUNT", 5)) return false;
  // By default 5 inliers of 13 matches pass (0.385) and 5 of 14 fail (0.357). A good_count of zero
  // skips the ratio and the division.
  if (good_count > 0 && static_cast<double>(inlier_count) / good_count <
                            settings_.real_or("SIFT_MIN_INLIER_RATIO", 0.38))
    return false;
  // A full-map search may find the player anywhere, so the jump limit binds only local ones.
  if (!force_fullmap && prev_x && prev_y) {
    const double d = std::hypot(cand_x - *prev_x, cand_y - *prev_y);
    if (d > _local_motion_limit(prev_lost, false)) return false;
  }
  return true;
}

// Projects the query's centre and the middle of its top edge; the vector between them is the
// minimap's "up" on the map. Because map y grows downwards, (0, -1) gives 0 degrees and (1, 0)
// gives 90.
std::optional<double> Tracker::_estimate_align_angle_deg(const cv::Mat& M, double query_w,
                                                         double query_h) {
  std::vector<cv::Point2d> src = {{query_w * 0.5, query_h * 0.5}, {query_w * 0.5, 0.0}}, dst;
  try {
    cv::perspectiveTransform(src, dst, M);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  const double vx = dst[1].x - dst[0].x, vy = dst[1].y - dst[0].y;
  // A near-zero vector has no direction, and the negated comparison catches NaN too.
  if (!(std::hypot(vx, vy) >= 1e-4)) return std::nullopt;
  return _normalize_angle_deg(std::atan2(vx, -vy) * 180.0 / CV_PI);
}

bool Tracker::plausible_pose(const cv::Mat& M, double query_w, double query_h,
                             double query_per_capture) const {
  // The pose's linear part at the query centre: a minimap is a turned,
  // scaled copy of the map, so this must be a proper (not mirrored), roughly
  // isotropic scaling. Judging it at the centre, not at the far corners,
  // keeps the correct poses whose perspective terms few matches leave loose.
  const double x = query_w / 2.0, y = query_h / 2.0;
  const double u = M.at<double>(0, 0) * x + M.at<double>(0, 1) * y + M.at<double>(0, 2);
  const double v = M.at<double>(1, 0) * x + M.at<double>(1, 1) * y + M.at<double>(1, 2);
  const double w = M.at<double>(2, 0) * x + M.at<double>(2, 1) * y + M.at<double>(2, 2);
  if (!(std::fabs(w) > 1e-12)) return false;
  const double w2 = w * w;
  // These four are the derivatives of u/w and v/w by the quotient rule, so perspective is taken
  // into account at the centre.
  const double a = (M.at<double>(0, 0) * w - u * M.at<double>(2, 0)) / w2;
  const double b = (M.at<double>(0, 1) * w - u * M.at<double>(2, 1)) / w2;
  const double c = (M.at<double>(1, 0) * w - v * M.at<double>(2, 0)) / w2;
  const double d = (M.at<double>(1, 1) * w - v * M.at<double>(2, 1)) / w2;
  const double det = a * d - b * c;
  if (!std::isfinite(det) || det <= 0.0) return false;  // mirrored or collapsed
  // f2 is the sum of the squared singular values and det their product, which yields both without
  // a decomposition. For a = 2, d = 1, b = c = 0: f2 = 5, det = 2, root = 3, so s1 = 2, s2 = 1,
  // and the ratio 2 just passes the default limit.
  const double f2 = a * a + b * b + c * c + d * d;
  const double root = std::sqrt(std::max(0.0, f2 * f2 - 4.0 * det * det));
  const double s1 = std::sqrt((f2 + root) / 2.0), s2 = std::sqrt(std::max(0.0, (f2 - root) / 2.0));
  if (!(s2 > 0.0)) return false;
  // The query may be a resized capture. If 200 captured pixels became 400, the factor is 2, and a
  // det of 0.25 gives 0.5 * 2 = 1.
  const double scale = std::sqrt(det) * query_per_capture;  // map pixels per captured pixel
  if (scale < settings_.real_or("SIFT_POSE_MIN_SCALE", 1.0 / 3.0) ||
      scale > settings_.real_or("SIFT_POSE_MAX_SCALE", 3.0))
    return false;
  return s1 / s2 <= settings_.real_or("SIFT_POSE_MAX_ANISOTROPY", 2.0);
}

std::vector<TwoNearest> Tracker::two_nearest(const FrameQuery& q, const TrainSet& train) {
  const int nt = train.all ? anchors_.des_big.rows : static_cast<int>(train.indices.size());
  const bool small = nt < settings_.int_or("SIFT_USE_BF_BELOW", 3500);
  if (train.all && !small) {
    // The zero wait only polls, so a frame is not held up by an unfinished build.
    if (!flann && flann_build_.valid() &&
        flann_build_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
      flann = flann_build_.get();
    if (flann) return flann->two_nearest(q.des, flann_checks_);
    // The forest is still being built: search all anchors exactly meanwhile.
  }
  // Exact neighbours for the local window (and for small maps), unless asked
  // for the approximate search of a KD-forest built on the window each frame.
  std::vector<TwoNearest> lists;
  if (!train.all && !small && !settings_.flag("SIFT_LOCAL_EXACT", true)) {
    lists = AnchorKdForest(rows_at(anchors_.des_big, train.indices), kKdTrees)
                .two_nearest(q.des, flann_checks_);
  } else if (anchors_int_ && IntDescriptors::representable(q.des)) {
    // The integer search needs both sides in integer form; if either is not, the float searches
    // below are used.
    const IntDescriptors queries(q.des);
    lists = train.all ? exact_two_nearest(queries, *anchors_int_)
                      : exact_two_nearest(queries, anchors_int_->gather(train.indices));
  } else if (train.all) {
    lists = exact_two_nearest_float(q.des, anchors_.des_big);
  } else {
    lists = exact_two_nearest_float(q.des, rows_at(anchors_.des_big, train.indices));
  }
  if (!train.all) {
    for (auto& l : lists) {
      // Local results number the rows of the gathered subset, while callers expect anchor indices:
      // with indices {40, 75, 90}, 1 becomes 75. Negative values mark a missing neighbour and stay
      // as they are.
      if (l.first >= 0) l.first = train.indices[l.first];
      if (l.second >= 0) l.second = train.indices[l.second];
    }
  }
  return lists;
}

std::optional<Tracker::Fix> Tracker::match_anchors(const FrameQuery& q, const TrainSet& train,
                                                   std::optional<int> lx, std::optional<int> ly,
                                                   int lf, bool force_fullmap, StageTimes* times) {
  auto t = Clock::now();
  const std::vector<TwoNearest> lists = two_nearest(q, train);
  (*times)["knn"] = ms_since(t);

  t = Clock::now();
  const double ratio = settings_.required_real("SIFT_MATCH_RATIO");
  std::vector<std::pair<int, int>> good;  // (query index, anchor index)
  for (int j = 0; j < static_cast<int>(lists.size()); ++j) {
    const TwoNearest& l = lists[j];
    if (l.first < 0 || l.second < 0) continue;
    // A match counts only if clearly closer than the runner-up: at a ratio of 0.75, distances 60
    // and 100 pass, 80 and 100 do not. Without a runner-up there is nothing to compare, hence the
    // skip above.
    if (l.d1 < ratio * l.d2) good.emplace_back(j, l.first);
  }
  (*times)["ratio"] = ms_since(t);

  auto min_need = settings_.required_int("SIFT_MIN_MATCH_COUNT");
  if (force_fullmap) min_need += settings_.int_or("SIFT_RELOC_EXTRA_MIN_MATCH", 0);
  if (static_cast<std::int64_t>(good.size()) < min_need) return std::nullopt;

  t = Clock::now();
  // The destructor records the time on every return below, rejections included.
  struct PoseTimer {
    StageTimes* times;
    Clock::time_point t;
    ~PoseTimer() { (*times)["pose"] = ms_since(t); }
  } pose_timer{times, t};

  // The configured minimum may be lower than 4, so this is checked separately.
  if (good.size() < 4) return std::nullopt;  // no homography from fewer points
  std::vector<cv::Point2f> src, dst;
  src.reserve(good.size());
  dst.reserve(good.size());
  for (const auto& [qi, ai] : good) {
    src.push_back(q.kp[qi].pt);
    dst.push_back(anchors_.kp_big[ai].pt);
  }
  cv::Mat inlier_mask;
  const cv::Mat H = cv::findHomography(
      src, dst, cv::RANSAC, settings_.required_real("SIFT_RANSAC_THRESHOLD"), inlier_mask);
  if (H.empty()) return std::nullopt;
  const int inliers = inlier_mask.empty() ? 0 : cv::countNonZero(inlier_mask);

  const double w = q.mini_gray.cols, h = q.mini_gray.rows;
  if (!plausible_pose(H, w, h, w / static_cast<double>(q.capture_width))) return std::nullopt;

  std::vector<cv::Point2d> centre = {{w / 2.0, h / 2.0}}, projected;
  cv::perspectiveTransform(centre, projected, H);
  const double cx = projected[0].x, cy = projected[0].y;
  std::optional<double> px, py;
  if (lx && ly) {
    px = *lx;
    py = *ly;
  }
  if (!_accept_sift_candidate(cx, cy, px, py, lf, static_cast<int>(good.size()), inliers,
                              force_fullmap))
    return std::nullopt;

  Fix fix{round_half_even_int(cx), round_half_even_int(cy)};
  // If no angle can be found the earlier heading stays, and the fix is still returned.
  if (auto heading = _estimate_align_angle_deg(H, w, h)) last_align_angle_deg = heading;
  return fix;
}

}  // namespace mmt
