#pragma once

// The template-matching fallback's plain decisions: angles, windows, peaks,
// resizing and rotating (the fallback itself is a Tracker operation: it
// reads and writes the heading).

#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/tracking/tracking_options.h"

namespace mmt {

// Result of matching a template over several rotation angles.
struct MatchRecord {
  double score = -1.0;  // best correlation peak
  double second = 0.0;  // runner-up, never below 0
  double angle = 0.0;   // the candidate angle whose peak gave `score`
  cv::Point loc;        // top-left of the best placement in the searched image
};

// Largest response outside the (2r+1)-square around `loc` (r = max(1,
// trunc(radius))), or -1 when the square covers everything; 0 for an empty map.
double _peak_second_best(const cv::Mat& response, cv::Point loc, double radius);

// Rotation angles to try, in degrees of the template's counter-clockwise
// rotation, without repeats (tenths of a degree). `centre` is the expected
// rotation, or nullopt for the whole circle.
std::vector<double> template_angle_candidates(const TemplateOptions& options,
                                              std::optional<double> centre, bool global_mode);

// Angles of the full-resolution refine pass around the coarse pass's angle.
std::vector<double> refine_angle_candidates(const TemplateOptions& options, double coarse_angle);

// The image scaled by `scale` (each side rounded half to even, at least 8
// pixels); the same image when the scale is 1. Masks use nearest neighbours.
cv::Mat _resize_with_scale(const cv::Mat& img, double scale, bool is_mask);

// The template and its mask turned counter-clockwise by `angle` degrees about
// ((w - 1) / 2, (h - 1) / 2), same size, uncovered corners black.
std::pair<cv::Mat, cv::Mat> _rotate_query(const cv::Mat& img, const cv::Mat& mask, double angle);

// Local mode's search window around the lock (map pixels, clipped to the map
// of size `map`): the template plus SIFT_TEMPLATE_RADIUS, growing per lost frame.
cv::Rect template_search_window(const TemplateOptions& options, cv::Size map, int lx, int ly,
                                int lf, int w, int h);
// The refine pass's window around a coarse hit (clipped to the map).
cv::Rect template_refine_window(const TemplateOptions& options, cv::Size map, double cx, double cy,
                                int w, int h);

}  // namespace mmt
