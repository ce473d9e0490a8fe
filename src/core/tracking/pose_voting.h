#pragma once

// Pose clustering: every query keypoint votes, with each of its candidate
// anchors, for where the minimap's centre lies on the map and at what scale
// and heading (from the pair's positions, sizes and orientations). On terrain
// full of look-alikes the ratio test drops the true matches among near-equal
// candidates; the true pose still gathers the votes of many keypoints, while
// chance agreements stay small.

#include <vector>

#include <opencv2/core.hpp>

#include "core/tracking/descriptor_search.h"

namespace mmt {

struct VoteBins {
  double centre_px = 32.0;  // map pixels
  double log2_scale = 0.5;  // octaves
  double heading_deg = 30.0;
  double min_scale = 0.0, max_scale = 1e9;  // map pixels per query pixel
};

struct PosePair {
  int query, anchor;
};

// Sets of pairs that agree on one pose, the most distinct query keypoints
// first; only sets of at least `min_votes` keypoints, at most `max_sets`.
// `candidates[j]` are query j's candidate anchors.
std::vector<std::vector<PosePair>> vote_for_poses(
    const std::vector<cv::KeyPoint>& query_kp, const std::vector<cv::KeyPoint>& anchor_kp,
    const std::vector<std::vector<Neighbour>>& candidates, cv::Point2d query_centre,
    const VoteBins& bins, int min_votes, int max_sets);

// Distinct query keypoints among `pairs`.
int distinct_queries(const std::vector<PosePair>& pairs);

}  // namespace mmt
