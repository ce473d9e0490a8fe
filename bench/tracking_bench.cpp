// Frame step costs on the 4096 x 3072 sample with the shipped settings:
// local tracking, full-map frames, the template fallback in both modes, the
// warm start to the first frame step, and memory over a long run.
//
// Minimap frames are rendered from the logic map along a walk at two map
// pixels per minimap pixel. Each benchmark runs its frames once and reports
// the median and 95th percentile in milliseconds as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_data.h"
#include "core/map/map_data.h"
#include "core/map/map_mask.h"
#include "core/map/map_set.h"
#include "core/tracking/descriptor_search.h"
#include "core/tracking/learned_look.h"
#include "core/tracking/minimap_finder.h"
#include "core/tracking/minimap_prep.h"
#include "core/tracking/soft_search.h"
#include "core/tracking/timing_profile.h"
#include "core/tracking/tracker.h"
#include "sample/game_screen.h"
#include "sample/minimap_render.h"
#include "sample/sample_maps.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt::bench {
namespace {

using Ms = std::chrono::duration<double, std::milli>;

struct World {
  Settings settings;
  MapPair maps;
  AnchorSet anchors;
  double map_per_pixel;  // of the rendered minimap
  World(cv::Size map_size, double scale)
      : settings(bench_settings(map_size)), map_per_pixel(scale) {
    std::ostringstream quiet;
    MapData d = load_map_data(settings, quiet);  // extracts once, then uses the cache
    maps = std::move(d.maps);
    anchors = std::move(d.anchors);
  }
};

World& world() {
  static World w(kBenchMapSize, 2.0);
  return w;
}

// The same picture at half the size, seen at one map pixel per minimap
// pixel: about 46,000 anchors, one per 68 map px^2.
World& dense_world() {
  static World w(cv::Size(2048, 1536), 1.0);
  return w;
}

struct Rig {
  std::shared_ptr<std::deque<cv::Mat>> frames = std::make_shared<std::deque<cv::Mat>>();
  std::ostringstream log;
  Tracker tracker;
  explicit Rig(World& w)
      : tracker(
            w.settings, w.maps, w.anchors, MinimapRegion{0, 0, 150, 150},
            [q = frames] { return std::make_unique<test::ScriptedCapture>(q); }, log) {}
};

// A walk whose heading follows the direction of travel, unless `turning` is
// false (north-up).
std::vector<sample::TruthFrame> walk_frames(int n, unsigned seed, World& w = world(),
                                            bool turning = true) {
  return sample::walk(w.maps._region_mask, n, 14.0 * w.map_per_pixel / 2.0,
                      520.0 * w.map_per_pixel / 2.0, turning, seed);
}

// A clean capture, or a degraded one as a stream or a video gives it:
// blurred, noisy and JPEG-compressed.
cv::Mat render(const sample::TruthFrame& t, unsigned seed, bool degraded = false,
               World& w = world()) {
  sample::MinimapStyle style;
  style.map_per_pixel = w.map_per_pixel;
  if (degraded) {
    style.blur_sigma = 1.2;
    style.noise_sigma = 6.0;
    style.jpeg_quality_min = 35;
    style.jpeg_quality_max = 55;
  }
  return sample::render_frame(w.maps.logic_map_bgr, t, style, seed);
}

// Wall and CPU time (all threads of the process) of one frame step.
struct StepTimer {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  double wall_ms() const { return Ms(std::chrono::steady_clock::now() - wall).count(); }
  double cpu_ms() const {
    return 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  }
};

// Frame steps of one benchmark: each frame stepped and its result stored as
// the hand-off does, timed unless `timed` is false (the first frame of a
// walk searches the whole map).
struct StepRecord {
  std::vector<double> ms, cpu_ms;
  int fixes = 0;
  void step(Rig& rig, cv::Mat frame, bool timed) {
    rig.frames->push_back(std::move(frame));
    const StepTimer timer;
    TrackResult r = rig.tracker._run_tracking_core();
    if (timed) {
      ms.push_back(timer.wall_ms());
      cpu_ms.push_back(timer.cpu_ms());
    }
    rig.tracker.store_result(r);
    fixes += r.x && !r.inertial;
  }
};

void report(benchmark::State& state, const std::vector<double>& ms, int fixes,
            const std::vector<double>& cpu_ms = {}) {
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  if (!cpu_ms.empty()) {
    state.counters["cpu_median_ms"] = percentile(cpu_ms, 0.5);
    state.counters["cpu_p95_ms"] = percentile(cpu_ms, 0.95);
    double total = 0;
    for (const double c : cpu_ms) total += c;
    state.counters["cpu_mean_ms"] = total / static_cast<double>(cpu_ms.size());
  }
  state.counters["frames"] = static_cast<double>(ms.size());
  state.counters["fixes"] = fixes;
}

// A walk tracked frame after frame, as in play; "exact" 0 swaps the exact
// local search for a KD-forest built on the window every frame, "degraded"
// 1 renders a degraded capture with a drifting map scale, "dense" 1 walks
// the dense map, "probe" 1 places frames without SIFT where it can. The full-map index is built
// first: its thread would otherwise add its CPU time to the first seconds' frames.
void BM_FrameStepWalk(benchmark::State& state) {
  World& w = state.range(3) != 0 ? dense_world() : world();
  const Settings saved = w.settings;
  w.settings.set("SIFT_LOCAL_EXACT", state.range(1) != 0);
  w.settings.set("SIFT_PROBE", state.range(4) != 0);
  const bool degraded = state.range(2) != 0;
  Rig rig(w);
  rig.tracker.wait_for_full_map_index();
  auto truth = walk_frames(static_cast<int>(state.range(0)), 3, w);
  if (degraded) sample::degrade_walk(truth, 0.15, 0, 3);
  StepRecord rec;
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i)
      rec.step(rig, render(truth[i], static_cast<unsigned>(i), degraded, w), i > 0);
  }
  w.settings = saved;
  report(state, rec.ms, rec.fixes, rec.cpu_ms);
}
BENCHMARK(BM_FrameStepWalk)
    ->ArgNames({"frames", "exact", "degraded", "dense", "probe"})
    ->Args({300, 1, 0, 0, 0})
    ->Args({300, 0, 0, 0, 0})
    ->Args({300, 1, 1, 0, 0})
    ->Args({300, 1, 0, 1, 0})
    ->Args({300, 1, 0, 0, 1})
    ->Args({300, 1, 1, 0, 1})
    ->Args({300, 1, 0, 1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Walks of every kind a player makes, as shipped, on the sample map and on
// the dense one: north-up, turning with the path, turning fast (the view
// swings 60 degrees either way every 60 frames on top of the path), zooming
// (out to 1.4 times the map scale over 10 frames, back 35 frames later, every
// 90 frames), 40 % of the minimap under a panel, standing still, and lost
// (ground no map shows). The mean CPU per frame (all threads) is what a
// player's machine pays; "no_sift" counts the frames answered without SIFT.
enum class WalkKind { north_up, turning, fast_turning, zooming, covered, standing, lost };

std::vector<sample::TruthFrame> walk_of_kind(WalkKind kind, int n, World& w) {
  auto truth = walk_frames(n, 5, w, kind != WalkKind::north_up);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    auto& t = truth[i];
    const double phase = static_cast<double>(i % 90);
    switch (kind) {
      case WalkKind::fast_turning:
        t.heading += 60.0 * std::sin(2 * CV_PI * static_cast<double>(i) / 60.0);
        break;
      case WalkKind::zooming:
        t.scale = phase < 10   ? 1.0 + 0.04 * phase
                  : phase < 45 ? 1.4
                  : phase < 55 ? 1.4 - 0.04 * (phase - 45)
                               : 1.0;
        break;
      case WalkKind::standing:
        t = truth[0];
        break;
      case WalkKind::lost:
        t.kind = sample::FrameKind::Flat;
        break;
      default:
        break;
    }
  }
  return truth;
}

void BM_WalkKinds(benchmark::State& state) {
  const auto kind = static_cast<WalkKind>(state.range(0));
  World& w = state.range(1) != 0 ? dense_world() : world();
  Rig rig(w);
  rig.tracker.wait_for_full_map_index();
  const auto truth = walk_of_kind(kind, 300, w);
  sample::MinimapStyle style;
  style.map_per_pixel = w.map_per_pixel;
  if (kind == WalkKind::covered) style.panel_share = 0.4;
  // The walk starts fixed, as it would after a few seconds of play; the lost
  // walk starts lost.
  if (kind != WalkKind::lost) {
    auto first = truth[0];
    first.kind = sample::FrameKind::Normal;
    sample::MinimapStyle plain = style;
    plain.panel_share = 0.0;
    rig.frames->push_back(sample::render_frame(w.maps.logic_map_bgr, first, plain, 999));
    rig.tracker.store_result(rig.tracker._run_tracking_core());
  }
  StepRecord rec;
  const auto before = rig.tracker.sift_free_frames();
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i)
      rec.step(
          rig,
          sample::render_frame(w.maps.logic_map_bgr, truth[i], style, static_cast<unsigned>(i)),
          true);
  }
  report(state, rec.ms, rec.fixes, rec.cpu_ms);
  // Past the first 60 frames: a player lost for minutes pays this, once the
  // whole-map searches have backed off.
  double later = 0;
  for (std::size_t i = 60; i < rec.cpu_ms.size(); ++i) later += rec.cpu_ms[i];
  state.counters["cpu_mean_after_60_ms"] = later / static_cast<double>(rec.cpu_ms.size() - 60);
  const auto after = rig.tracker.sift_free_frames();
  state.counters["no_sift"] =
      static_cast<double>(after.unchanged - before.unchanged + after.probed - before.probed);
}
BENCHMARK(BM_WalkKinds)
    ->ArgNames({"kind", "dense"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The player stands still: the same place frame after frame, with fresh
// capture noise each time.
void BM_FrameStepStanding(benchmark::State& state) {
  Rig rig(world());
  const auto here = walk_frames(1, 9)[0];
  StepRecord rec;
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i)
      rec.step(rig, render(here, static_cast<unsigned>(i)), i > 0);
  }
  report(state, rec.ms, rec.fixes, rec.cpu_ms);
}
BENCHMARK(BM_FrameStepStanding)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every frame without a lock: matching against all anchors (after a teleport),
// through the full-map index ("index" 1), or exactly, as in the first second
// of a run while the index is still being built ("index" 0).
void BM_FrameStepFullMap(benchmark::State& state) {
  World& w = world();
  const Settings saved = w.settings;
  if (state.range(1) == 0) w.settings.set("SIFT_USE_BF_BELOW", std::int64_t{1} << 40);
  Rig rig(w);
  w.settings = saved;
  rig.tracker.wait_for_full_map_index();
  auto truth = walk_frames(static_cast<int>(state.range(0)), 4);
  std::vector<double> ms, cpu_ms;
  int fixes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i) {
      rig.frames->push_back(render(truth[i], static_cast<unsigned>(i)));
      rig.tracker.store_result({});
      const StepTimer timer;
      TrackResult r = rig.tracker._run_tracking_core();
      ms.push_back(timer.wall_ms());
      cpu_ms.push_back(timer.cpu_ms());
      fixes += r.x && !r.inertial;
    }
  }
  report(state, ms, fixes, cpu_ms);
}
BENCHMARK(BM_FrameStepFullMap)
    ->ArgNames({"frames", "index"})
    ->Args({60, 1})
    ->Args({60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A map set of `n` maps of about the same size: the sample map, then its
// mirror image darkened as a cave layer, then procedural terrain maps that
// share one tile set (look-alike trees and houses on every one of them).
const MapSet& map_set_world(int n) {
  static std::map<int, std::unique_ptr<MapSet>> sets;
  auto& set = sets[n];
  if (set) return *set;
  namespace fs = std::filesystem;
  const fs::path dir = data_dir() / "layers";
  fs::create_directories(dir);
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"id", "sample"},
                  {"logic", (data_dir() / "logic.png").string()},
                  {"display", (data_dir() / "display.png").string()}});
  for (int i = 1; i < n; ++i) {
    const std::string id = "layer" + std::to_string(i);
    const fs::path logic = dir / (id + ".png");
    if (!fs::exists(logic)) {
      const cv::Mat img =
          i == 1 ? sample::make_underground_map(
                       cv::imread((data_dir() / "logic.png").string(), cv::IMREAD_UNCHANGED),
                       kBenchMapSize, 8, 1)
                 : sample::make_terrain_map(kBenchMapSize, static_cast<unsigned>(i));
      cv::imwrite(logic.string(), img);
    }
    list.push_back({{"id", id}, {"logic", logic.string()}, {"display", logic.string()}});
  }
  const fs::path file = dir / ("maps-" + std::to_string(n) + ".json");
  std::ofstream(file) << nlohmann::json{{"maps", list}}.dump(1);
  Settings s = bench_settings();
  s.set("SIFT_MAP_SET", file.string());
  std::ostringstream quiet;
  set = std::make_unique<MapSet>(load_map_set(s, quiet));
  return *set;
}

