#pragma once

// Reading the logic map and building its region mask; the template feature
// image.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "core/settings/config.h"

namespace mmt {

// (logic map in BGR, region mask with 255 on valid map area). Throws StartupError.
std::pair<cv::Mat, cv::Mat> load_logic_bgr_and_region_mask(const Settings& settings);

// 0.35 x grey + 0.65 x stretched gradient magnitude: outlines weigh more
// than flat colour when template matching.
cv::Mat _build_template_feature_image(const cv::Mat& gray);

// How far soft_image blurs, in pixels.
inline constexpr double kSoftImageSigma = 2.5;

// The grey's coarse shapes, blurred past grain and fine detail: what a
// minimap still shares with its map on smooth ground where the capture shows
// grain the map lacks (or the map detail the minimap lacks), and outlines
// say nothing.
cv::Mat soft_image(const cv::Mat& gray);
// soft_image of `gray` at half its size, as the maps keep it: halved first
// and blurred half as far, which keeps all of the shapes at a quarter of the
// memory and of the blur's cost.
cv::Mat soft_image_at_half(const cv::Mat& gray);

// The external mask path when it is set, not blank and names a file.
std::optional<std::filesystem::path> external_mask_path(const Settings& settings);

// The most pixels a map file may have (SIFT_MAP_MAX_MEGAPIXELS): a huge image
// would take gigabytes and many minutes before anything could be said.
std::uint64_t map_pixel_limit(const Settings& settings);

}  // namespace mmt
