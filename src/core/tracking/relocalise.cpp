// Relocalisation by pose voting: the minimap found among look-alikes by the
// pose that most query keypoints agree on, verified by RANSAC.

#include <algorithm>
#include <cmath>

#include "core/tracking/anchor_matching.h"
#include "core/tracking/fix_confidence.h"
#include "core/tracking/pose.h"
#include "core/tracking/pose_voting.h"
#include "core/tracking/tracker_core.h"
#include "core/tracking/tracker_internal.h"

namespace mmt {
namespace {

// Pose sets verified per frame: neighbouring bins often hold the same pose,
// so a few more than the poses worth telling apart.
constexpr int kMaxPoseSets = 8;

VoteBins vote_bins(const TrackingOptions& o, double query_per_capture) {
  VoteBins bins;
  bins.centre_px = o.reloc.bin_px;
  // The plausible scales of the pose, in map pixels per query pixel.
  bins.min_scale = o.pose.min_scale / query_per_capture;
  bins.max_scale = o.pose.max_scale / query_per_capture;
  return bins;
}

// Inliers counted once per query keypoint (one keypoint may pair with two
// neighbouring anchors that fit the pose alike).
int distinct_inliers(const std::vector<PosePair>& set, const std::vector<char>& inlier) {
  std::vector<PosePair> kept;
  for (std::size_t i = 0; i < set.size(); ++i)
    if (inlier[i]) kept.push_back(set[i]);
  return distinct_queries(kept);
}

}  // namespace

bool TrackerCore::votes_on(const TrainSet& train) const {
  return train.is_all() ? options_.reloc.voting : options_.reloc.local_voting;
}

std::optional<TrackerCore::Candidate> TrackerCore::voted_candidate(
    const FrameQuery& q, const std::vector<std::vector<Neighbour>>& lists, const Lock& lock,
    bool force_fullmap) {
  const double w = q.mini_gray.cols, h = q.mini_gray.rows;
  const VoteBins bins = vote_bins(options_, w / static_cast<double>(q.capture_width));
  const auto sets = vote_for_poses(q.kp, anchors().kp_big, lists, {w / 2.0, h / 2.0}, bins,
                                   static_cast<int>(options_.reloc.min_votes), kMaxPoseSets);
  const double ransac = options_.pose.ransac_threshold;
  const double rival_share = doubt_.rival_share(results_);
  std::vector<Candidate> found;  // verified poses, one per place
  for (const auto& set : sets) {
    std::vector<cv::Point2f> src, dst;
    for (const auto& p : set) {
      src.push_back(q.kp[p.query].pt);
      dst.push_back(anchors().kp_big[p.anchor].pt);
    }
    const auto pose = fit_pose(src, dst, ransac, options_.pose.model);
    if (!pose) continue;
    auto c =
        candidate_from_pose(q, pose->H, distinct_queries(set), distinct_inliers(set, pose->inlier));
    if (!c || !accepted(*c, lock, force_fullmap)) continue;
    c->voted = true;
    // Neighbouring bins often hold the same pose: keep its best fit.
    auto same = std::find_if(found.begin(), found.end(), [&](const Candidate& f) {
      return c->map == f.map && std::hypot(c->x - f.x, c->y - f.y) <= 2.0 * bins.centre_px;
    });
    if (same == found.end()) {
      found.push_back(*c);
    } else if (c->inliers > same->inliers) {
      *same = *c;
    }
  }
  if (found.empty()) return std::nullopt;
  auto best = std::max_element(found.begin(), found.end(),
                               [](const auto& a, const auto& b) { return a.inliers < b.inliers; });
  // A rival place with nearly as much support: the evidence does not pin
  // the minimap down.
  int rival = 0;
  for (auto it = found.begin(); it != found.end(); ++it) {
    if (it == best) continue;
    rival = std::max(rival, it->inliers);
    if (it->inliers >= rival_share * best->inliers) best->ambiguous = true;
  }
  if (best->ambiguous) doubt_.ambiguous(results_);
  best->confidence =
      anchor_confidence(best->inliers, best->matches, rival, options_.reloc.strong_inliers);
  return *best;
}

}  // namespace mmt