// Full-map frames (no lock) over a map set of 1, 2 or 4 maps: one index
// over every map's anchors keeps a relocation's cost from growing with them.
void BM_FrameStepFullMapSet(benchmark::State& state) {
  const MapSet& set = map_set_world(static_cast<int>(state.range(0)));
  std::shared_ptr<std::deque<cv::Mat>> frames = std::make_shared<std::deque<cv::Mat>>();
  std::ostringstream log;
  Tracker tracker(
      world().settings, set, MinimapRegion{0, 0, 150, 150},
      [q = frames] { return std::make_unique<test::ScriptedCapture>(q); }, log);
  tracker.wait_for_full_map_index();
  auto truth = walk_frames(40, 4);
  std::vector<double> ms, cpu_ms;
  int fixes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i) {
      frames->push_back(render(truth[i], static_cast<unsigned>(i)));
      tracker.store_result({});
      const StepTimer timer;
      TrackResult r = tracker._run_tracking_core();
      ms.push_back(timer.wall_ms());
      cpu_ms.push_back(timer.cpu_ms());
      fixes += r.x && !r.inertial && r.map == "sample";
    }
  }
  state.counters["anchors"] = static_cast<double>(set.atlas.anchors.des_big.rows);
  report(state, ms, fixes, cpu_ms);
}
BENCHMARK(BM_FrameStepFullMapSet)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One template fallback call per frame, local (with a lock) or global.
void BM_TemplateFallback(benchmark::State& state) {
  const bool global = state.range(0) != 0;
  Rig rig(world());
  rig.tracker.wait_for_full_map_index();
  auto truth = walk_frames(20, 5);
  std::vector<double> ms;
  int fixes = 0;
  const Settings& s = world().settings;
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i) {
      cv::Mat gray, tuned;
      cv::cvtColor(render(truth[i], static_cast<unsigned>(i)), gray, cv::COLOR_BGR2GRAY);
      world().maps.clahe->apply(gray, tuned);
      const cv::Mat tpl = _build_template_feature_image(tuned);
      const cv::Mat mask = _build_minimap_mask(MinimapOptions::from_settings(s), 150, 150);
      TrackerTestAccess::heading(rig.tracker) = truth[i].heading;
      const auto t0 = std::chrono::steady_clock::now();
      const Lock lock = global ? Lock{}
                               : Lock{static_cast<int>(truth[i].pos.x) + 20,
                                      static_cast<int>(truth[i].pos.y) - 20, 1};
      auto pos = TrackerTestAccess::template_fallback(rig.tracker, tpl, mask, lock, global);
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
      fixes += pos.has_value();
    }
  }
  report(state, ms, fixes);
}
BENCHMARK(BM_TemplateFallback)
    ->ArgName("global")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One whole-map search on the blurred grey (the soft relocation), over 1, 2
