// minimap-tracker as a user starts it: the command line's exit statuses
// before any window, and the start-up failure dialog on a real X server.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"
#include "x_server.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

using ToolRun = test::ProgramRun;

// Runs the tracker with `args` and `env` in front. A tracker that never
// ends (a close request lost) is stopped after five minutes, status 124,
// rather than holding the whole test run until its timeout.
ToolRun tracker(const std::string& env, const std::string& args, const fs::path& dir) {
  return test::run_program(env + "timeout -k 5 300 " MMT_BIN_DIR "/minimap-tracker " + args, dir);
}

struct CliCase {
  const char* name;
  const char* args;
  int status;
  const char* says;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class Cli : public ::testing::TestWithParam<CliCase> {};

// No DISPLAY at all: these end before any window could exist.
TEST_P(Cli, EndsBeforeAnyWindowWithItsStatus) {
  test::TempDir dir;
  const ToolRun r =
      tracker("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ", GetParam().args, dir.path());
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((r.out + r.err).find(GetParam().says), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cli,
    ::testing::Values(CliCase{"help", "--help", 0, "不倒计时、不框选，直接使用 config.MINIMAP"},
                      CliCase{"short_help", "-h", 0, "大地图跟点"},
                      CliCase{"help_by_prefix", "--he", 0, "usage: minimap-tracker"},
                      CliCase{"unknown_option", "--bogus", 2, "usage: minimap-tracker"},
                      CliCase{"stray_argument", "--no-pick extra", 2, "unrecognized arguments"},
                      CliCase{"settings_without_file", "--settings", 2, "usage"},
                      CliCase{"no_display", "--no-pick", 1, "no display"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StartupFailure, AMissingDisplayMapShowsTheDialogAndExitsWithOne) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  test::TempDir dir;
  test::write_image(dir / "logic.png", test::textured_bgr({300, 200}, 3));
  test::write_text(dir / "settings.json", R"({"LOGIC_MAP_PATH": "logic.png",
      "DISPLAY_MAP_PATH": "missing.png", "SIFT_ANCHORS_AUTO_NAME": false,
      "SIFT_ANCHORS_PATH": "anchors.npz",
      "MINIMAP": {"top": 100, "left": 100, "width": 150, "height": 150}})");
  // The dialog waits for the user: a close request answers it. The closer
  // waits up to two minutes for it: under the sanitizers a dialog was seen
  // still open after a closer with half a minute had given up, and a dialog
  // it misses stays open until the test's own timeout.
  std::thread user([&] { test::run_shell(x.env() + MMT_BIN_DIR "/x-close-window 启动失败 120"); });
  const ToolRun r =
      tracker(x.env(), "--no-pick --settings " + (dir / "settings.json").string(), dir.path());
  user.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("程序启动失败：\n找不到显示地图文件: " + (dir / "missing.png").string()),
            std::string::npos)
      << r.err;
}

// Closing the loading window used to leave the start running: the tracker
// window appeared when the anchors were ready. Now it ends the process.
TEST(Startup, ClosingTheLoadingWindowCancelsTheStart) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  test::TempDir dir;
  // Big enough that extracting its anchors outlasts the close request.
  test::write_image(dir / "logic.png", test::textured_bgr({4000, 3000}, 5));
  test::write_image(dir / "display.png", test::textured_bgr({4000, 3000}, 6));
  test::write_text(dir / "settings.json", R"({"LOGIC_MAP_PATH": "logic.png",
      "DISPLAY_MAP_PATH": "display.png", "SIFT_ANCHORS_AUTO_NAME": false,
      "SIFT_ANCHORS_PATH": "anchors.npz",
      "MINIMAP": {"top": 100, "left": 100, "width": 150, "height": 150}})");
  std::thread user([&] { test::run_shell(x.env() + MMT_BIN_DIR "/x-close-window 正在启动 120"); });
  const ToolRun r =
      tracker(x.env(), "--no-pick --settings " + (dir / "settings.json").string(), dir.path());
  user.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "anchors.npz")) << r.out;  // ended before the anchors were done
}

// A MINIMAP off the screen would fail every frame (or wrap to other pixels
// on X11) without a word: the start stops with the reason instead.
TEST(StartupFailure, AMinimapOffTheScreenShowsTheDialogAndExitsWithOne) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  test::TempDir dir;
  test::write_text(dir / "settings.json",
                   R"({"MINIMAP": {"top": 292, "left": 30000, "width": 150, "height": 150}})");
  std::thread user([&] { test::run_shell(x.env() + MMT_BIN_DIR "/x-close-window 启动失败 120"); });
  const ToolRun r =
      tracker(x.env(), "--no-pick --settings " + (dir / "settings.json").string(), dir.path());
  user.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("小地图区域不在屏幕上: MINIMAP 为 left 30000, top 292, 150x150"),
            std::string::npos)
      << r.err;
}

TEST(DemoGame, AMapTooSmallForItsWalkEndsWithAMessage) {
  test::TempDir dir;
  test::write_image(dir / "logic.png", test::textured_bgr({1024, 768}, 3));
  const ToolRun r = test::run_program(
      "env QT_QPA_PLATFORM=offscreen " MMT_BIN_DIR "/minimap-demo-game " + dir.path().string(),
      dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("minimap-demo-game: the map has no place for a walk"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace mmt
