#pragma once

// Free helpers of the template-matching fallback (the fallback itself is a
// Tracker operation: it reads and writes the heading).

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "config.h"

namespace mmt {

// Largest response outside the (2r+1)-square around `loc` (r = max(1,
// trunc(radius))), or -1 when the square covers everything; 0 for an empty map.
double _peak_second_best(const cv::Mat& response, cv::Point loc, double radius);

// Rotation angles to try, in degrees of the template's counter-clockwise
// rotation, without repeats (tenths of a degree). `centre` is the expected
// rotation, or nullopt for the whole circle.
std::vector<double> template_angle_candidates(const Settings& settings,
                                              std::optional<double> centre, bool global_mode);

// Angles of the full-resolution refine pass around the coarse pass's angle.
std::vector<double> refine_angle_candidates(const Settings& settings, double coarse_angle);

}  // namespace mmt