// or 4 maps of 4096 x 3072 of soft rolling ground, at a scale of 2 (as after
// a fix) and of 1 (the dearest a sweep of a start goes to for two maps), on
// every 15 degrees; CPU time, spread over the cores.
void BM_SoftWholeMapSearch(benchmark::State& state) {
  const int maps = static_cast<int>(state.range(0));
  const double scale = static_cast<double>(state.range(1));
  std::vector<cv::Mat> grays, halves;
  for (int m = 0; m < maps; ++m) {
    grays.push_back(test::rolling_ground({4096, 3072}, 40 + m));
    halves.push_back(soft_image_at_half(grays.back()));
  }
  std::vector<const cv::Mat*> on;
  for (const cv::Mat& h : halves) on.push_back(&h);
  cv::Mat minimap;
  const int footprint = static_cast<int>(150 * scale);
  cv::resize(grays[0](cv::Rect(1000, 1000, footprint, footprint)), minimap, {150, 150}, 0, 0,
             cv::INTER_AREA);
  const cv::Mat mask =
      _build_minimap_mask(MinimapOptions::from_settings(world().settings), 150, 150);
  std::vector<double> headings;
  for (int k = 0; k < 24; ++k) headings.push_back(-180.0 + 15.0 * k);
  std::vector<double> ms, cpu_ms;
  int fixes = 0;
  for (auto _ : state) {
    const StepTimer timer;
    const auto hit =
        search_soft_whole_maps(on, soft_image(minimap), mask, scale, headings, SoftSearchParams{});
    ms.push_back(timer.wall_ms());
    cpu_ms.push_back(timer.cpu_ms());
    fixes += hit.has_value();
  }
  report(state, ms, fixes, cpu_ms);
}
BENCHMARK(BM_SoftWholeMapSearch)
    ->ArgNames({"maps", "scale"})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({4, 2})
    ->Args({2, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The learnt look's costs: one lesson (a trusted fix), and the minimap in the
// learnt grey (every frame once the look is in use). The minimap is drawn in
// another colour style so that the look comes into use.
void BM_LearnedLook(benchmark::State& state) {
  const bool lesson = state.range(0) != 0;
  sample::MinimapStyle style;
  style.hue_deg = 40;
  style.saturation = 0.5;
  style.tone = 0.7;
  const auto truth = walk_frames(40, 9);
  const cv::Mat mask =
      _build_minimap_mask(MinimapOptions::from_settings(world().settings), 150, 150);
  std::vector<cv::Mat> minimaps, unders;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    minimaps.push_back(sample::render_minimap(world().maps.logic_map_bgr, truth[i].pos,
                                              truth[i].heading, style, static_cast<unsigned>(i)));
    unders.push_back(map_grey_under(world().maps.logic_map_bgr, cv::Size(150, 150), truth[i].pos,
                                    truth[i].heading, style.map_per_pixel));
  }
  LearnedLook look;
  for (std::size_t i = 0; i < truth.size(); ++i) look.learn(minimaps[i], unders[i], mask);
  std::vector<double> ms;
  int used = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < truth.size(); ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (lesson) {
        LearnedLook copy = look;
        const cv::Mat under = map_grey_under(world().maps.logic_map_bgr, cv::Size(150, 150),
                                             truth[i].pos, truth[i].heading, style.map_per_pixel);
        used += copy.learn(minimaps[i], under, mask);
      } else {
        benchmark::DoNotOptimize(look.grey(minimaps[i]).data);
        used += look.in_use();
      }
      ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
  }
  report(state, ms, used);
}
BENCHMARK(BM_LearnedLook)
    ->ArgName("lesson")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// From nothing to the first frame step's result, with a valid anchor cache.
