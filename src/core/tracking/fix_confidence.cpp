/*
 * Each score is a product of factors held within 0-1, so one weak factor pulls the whole score
 * down.
 */
#include "core/tracking/fix_confidence.h"

#include <algorithm>

namespace mmt {
namespace {
double unit(double v) { return std::clamp(v, 0.0, 1.0); }
}  // namespace

double anchor_confidence(int inliers, int matches, int rival_inliers, std::int64_t strong_inliers) {
  if (inliers <= 0) return 0.0;
  const double support =
      unit(inliers / static_cast<double>(std::max<std::int64_t>(1, strong_inliers)));
  const double share = matches > 0 ? unit(inliers / static_cast<double>(matches)) : 0.0;
  const double lead = 1.0 - unit(rival_inliers / static_cast<double>(inliers));
  // 20 inliers of 40 matches, 5 rival, 40 strong: 0.5 * 0.75 * 0.75 = 0.28.
  return support * (0.5 + 0.5 * share) * lead;
}

double correlation_confidence(double peak, double runner_up) {
  // The negated test also sends NaN to 0.
  if (!(peak > 0.0)) return 0.0;
  return unit(peak) * (1.0 - unit(std::max(0.0, runner_up) / peak));
}

double held_confidence(double fix_confidence, int lost_frames, int max_lost_frames) {
  if (lost_frames <= 0) return unit(fix_confidence);
  if (lost_frames > max_lost_frames) return 0.0;
  // The + 1 keeps the last held frame above 0: frame 4 of 4 keeps a fifth.
  return unit(fix_confidence) * (1.0 - lost_frames / static_cast<double>(max_lost_frames + 1));
}

}  // namespace mmt
