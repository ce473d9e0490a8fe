#include "core/tracking/pose_voting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace mmt {
namespace {

constexpr int kAngleBinsMax = 360;

// The pose one pair predicts, in bin units (fractional).
struct Prediction {
  double bx, by, bs, bo;
};

std::uint64_t bin_key(long x, long y, long s, long o) {
  // 24 bits per coordinate, 8 for scale, 8 for heading: room for any map.
  return (static_cast<std::uint64_t>(x & 0xFFFFFF) << 40) |
         (static_cast<std::uint64_t>(y & 0xFFFFFF) << 16) |
         (static_cast<std::uint64_t>(s & 0xFF) << 8) | static_cast<std::uint64_t>(o & 0xFF);
}

bool predict(const cv::KeyPoint& q, const cv::KeyPoint& a, cv::Point2d centre, const VoteBins& bins,
             Prediction& p) {
  if (!(q.size > 0.f) || !(a.size > 0.f)) return false;
  const double s = static_cast<double>(a.size) / q.size;
  if (s < bins.min_scale || s > bins.max_scale) return false;
  // Keypoint angles are measured in image coordinates (y down), so the map
  // turns the query by the difference of the two.
  double turn = static_cast<double>(a.angle) - q.angle;
  turn -= 360.0 * std::floor(turn / 360.0);
  const double t = turn * CV_PI / 180.0, c = std::cos(t), sn = std::sin(t);
  const double dx = centre.x - q.pt.x, dy = centre.y - q.pt.y;
  const double x = a.pt.x + s * (c * dx - sn * dy), y = a.pt.y + s * (sn * dx + c * dy);
  p = {x / bins.centre_px, y / bins.centre_px, std::log2(s) / bins.log2_scale,
       turn / bins.heading_deg};
  return true;
}

}  // namespace

int distinct_queries(const std::vector<PosePair>& pairs) {
  std::unordered_set<int> seen;
  for (const auto& p : pairs) seen.insert(p.query);
  return static_cast<int>(seen.size());
}

std::vector<std::vector<PosePair>> vote_for_poses(
    const std::vector<cv::KeyPoint>& query_kp, const std::vector<cv::KeyPoint>& anchor_kp,
    const std::vector<std::vector<Neighbour>>& candidates, cv::Point2d query_centre,
    const VoteBins& bins, int min_votes, int max_sets) {
  const int angle_bins =
      std::clamp(static_cast<int>(std::lround(360.0 / bins.heading_deg)), 1, kAngleBinsMax);
  // Each pair votes for the two nearest bins in every dimension (as in
  // Lowe's Hough step), so a pose near a bin edge is not split in two.
  std::unordered_map<std::uint64_t, std::vector<PosePair>> votes;
  const int nq =
      std::min<int>(static_cast<int>(query_kp.size()), static_cast<int>(candidates.size()));
  for (int j = 0; j < nq; ++j) {
    for (const Neighbour& n : candidates[j]) {
      if (n.index < 0 || n.index >= static_cast<int>(anchor_kp.size())) continue;
      Prediction p;
      if (!predict(query_kp[j], anchor_kp[n.index], query_centre, bins, p)) continue;
      const long x0 = std::lround(p.bx) - 1, y0 = std::lround(p.by) - 1;
      const long s0 = std::lround(p.bs) - 1, o0 = std::lround(p.bo) - 1;
      for (int k = 0; k < 16; ++k) {
        const long o = ((o0 + ((k >> 3) & 1)) % angle_bins + angle_bins) % angle_bins;
        votes[bin_key(x0 + (k & 1), y0 + ((k >> 1) & 1), s0 + ((k >> 2) & 1), o)].push_back(
            {j, n.index});
      }
    }
  }
  struct Scored {
    int count;
    std::uint64_t key;
    const std::vector<PosePair>* pairs;
  };
  std::vector<Scored> scored;
  for (const auto& [key, pairs] : votes) {
    if (static_cast<int>(pairs.size()) < min_votes) continue;
    const int count = distinct_queries(pairs);
    if (count >= min_votes) scored.push_back({count, key, &pairs});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.pairs->size() != b.pairs->size())
      return a.pairs->size() < b.pairs->size();  // the tighter of equal bins first
    return a.key < b.key;
  });
  // One pose fills up to 16 neighbouring bins: keep the best bin of each
  // place, so that a look-alike elsewhere is among the sets returned.
  auto place = [](std::uint64_t key) {
    return cv::Point(static_cast<int>((key >> 40) & 0xFFFFFF),
                     static_cast<int>((key >> 16) & 0xFFFFFF));
  };
  auto near = [](cv::Point a, cv::Point b) {
    constexpr int wrap = 0x1000000;  // coordinates are kept modulo 2^24
    const int dx = std::abs(a.x - b.x), dy = std::abs(a.y - b.y);
    return std::min(dx, wrap - dx) <= 1 && std::min(dy, wrap - dy) <= 1;
  };
  std::vector<std::vector<PosePair>> out;
  std::vector<cv::Point> places;
  for (const Scored& s : scored) {
    if (static_cast<int>(out.size()) >= max_sets) break;
    const cv::Point p = place(s.key);
    if (std::any_of(places.begin(), places.end(), [&](cv::Point q) { return near(p, q); }))
      continue;
    places.push_back(p);
    out.push_back(*s.pairs);
  }
  return out;
}

}  // namespace mmt
