// End to end on a real X server: the demo game shows a moving minimap,
// minimap-tracker --no-pick captures it from the screen, and the track log
// follows what the game showed; the tracker window's screenshot shows the
// display map around the true position with the marker. Following the game's
// window, the tracker stays on the minimap while the window moves and grows.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/display/map_view.h"
#include "core/os/image_file.h"
#include "test_support.h"
#include "tracker_fixture.h"
#include "x_server.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// The last position the game showed, from its truth log.
std::optional<cv::Point2d> last_shown(const fs::path& truth) {
  std::ifstream in(truth);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find(",normal") != std::string::npos) last = line;
  double t, x, y;
  if (std::sscanf(last.c_str(), "%lf,%lf,%lf", &t, &x, &y) != 3) return std::nullopt;
  return cv::Point2d(x, y);
}

// The demo's maps with their anchor cache made (not while the game runs).
fs::path live_maps(const test::TempDir& dir, const fs::path& maps) {
  fs::create_directories(dir / "maps");
  fs::create_symlink(maps / "logic.png", dir / "maps" / "logic.png");
  fs::create_symlink(maps / "display.png", dir / "maps" / "display.png");
  test::write_text(dir / "maps" / "settings.json",
                   R"({"LOGIC_MAP_PATH": "logic.png", "DISPLAY_MAP_PATH": "display.png",
                       "SIFT_ANCHORS_AUTO_NAME": false, "SIFT_ANCHORS_PATH": ")" +
                       (maps / "sift_anchors_live.npz").string() + "\"}");
  EXPECT_EQ(test::run_shell(MMT_BIN_DIR "/minimap-anchors --settings " +
                            (dir / "maps" / "settings.json").string() + " >/dev/null 2>&1"),
            0);
  return dir / "maps";
}

// scripts/live-demo.sh with `env` in front; its exit status and output. The
// script's bar: 90 % of the fixes within 5 px of what the game showed.
std::pair<int, std::string> live_demo(const test::XServer& x, const test::TempDir& dir,
                                      const std::string& env, int seconds) {
  const fs::path maps = live_maps(dir, test::shared_sample_maps(cv::Size(2048, 1536)));
  const int status = test::run_shell(
      x.env() + env + " bash " MMT_SOURCE_DIR "/scripts/live-demo.sh " MMT_BIN_DIR " " +
      maps.string() + " " + (dir / "out").string() + " " + std::to_string(seconds) + " >" +
      (dir / "log.txt").string() + " 2>&1");
  return {status, test::read_text(dir / "log.txt")};
}

TEST(LiveDemo, TheTrackerFollowsTheGameOnTheScreen) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  const fs::path maps = test::shared_sample_maps(cv::Size(2048, 1536));
  test::TempDir dir;
  const auto [status, log] = live_demo(x, dir, "", 14);
  ASSERT_EQ(status, 0) << log;
  std::cout << log;
  EXPECT_NE(log.find("exited with status 0"), std::string::npos) << log;
  const fs::path out = dir / "out";

  // The screenshot: the display map around the last shown position, marker in the middle.
  const cv::Mat shot = read_image_file(out / "tracker-window.png", cv::IMREAD_COLOR);
  ASSERT_EQ(shot.size(), cv::Size(400, 400));
  const auto truth = last_shown(out / "truth.csv");
  ASSERT_TRUE(truth);
  const cv::Mat display = read_image_file(maps / "display.png", cv::IMREAD_COLOR);
  const Settings s = shipped_settings("/nonexistent/out");
  const cv::Mat expected =
      _compose_display_view(ViewOptions::from_settings(s), display, truth->x, truth->y, false);
  // The marker glides a little behind the last shown frame: look for the
  // expected middle of the view within a few pixels of where it belongs.
  cv::Mat score;
  cv::matchTemplate(shot, expected(cv::Rect(60, 60, 280, 280)), score, cv::TM_CCOEFF_NORMED);
  double best;
  cv::Point at;
  cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
  EXPECT_GT(best, 0.8) << "the window does not show the map around the truth";
  EXPECT_LE(cv::norm(at - cv::Point(60, 60)), 20.0) << at;
  const cv::Vec3b centre = shot.at<cv::Vec3b>(200, 200);
  const bool red = centre == cv::Vec3b(0, 0, 255), yellow = centre == cv::Vec3b(0, 255, 255);
  EXPECT_TRUE(red || yellow) << "no marker at the view's centre: " << centre;
}

}  // namespace
}  // namespace mmt