void BM_WarmStartToFirstFrame(benchmark::State& state) {
  world();  // make sure the cache file exists
  const Settings s = bench_settings();
  const cv::Mat frame = render(walk_frames(1, 6)[0], 1);
  std::vector<double> first_frame_ms;
  for (auto _ : state) {
    std::ostringstream quiet;
    MapData data = load_map_data(s, quiet);
    auto frames = std::make_shared<std::deque<cv::Mat>>(1, frame);
    auto tracker = std::make_unique<Tracker>(
        s, data.maps, data.anchors, MinimapRegion{0, 0, 150, 150},
        [frames] { return std::make_unique<test::ScriptedCapture>(frames); }, quiet);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(tracker->_run_tracking_core());
    first_frame_ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    // Not part of the start: the tracker's end waits for its index build.
    state.PauseTiming();
    tracker.reset();
    state.ResumeTiming();
  }
  state.counters["first_frame_ms"] = percentile(first_frame_ms, 0.5);
}
BENCHMARK(BM_WarmStartToFirstFrame)->Iterations(3)->Unit(benchmark::kMillisecond);

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / 1e6;
}

// Resident memory after 1,000 frames and at the end of a long run.
void BM_MemoryOverLongRun(benchmark::State& state) {
  Rig rig(world());
  const int n = static_cast<int>(state.range(0));
  auto truth = walk_frames(n, 8);
  double after_1000 = 0.0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      rig.frames->push_back(render(truth[i], static_cast<unsigned>(i)));
      rig.tracker.store_result(rig.tracker._run_tracking_core());
      if (i == 999) after_1000 = rss_mb();
    }
  }
  state.counters["rss_at_1000_MB"] = after_1000;
  state.counters["rss_at_end_MB"] = rss_mb();
}
BENCHMARK(BM_MemoryOverLongRun)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

