/*
 * Turns matched feature points into a pose and decides whether it can be believed. Neighbour lists
 * are first cut to two candidates at different places, the ratio test keeps the unambiguous pairs,
 * and RANSAC fits a 3 x 3 matrix to point pairs. Further checks judge that matrix by its shape at
 * the query centre, and the projected centre by the region mask, the inliers and the distance from
 * earlier positions. The functions share no state, so results pass between them only through
 * arguments and return values.
 */
#include "core/tracking/pose.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "core/numeric.h"

namespace mmt {

std::optional<FittedPose> fit_pose(const std::vector<cv::Point2f>& query_pts,
                                   const std::vector<cv::Point2f>& map_pts, double ransac_threshold,
                                   PoseModel model) {
  // Each pair gives two equations: a homography has eight unknowns, an affine six, a turn with
  // scale and shift four.
  const std::size_t need = model == PoseModel::Homography ? 4 : model == PoseModel::Affine ? 3 : 2;
  if (query_pts.size() < need || query_pts.size() != map_pts.size()) return std::nullopt;
  cv::Mat mask, M;
  if (model == PoseModel::Homography) {
    M = cv::findHomography(query_pts, map_pts, cv::RANSAC, ransac_threshold, mask);
  } else {
    M = model == PoseModel::Affine
            ? cv::estimateAffine2D(query_pts, map_pts, mask, cv::RANSAC, ransac_threshold)
            : cv::estimateAffinePartial2D(query_pts, map_pts, mask, cv::RANSAC, ransac_threshold);
    // The affine fits return 2 x 3. Padding with the row 0 0 1 lets plausible_pose read the third
    // row for every model; convertTo writes into H itself because size and type already match.
    if (!M.empty()) {
      cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
      M.convertTo(H.rowRange(0, 2), CV_64F);
      M = H;
    }
  }
  if (M.empty() || mask.empty()) return std::nullopt;
  FittedPose pose;
  pose.H = M;
  pose.inlier.assign(mask.ptr<uchar>(), mask.ptr<uchar>() + mask.total());
  pose.inliers = cv::countNonZero(mask);
  return pose;
}

// Entry j of the result belongs to list j, even when that list is empty, so ratio_test_matches can
// use the position as the query index. Each list must be sorted nearest first, as the scan stops
// at the first anchor far enough away.
std::vector<TwoNearest> nearest_at_two_places(const std::vector<std::vector<Neighbour>>& lists,
                                              const std::vector<cv::KeyPoint>& anchors) {
  std::vector<TwoNearest> out(lists.size());
  for (std::size_t j = 0; j < lists.size(); ++j) {
    const auto& l = lists[j];
    if (l.empty() || l[0].index < 0) continue;
    out[j].first = l[0].index;
    out[j].d1 = l[0].distance;
    const cv::KeyPoint& a = anchors[l[0].index];
    // An anchor of size 40 absorbs neighbours within 10 px; one of size 6 would give 1.5, so the
    // floor of 2 applies.
    const double same = std::max(2.0, 0.25 * a.size);
    for (std::size_t n = 1; n < l.size(); ++n) {
      if (l[n].index < 0) continue;
      if (cv::norm(anchors[l[n].index].pt - a.pt) <= same) continue;
      out[j].second = l[n].index;
      out[j].d2 = l[n].distance;
      break;
    }
  }
  return out;
}

std::vector<std::pair<int, int>> ratio_test_matches(const std::vector<TwoNearest>& lists,
                                                    double ratio) {
  std::vector<std::pair<int, int>> good;
  for (int j = 0; j < static_cast<int>(lists.size()); ++j) {
    const TwoNearest& l = lists[j];
    if (l.first < 0 || l.second < 0) continue;
    // With ratio 0.75 and d2 = 200, d1 must be below 150. Two equal distances of zero fail too.
    if (l.d1 < ratio * l.d2) good.emplace_back(j, l.first);
  }
  return good;
}

std::int64_t required_good_matches(const MatchOptions& o, bool force_fullmap) {
  auto need = o.min_match_count;
  if (force_fullmap) need += o.reloc_extra_min_match;
  return need;
}

bool plausible_pose(const PoseOptions& o, const cv::Mat& M, double query_w, double query_h,
                    double query_per_capture) {
  // The pose's linear part at the query centre: a minimap is a turned,
  // scaled copy of the map, so this must be a proper (not mirrored), roughly
  // isotropic scaling. Judging it at the centre, not at the far corners,
  // keeps the correct poses whose perspective terms few matches leave loose.
  const double x = query_w / 2.0, y = query_h / 2.0;
  const double u = M.at<double>(0, 0) * x + M.at<double>(0, 1) * y + M.at<double>(0, 2);
  const double v = M.at<double>(1, 0) * x + M.at<double>(1, 1) * y + M.at<double>(1, 2);
  const double w = M.at<double>(2, 0) * x + M.at<double>(2, 1) * y + M.at<double>(2, 2);
  // Written as a negation so that NaN is rejected along with a centre projected to infinity.
  if (!(std::fabs(w) > 1e-12)) return false;
  const double w2 = w * w;
  // Quotient rule on u / w and v / w. For an affine pose w is 1 and the third row adds nothing, so
  // a to d are simply the matrix entries.
  const double a = (M.at<double>(0, 0) * w - u * M.at<double>(2, 0)) / w2;
  const double b = (M.at<double>(0, 1) * w - u * M.at<double>(2, 1)) / w2;
  const double c = (M.at<double>(1, 0) * w - v * M.at<double>(2, 0)) / w2;
  const double d = (M.at<double>(1, 1) * w - v * M.at<double>(2, 1)) / w2;
  const double det = a * d - b * c;
  if (!std::isfinite(det) || det <= 0.0) return false;  // mirrored or collapsed
  // Singular values from f2 = s1² + s2² and det = s1 s2. For a = 3, d = 2, b = c = 0: f2 = 13, det
  // = 6, root = 5, so s1 = 3, s2 = 2 and the anisotropy is 1.5. The clamps absorb rounding below
  // zero when s1 and s2 are nearly equal.
  const double f2 = a * a + b * b + c * c + d * d;
  const double root = std::sqrt(std::max(0.0, f2 * f2 - 4.0 * det * det));
  const double s1 = std::sqrt((f2 + root) / 2.0), s2 = std::sqrt(std::max(0.0, (f2 - root) / 2.0));
  if (!(s2 > 0.0)) return false;
  const double scale = std::sqrt(det) * query_per_capture;  // map pixels per captured pixel
  if (scale < o.min_scale || scale > o.max_scale) return false;
  return s1 / s2 <= o.max_anisotropy;
}

std::optional<double> _estimate_align_angle_deg(const cv::Mat& M, double query_w, double query_h) {
  std::vector<cv::Point2d> src = {{query_w * 0.5, query_h * 0.5}, {query_w * 0.5, 0.0}}, dst;
  try {
    cv::perspectiveTransform(src, dst, M);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  const double vx = dst[1].x - dst[0].x, vy = dst[1].y - dst[0].y;
  if (!(std::hypot(vx, vy) >= 1e-4)) return std::nullopt;
  // Map up is negative y, hence -vy: a vector (0, -1) gives 0 degrees and (1, 0) gives 90.
  return _normalize_angle_deg(std::atan2(vx, -vy) * 180.0 / CV_PI);
}

bool _is_valid_center(const cv::Mat& region_mask, double x, double y) {
  if (!(x >= 0 && x < region_mask.cols && y >= 0 && y < region_mask.rows)) return false;
  // Rounding can step off the edge: at 100 columns, x = 99.7 rounds to 100 and is clamped to 99.
  const int xi = std::clamp(round_half_even_int(x), 0, region_mask.cols - 1);
  const int yi = std::clamp(round_half_even_int(y), 0, region_mask.rows - 1);
  return region_mask.at<std::uint8_t>(yi, xi) > 0;
}

double _local_motion_limit(const AcceptOptions& o, double lf, bool for_template) {
  double base = o.max_jump;
  const double grow = o.jump_per_lost_frame;
  if (for_template) base *= o.template_jump_scale;
  // Only whole lost frames count: base 10, growth 3 and lf 2.9 give 16.
  return std::max(0.0, base + std::max(0.0, std::trunc(lf)) * grow);
}

bool _accept_sift_candidate(const AcceptOptions& o, const cv::Mat& region_mask, double cand_x,
                            double cand_y, std::optional<double> prev_x,
                            std::optional<double> prev_y, int prev_lost, int good_count,
                            int inlier_count, bool force_fullmap) {
  if (!_is_valid_center(region_mask, cand_x, cand_y)) return false;
  if (inlier_count < o.min_inliers) return false;
  // Without good matches the share is undefined and skipped; the minimum inlier count above still
  // holds.
  if (good_count > 0 && static_cast<double>(inlier_count) / good_count < o.min_inlier_ratio)
    return false;
  if (!force_fullmap && prev_x && prev_y) {
    const double d = std::hypot(cand_x - *prev_x, cand_y - *prev_y);
    if (d > _local_motion_limit(o, prev_lost, false)) return false;
  }
  return true;
}

bool local_jump_too_far(const AcceptOptions& options, double distance, double limit, int inliers,
                        std::int64_t strong_inliers) {
  // With a share of 0.5, a limit of 40 and strong_inliers 10, a 25 px jump is too far at 19
  // inliers but passes at 20.
  return inliers < 2 * strong_inliers && distance > options.weak_jump_share * limit;
}

cv::Point2d turned_clockwise(cv::Point2d v, double deg) {
  const double t = deg * CV_PI / 180.0;
  return {v.x * std::cos(t) - v.y * std::sin(t), v.x * std::sin(t) + v.y * std::cos(t)};
}

double distance_from_expected(cv::Point2d at, cv::Point2d lock, cv::Point2d drift, double frames,
                              double turn_deg) {
  // Turning at the lock ends the way at one end of a segment, never turning
  // at the other; turning on the way ends it in between.
  const cv::Point2d from = lock + turned_clockwise(drift, turn_deg) * frames;
  const cv::Point2d to = lock + drift * frames;
  const cv::Point2d way = to - from;
  const double length2 = way.dot(way);
  // Without drift, frames or turn the segment shrinks to a point, and u = 0 avoids dividing by
  // zero.
  const double u = length2 > 0 ? std::clamp((at - from).dot(way) / length2, 0.0, 1.0) : 0.0;
  return cv::norm(at - (from + way * u));
}

double distance_beyond_walk(cv::Point2d at, cv::Point2d lock, double pace, double frames) {
  return std::max(0.0, cv::norm(at - lock) - pace * frames);
}

}  // namespace mmt