namespace mmt {
namespace {

// "next fix within 5 px N ms later; within 5 px A/B before, C/D after"
struct AfterEvent {
  int back_ms = -1, before = 0, before_of = 0, after = 0, after_of = 0;
};
AfterEvent after_event(const std::string& log, const std::string& event) {
  AfterEvent a;
  const auto at = log.find("after the window " + event);
  if (at == std::string::npos) return a;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  const auto back = line.find("px ");
  std::sscanf(line.c_str() + back + 3, "%d ms later", &a.back_ms);
  std::sscanf(line.c_str() + line.rfind("5 px ") + 5, "%d/%d before, %d/%d after", &a.before,
              &a.before_of, &a.after, &a.after_of);
  return a;
}

TEST(LiveDemo, TheTrackerFollowsTheGameWindowMovedAndResized) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  test::TempDir dir;
  const auto [status, log] = live_demo(x, dir, "WANDER=1", 16);
  std::cout << log;
  ASSERT_EQ(status, 0) << log;
  const AfterEvent moved = after_event(log, "moved"), resized = after_event(log, "resized");
  // Moved: the region is in the window, nothing to find again.
  EXPECT_GE(moved.back_ms, 0) << log;
  EXPECT_LE(moved.back_ms, 1000) << log;
  // Larger: the minimap is found again in the window.
  EXPECT_GE(resized.back_ms, 0) << log;
  EXPECT_LE(resized.back_ms, 4000) << log;
  for (const AfterEvent& e : {moved, resized}) {
    EXPECT_GE(e.before, 0.9 * e.before_of) << log;
    EXPECT_GE(e.after, 0.9 * e.after_of) << log;
    EXPECT_GT(e.after_of, 20) << log;
  }
  const std::string tracker_log = test::read_text(dir / "out" / "tracker.log");
  EXPECT_NE(tracker_log.find("在游戏窗口里找到小地图"), std::string::npos) << tracker_log;
}

// The maps of a CSV log's rows whose `column` reads `value`, from the one
// on at time `since` on (the last such row before it, then every later
// one), each with the time it began, consecutive repeats dropped.
std::vector<std::pair<std::int64_t, std::string>> maps_in_turn(const fs::path& csv,
                                                               const std::string& column,
                                                               const std::string& value,
                                                               std::int64_t since = 0) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  const auto split = [](const std::string& row) {
    std::vector<std::string> cells;
    std::stringstream ss(row);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    return cells;
  };
  const auto header = split(line);
  const auto at = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t time = at("unix_ms"), map = at("map"), key = at(column);
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::optional<std::pair<std::int64_t, std::string>> on_at_since;
  while (std::getline(in, line)) {
    const auto cells = split(line);
    if (cells.size() <= std::max({time, map, key}) || cells[key] != value) continue;
    const std::int64_t t = std::stoll(cells[time]);
    if (t < since) {
      on_at_since.emplace(t, cells[map]);
      continue;
    }
    if (out.empty() && on_at_since) out.push_back(*on_at_since);
    if (out.empty() || out.back().second != cells[map]) out.emplace_back(t, cells[map]);
  }
  return out;
}

// The game plays a walk over a world of two maps (overworld, a loading
// screen, underground, a loading screen, overworld): the tracker follows it
// on both maps and never puts a fix on the map the game does not show.
TEST(LiveDemo, TheTrackerFollowsTheGameAcrossTwoMaps) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  test::TempDir dir;
  const fs::path world = dir / "world";
  ASSERT_EQ(test::run_shell(MMT_BIN_DIR "/minimap-sample-data " + world.string() +
                            " --layers --walk 480 --turning --scale 2 >/dev/null 2>&1 && " +
                            MMT_BIN_DIR "/minimap-anchors --settings " +
                            (world / "settings.json").string() + " >/dev/null 2>&1"),
            0);
  const int status = test::run_shell(
      x.env() + "RECORDING=1 bash " MMT_SOURCE_DIR "/scripts/live-demo.sh " MMT_BIN_DIR " " +
      world.string() + " " + (dir / "out").string() + " 17 >" + (dir / "log.txt").string() +
      " 2>&1");
  const std::string log = test::read_text(dir / "log.txt");
  std::cout << log;
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("0 fixes on another map than the game showed"), std::string::npos) << log;
  // Fixes on every map the game showed once the tracker was up (a start
  // slowed by a busy machine may miss the first stretch), in their order.
  // The first fix is logged when its step ends: the frame it placed may
  // have been shown before the game went on to a loading screen and the
  // other map, so the map on show just before it counts.
  const auto fixed = maps_in_turn(dir / "out" / "track.csv", "state", "tracking");
  ASSERT_FALSE(fixed.empty());
  const auto shown = maps_in_turn(dir / "out" / "truth.csv", "kind", "normal", fixed.front().first);
  ASSERT_GE(shown.size(), 2u) << "the tracker started too late to see the game change maps";
  const auto names = [](const auto& seq) {
    std::vector<std::string> out;
    for (const auto& [t, map] : seq) out.push_back(map);
    return out;
  };
  EXPECT_EQ(names(fixed), names(shown));
}

}  // namespace
}  // namespace mmt