// The exact search of a dense map's local window (250 minimap keypoints
// against 10,000 anchors, about what a frame meets there) with each kernel
// this processor runs. Random SIFT-like descriptors: the cost does not depend
// on the values.
void BM_ExactSearchKernel(benchmark::State& state) {
  const std::vector<std::string> names = descriptor_kernels();
  if (state.range(0) >= static_cast<std::int64_t>(names.size())) {
    state.SkipWithError("no such kernel here");
    return;
  }
  const std::string& kernel = names[std::size_t(state.range(0))];
  cv::RNG rng(7);
  const auto descriptors = [&rng](int rows) {
    cv::Mat bytes(rows, 128, CV_8U), values;
    rng.fill(bytes, cv::RNG::UNIFORM, 0, 64);
    bytes.convertTo(values, CV_32F);
    return IntDescriptors(values);
  };
  const IntDescriptors qi = descriptors(250), ti = descriptors(10000);
  for (auto _ : state) benchmark::DoNotOptimize(exact_two_nearest(qi, ti, kernel));
  state.SetLabel(kernel);
}
BENCHMARK(BM_ExactSearchKernel)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The minimap finder on screens no test has seen: common screen sizes, the
// minimap near a random corner (a fifth of them anywhere), 130-320 px, 1-2.5
// map px per screen px, any heading, a third square, half framed, over a
// random place of the map; and screens without a minimap. Counters: the share
// found with every edge within 4 px, the largest edge error of those found,
// wrong rectangles (an edge over 40 px off), minimaps not found, and finds on
// screens without one; and of what --auto would take without asking (found
// with SIFT_AUTO_MIN_CONFIDENCE), how many and how many within 4 px or
// wrong. Each miss is named on standard error, and its screen written to the
// folder MMT_BENCH_MISSES names, if any.
sample::MinimapOnScreen unseen_minimap(cv::RNG& rng, cv::Size screen, const MapPair& map) {
  sample::MinimapOnScreen m;
  m.side = rng.uniform(130, std::min(321, screen.height / 3));
  m.scale = rng.uniform(1.0, 2.5);
  m.heading = rng.uniform(-180.0, 180.0);
  m.square = rng.uniform(0, 3) == 0;
  m.frame = rng.uniform(0, 2) == 0 ? 0 : rng.uniform(2, 7);
  const int margin = rng.uniform(10, 60) + m.frame + 6;
  if (rng.uniform(0, 5) == 0) {
    m.at = {rng.uniform(margin, screen.width - m.side - margin),
            rng.uniform(margin, screen.height - m.side - margin)};
  } else {
    m.at = {rng.uniform(0, 2) ? screen.width - m.side - margin : margin,
            rng.uniform(0, 2) ? screen.height - m.side - margin : margin};
  }
  const double reach = 1.05 * m.side * m.scale;
  do {
    m.centre = {rng.uniform(reach, map.map_width - reach),
                rng.uniform(reach, map.map_height - reach)};
  } while (map._region_mask.at<std::uint8_t>(cv::Point(m.centre)) == 0);
  return m;
}

