#pragma once

// The benchmark data set: the sample maps at 4096 x 3072, made once into
// $MMT_BENCH_DATA (default: bench-data beside the benchmark binaries), and
// the same picture at another size (2048 x 1536: a dense map, one anchor per
// about 70 map px^2) in a folder of its own beside it.

#include <filesystem>

#include <opencv2/core.hpp>

#include "core/settings/config.h"

namespace mmt::bench {

inline const cv::Size kBenchMapSize(4096, 3072);

std::filesystem::path data_dir(cv::Size map_size = kBenchMapSize);
// Settings pointing at the sample maps, with the anchor cache in data_dir().
Settings bench_settings(cv::Size map_size = kBenchMapSize);

}  // namespace mmt::bench
