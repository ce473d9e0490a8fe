#pragma once

// The benchmark data set: the sample maps at 4096 x 3072, made once into
// $MMT_BENCH_DATA (default: bench-data beside the benchmark binaries).

#include <filesystem>

#include "core/settings/config.h"

namespace mmt::bench {

std::filesystem::path data_dir();
// Settings pointing at the sample maps, with the anchor cache in data_dir().
Settings bench_settings();

}  // namespace mmt::bench
