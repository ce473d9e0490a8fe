// What one draw of the tracker window costs on the UI thread, per view: the
// classic one, a larger window, heading-up, zoomed out (from a coarser copy
// of the map). The smoothing tick draws about 30 times a second, so 0.3 ms
// a draw is 1 % of a core.

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include "bench_data.h"
#include "core/display/map_view.h"

namespace mmt {
namespace {

struct Case {
  const char* name;
  int width, height;
  double zoom;
  ViewMode mode;
  bool status;
};
const Case kCases[] = {
    {"classic 400", 400, 400, 1.0, ViewMode::north_up, false},
    {"status 400", 400, 400, 1.0, ViewMode::north_up, true},
    {"resized 700x650", 700, 650, 1.0, ViewMode::north_up, false},
    {"heading-up 400", 400, 400, 1.0, ViewMode::heading_up, false},
    {"zoomed out 0.25", 400, 400, 0.25, ViewMode::north_up, false},
};

void BM_ComposeView(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  static const cv::Mat display = cv::imread((bench::data_dir() / "display.png").string());
  const ViewOptions base = ViewOptions::from_settings(bench::bench_settings());
  ViewOptions o = base;
  o.status = c.status;
  DisplayPyramid pyramid(display);
  const ViewLayout layout{cv::Size(c.width, c.height), c.zoom, c.mode};
  ViewMarker m;
  m.state = TrackState::tracking;
  m.heading = 30.0;
  compose_view(o, pyramid, layout, m);  // any coarser copy made outside the timing
  double x = 1500.0;
  for (auto _ : state) {
    m.at = cv::Point2d(x, 1200.5);
    x += 0.7;  // a smoothed position moves a little every tick
    benchmark::DoNotOptimize(compose_view(o, pyramid, layout, m));
  }
  state.SetLabel(c.name);
}
BENCHMARK(BM_ComposeView)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mmt

BENCHMARK_MAIN();
