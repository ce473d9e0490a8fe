#pragma once

// How sure a result is, 0-1, from what the acceptance rules already
// measure. Not a probability: a scale on which a strong fix is near 1, a
// fix that only barely passed is low, and a held position fades.

#include <cstdint>

namespace mmt {

// A pose fitted to anchor matches: the inliers against the count that
// counts as strong evidence by itself (SIFT_RELOC_STRONG_INLIERS), times the
// inlier share (half weight), times what the best place leaves to its
// runner-up when voting found another place (`rival_inliers`, 0 if none).
double anchor_confidence(int inliers, int matches, int rival_inliers, std::int64_t strong_inliers);

// A placement by correlation (the probe, the template fallback): the peak,
// less the share of it that the runner-up peak reaches.
double correlation_confidence(double peak, double runner_up);

// A held position: the fix's confidence fading linearly over the frames it
// may be held (MAX_LOST_FRAMES), 0 once it is no longer held.
double held_confidence(double fix_confidence, int lost_frames, int max_lost_frames);

}  // namespace mmt
