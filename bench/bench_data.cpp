/*
 * Makes sure the sample map pair for a size exists on disk, then builds settings around it.
 * Environment variables are read on every call, and the settings file is applied last so that it
 * can override the values set here.
 */
#include "bench_data.h"

#include <cstdlib>

#include "core/os/file_time.h"
#include "core/settings/settings_file.h"
#include "sample/sample_maps.h"

namespace mmt::bench {
namespace fs = std::filesystem;

fs::path data_dir(cv::Size map_size) {
  const char* env = std::getenv("MMT_BENCH_DATA");
  fs::path dir = env ? fs::path(env) : fs::path(MMT_BENCH_BINARY_DIR) / "bench-data";
  // Appending with += extends the folder's name instead of descending into it: 2048 x 1536 gives
  // bench-data-2048x1536.
  if (map_size != kBenchMapSize)
    dir += "-" + std::to_string(map_size.width) + "x" + std::to_string(map_size.height);
  // Only existence is checked, so images already there are reused whatever their content.
  if (!is_existing_file(dir / "logic.png") || !is_existing_file(dir / "display.png"))
    sample::write_sample_maps(dir, map_size);
  return dir;
}

Settings bench_settings(cv::Size map_size) {
  const fs::path dir = data_dir(map_size);
  Settings s = shipped_settings(dir);
  s.set("LOGIC_MAP_PATH", (dir / "logic.png").string());
  s.set("DISPLAY_MAP_PATH", (dir / "display.png").string());
  // Another number of levels of detail, to compare: with a cache of its own.
  if (const char* levels = std::getenv("MMT_BENCH_DETAIL_LEVELS")) {
    s.set("SIFT_MAP_DETAIL_LEVELS", static_cast<std::int64_t>(std::atoi(levels)));
    s.set("SIFT_ANCHORS_AUTO_NAME", false);
    s.set("SIFT_ANCHORS_PATH",
          (dir / ("sift_anchors_levels" + std::string(levels) + ".npz")).string());
  }
  // Settings to compare, from a settings file.
  if (const char* file = std::getenv("MMT_BENCH_SETTINGS")) apply_settings_file(s, file);
  return s;
}

}  // namespace mmt::bench
