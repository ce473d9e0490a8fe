#pragma once

// The decisions of anchor matching, as plain functions of their inputs: the
// matching gate (ratio test, how many good matches a frame needs), whether a
// homography is the pose of a minimap, and whether its projected centre is
// accepted as a fix.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "core/tracking/descriptor_search.h"
#include "core/tracking/tracking_options.h"

namespace mmt {

// A pose (3 x 3, query pixels to map pixels) fitted by RANSAC, and which of
// the pairs it explains.
struct FittedPose {
  cv::Mat H;
  std::vector<char> inlier;  // per pair
  int inliers = 0;
};
std::optional<FittedPose> fit_pose(const std::vector<cv::Point2f>& query_pts,
                                   const std::vector<cv::Point2f>& map_pts, double ransac_threshold,
                                   PoseModel model);

// The nearest anchor of each query and the nearest one at another place
// (farther than a quarter of the first's size, and than 2 map px): the same
// feature of the map taken at two levels of detail is one candidate, not two
// rivals that fail the ratio test.
std::vector<TwoNearest> nearest_at_two_places(const std::vector<std::vector<Neighbour>>& lists,
                                              const std::vector<cv::KeyPoint>& anchors);

// (query index, anchor index) of every query whose nearest anchor is closer
// than `ratio` times its second nearest. Queries without two neighbours drop out.
std::vector<std::pair<int, int>> ratio_test_matches(const std::vector<TwoNearest>& lists,
                                                    double ratio);

// Good matches a frame needs: SIFT_MIN_MATCH_COUNT, plus SIFT_RELOC_EXTRA_MIN_MATCH
// on full-map frames (many more look-alikes compete there).
std::int64_t required_good_matches(const MatchOptions& options, bool force_fullmap);

// A pose that mirrors, folds or squashes the minimap, or scales the capture
// outside [SIFT_POSE_MIN_SCALE, SIFT_POSE_MAX_SCALE], is no pose of a
// minimap. `query_per_capture` is query pixels per captured pixel.
bool plausible_pose(const PoseOptions& options, const cv::Mat& M, double query_w, double query_h,
                    double query_per_capture);

// Heading of a pose, clockwise from map up in [-180, 180): the direction of
// the query's up vector from its centre (w / 2, h / 2), or nullopt when it
// degenerates.
std::optional<double> _estimate_align_angle_deg(const cv::Mat& M, double query_w, double query_h);

// On the map and on its region mask (the point rounded half to even).
bool _is_valid_center(const cv::Mat& region_mask, double x, double y);

// How far a fix may lie from the lock after `lf` lost frames (map pixels);
// the template fallback gets SIFT_TEMPLATE_JUMP_SCALE times more.
double _local_motion_limit(const AcceptOptions& options, double lf, bool for_template = false);

// A pose `distance` map pixels from a lock that still holds, past the share
// of the motion limit `limit` a pose may move unless it has at least twice
// `strong_inliers` inliers: more often a look-alike than a sprint.
bool local_jump_too_far(const AcceptOptions& options, double distance, double limit, int inliers,
                        std::int64_t strong_inliers);

// `v` turned by `deg` clockwise on the map (y points down).
cv::Point2d turned_clockwise(cv::Point2d v, double deg);

// How far `at` lies from where a player who moved `drift` map pixels a frame
// should be `frames` frames after leaving `lock`: straight on, or, had they
// turned by `turn_deg` (clockwise) at some moment on the way and walked on
// as before, anywhere between that and having turned at the lock.
double distance_from_expected(cv::Point2d at, cv::Point2d lock, cv::Point2d drift, double frames,
                              double turn_deg);

// How far `at` lies beyond the reach of a player who walked `frames` frames
// from `lock` at `pace` map pixels a frame, any way.
double distance_beyond_walk(cv::Point2d at, cv::Point2d lock, double pace, double frames);

// The acceptance of a homography's projected centre: on the map, enough
// inliers, a high enough inlier share and, unless relocating, close enough
// to the previous position.
bool _accept_sift_candidate(const AcceptOptions& options, const cv::Mat& region_mask, double cand_x,
                            double cand_y, std::optional<double> prev_x,
                            std::optional<double> prev_y, int prev_lost, int good_count,
                            int inlier_count, bool force_fullmap);

}  // namespace mmt