void BM_FinderOnUnseenScreens(benchmark::State& state) {
  std::ostringstream quiet;
  static const MapSet set = load_map_set(world().settings, quiet);
  const MapPair& map = set.maps[0].maps;
  const cv::Size sizes[] = {{1920, 1080}, {2560, 1440}, {1366, 768}, {1280, 720}};
  const int n = static_cast<int>(state.range(0));
  int within = 0, wrong = 0, missed = 0, false_finds = 0;
  // What --auto takes without asking.
  const double auto_min = setting_real(world().settings, "SIFT_AUTO_MIN_CONFIDENCE");
  int sure = 0, sure_within = 0, wrong_sure = 0;
  double worst = 0;
  for (auto _ : state) {
    cv::RNG rng(static_cast<std::uint64_t>(state.range(1)));
    for (int i = 0; i < n; ++i) {
      const cv::Size size = sizes[rng.uniform(0, 4)];
      const sample::MinimapOnScreen m = unseen_minimap(rng, size, map);
      cv::Mat screen = sample::game_screen(size, 5000 + i);
      sample::draw_minimap_on(screen, map.logic_map_bgr, m);
      const auto found = find_minimap(screen, set, world().settings);
      const cv::Rect truth(m.at, cv::Size(m.side, m.side));
      double off = 1e9;
      if (found) {
        const cv::Rect& r = found->rect;
        off = std::max({std::abs(r.x - truth.x), std::abs(r.y - truth.y),
                        std::abs(r.br().x - truth.br().x), std::abs(r.br().y - truth.br().y)});
        worst = std::max(worst, off);
      }
      const bool taken = found && found->confidence >= auto_min;
      within += off <= 4;
      wrong += found && off > 40;
      missed += !found;
      sure += taken;
      sure_within += taken && off <= 4;
      wrong_sure += taken && off > 40;
      if (off <= 4) continue;
      if (const char* dir = std::getenv("MMT_BENCH_MISSES"))  // to look at
        cv::imwrite(std::string(dir) + "/screen-" + std::to_string(state.range(1)) + "-" +
                        std::to_string(i) + ".png",
                    screen);
      std::cerr << "screen " << i << " " << size << " minimap " << truth << " scale " << m.scale
                << " heading " << m.heading << (m.square ? " square" : " round") << " frame "
                << m.frame << ": ";
      if (found) {
        std::cerr << "found " << found->rect << " confidence " << found->confidence << "\n";
      } else {
        std::cerr << "not found\n";
      }
    }
    for (int i = 0; i < n / 4; ++i)
      false_finds +=
          find_minimap(sample::game_screen(sizes[i % 4], 7000 + i), set, world().settings)
              .has_value();
  }
  state.counters["screens"] = n;
  state.counters["within_4px"] = double(within) / n;
  state.counters["worst_edge_px"] = worst;
  state.counters["wrong"] = wrong;
  state.counters["not_found"] = missed;
  state.counters["finds_without_minimap"] = false_finds;
  state.counters["auto_taken"] = sure;
  state.counters["auto_within_4px"] = sure_within;
  state.counters["auto_wrong"] = wrong_sure;
}
// Four sets of screens: the first measured the finder's changes as they
// were made, the second only after the rim and side rules, the third only
// after the plain-ground and square rules, the fourth only after the
// guided second look and the search at a larger size.
BENCHMARK(BM_FinderOnUnseenScreens)
    ->Args({40, 20261217})
    ->Args({40, 7})
    ->Args({40, 20261218})
    ->Args({40, 20270103})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace mmt::bench

BENCHMARK_MAIN();
