// Start-up costs on the 4096 x 3072 sample: map loading, anchor extraction,
// cache write, the warm start from the cache file, and the whole-map index
// built or read back.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "bench_data.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_data.h"
#include "core/map/map_mask.h"
#include "core/tracking/forest_cache.h"

namespace mmt::bench {
namespace {
namespace fs = std::filesystem;

const MapPair& maps() {
  static const MapPair m = [] {
    std::ostringstream quiet;
    return load_map_pair(bench_settings(), quiet);
  }();
  return m;
}

// Anchors extracted once, as at start-up, and shared by the later benchmarks.
const AnchorSet& extracted() {
  static const AnchorSet a = extract_anchors(bench_settings(), maps());
  return a;
}

void BM_LoadMapPair(benchmark::State& state) {
  const Settings s = bench_settings();
  for (auto _ : state) {
    std::ostringstream quiet;
    benchmark::DoNotOptimize(load_map_pair(s, quiet));
  }
}
BENCHMARK(BM_LoadMapPair)->Unit(benchmark::kMillisecond)->Iterations(2);

// The first start's extraction with 0 or more coarser levels of detail
// (real time: the tiles of a big map run on every core).
void BM_ExtractAnchors(benchmark::State& state) {
  Settings s = bench_settings();
  s.set("SIFT_MAP_DETAIL_LEVELS", static_cast<std::int64_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) n = extract_anchors(s, maps()).kp_big.size();
  state.counters["anchors"] = static_cast<double>(n);
  state.counters["descriptor_MB"] = static_cast<double>(n) * 128 * 4 / 1e6;
}
BENCHMARK(BM_ExtractAnchors)
    ->ArgName("levels")
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_SaveCache(benchmark::State& state) {
  const Settings s = bench_settings();
  const AnchorSet& a = extracted();
  for (auto _ : state) {
    std::ostringstream quiet;
    save_sift_anchors(s, a.kp_big, a.des_big, maps().map_height, maps().map_width, quiet);
  }
  state.counters["anchors"] = static_cast<double>(a.kp_big.size());
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(sift_anchors_cache_path(s))) / 1e6;
}
BENCHMARK(BM_SaveCache)->Unit(benchmark::kMillisecond)->Iterations(3);

// Cache load, validation and the anchor position table.
void BM_WarmStart(benchmark::State& state) {
  const Settings s = bench_settings();
  {
    const AnchorSet& a = extracted();
    std::ostringstream quiet;
    save_sift_anchors(s, a.kp_big, a.des_big, maps().map_height, maps().map_width, quiet);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    std::ostringstream quiet;
    auto loaded = try_load_sift_anchors(s, maps().map_height, maps().map_width, quiet);
    if (!loaded) {
      state.SkipWithError("cache rejected");
      break;
    }
    cv::Mat xy = anchor_positions(loaded->keypoints);
    n = loaded->keypoints.size();
    benchmark::DoNotOptimize(xy.data);
  }
  state.counters["anchors"] = static_cast<double>(n);
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole-map KD-forest as a start gets it: built ("cached" 0), or read
// back from the file beside the anchor cache ("cached" 1). CPU time of the
// process: the build runs on a thread of its own.
void BM_FullMapForest(benchmark::State& state) {
  const AnchorSet& a = extracted();
  const fs::path file = fs::path(MMT_BENCH_FOREST_DIR) / "bench.kdforest";
  if (state.range(0) != 0) cached_kd_forest(a.des_big, kFullMapForestTrees, file);
  for (auto _ : state) {
    const CachedForest c =
        cached_kd_forest(a.des_big, kFullMapForestTrees, state.range(0) != 0 ? file : fs::path());
    benchmark::DoNotOptimize(c.forest.get());
  }
  state.counters["anchors"] = static_cast<double>(a.des_big.rows);
  if (state.range(0) != 0)
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK(BM_FullMapForest)
    ->ArgName("cached")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace mmt::bench

BENCHMARK_MAIN();
