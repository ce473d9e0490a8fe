#pragma once

// The optional timing profile of frame steps: a run header when the tracker
// starts and every so many frame steps one line of stage times, appended to
// the profile log and, if asked, printed.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings/config.h"
#include "core/tracking/tracking_options.h"

namespace mmt {

// Stage times of one frame step in milliseconds (a stage not run stays 0).
struct StageTimes {
  double total = 0.0;
  double grab = 0.0;    // screen capture
  double prep = 0.0;    // grey, mask, blackout test, CLAHE, feature image, downscale
  double sift_q = 0.0;  // SIFT of the minimap
  double train = 0.0;   // choosing the anchors to search
  double knn = 0.0;     // two nearest anchors of every minimap feature
  double ratio = 0.0;   // ratio test
  double pose = 0.0;    // homography and acceptance
  double tmpl = 0.0;    // template fallback
};

// "[SIFT profile] total=…ms grab=… … | nq=… nt=…"
std::string format_profile_line(const ProfileOptions& options, const StageTimes& times, int nq,
                                int nt);

// Writes the line of profiled frame step number `profile_i` (from 1) when it
// is due. File failures are printed to `out` and otherwise ignored.
void write_profile_line_if_due(const ProfileOptions& options, std::int64_t profile_i,
                               const StageTimes& times, int nq, int nt, std::ostream& out);

// Appends the run header when profiling is on and a log path is set.
void write_profile_run_header(const Settings& settings, std::ostream& out);

// A path as a single-quoted literal with backslashes and quotes escaped.
std::string quoted_path_literal(const std::string& path);

// The p-quantile (0..1) of `values` with linear interpolation between
// neighbouring ranks (numpy's default); 0 for no values.
double percentile(std::vector<double> values, double p);

}  // namespace mmt
