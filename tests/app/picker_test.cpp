// The default start driven for real on an X server with synthetic pointer
// and key events: the countdown, the picker overlay and where they lead.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"
#include "tracker_fixture.h"
#include "x_server.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// The demo game shows its minimap at a known place; minimap-tracker starts
// on the picking path with `countdown` seconds, and `user` (a shell snippet,
// xdotool and x-close-window at hand) plays the user. Returns the tracker's
// exit status, or -1 when it was still running after `run_s` seconds.
class Picker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    maps_ = new fs::path(test::shared_sample_maps(cv::Size(2048, 1536)));
  }
  static void TearDownTestSuite() { delete maps_; }

  // `extra`: more settings, as JSON members with a trailing comma.
  int run(int countdown, const std::string& user, int run_s, const std::string& args = "",
          const std::string& extra = "") {
    if (fs::create_directories(dir_ / "maps")) {  // once per test, however many runs
      fs::create_symlink(*maps_ / "logic.png", dir_ / "maps" / "logic.png");
      fs::create_symlink(*maps_ / "display.png", dir_ / "maps" / "display.png");
    }
    test::write_text(dir_ / "maps" / "settings.json",
                     R"({"LOGIC_MAP_PATH": "logic.png", "DISPLAY_MAP_PATH": "display.png",
                         "SIFT_ANCHORS_AUTO_NAME": false, "SIFT_ANCHORS_PATH": ")" +
                         (*maps_ / "sift_anchors_live.npz").string() + "\"}");
    const std::string d = dir_.path().string(), bin = MMT_BIN_DIR;
    const std::string script =
        "set -u\nexport XDG_CONFIG_HOME=" + d + "/config\n" + bin + "/minimap-anchors --settings " +
        d + "/maps/settings.json >/dev/null 2>&1\n" + bin + "/minimap-demo-game " + d +
        "/maps --seconds 30 --truth " + d + "/truth.csv" + " --settings-out " + d +
        "/live.json --track-log " + d + "/track.csv >/dev/null 2>&1 & G=$!\n" +
        "for i in $(seq 100); do [ -e " + d + "/live.json ] && break; sleep 0.05; done\n" +
        "sed 's/^{/{" + extra + "\"PICK_SCREEN_COUNTDOWN_SEC\": " + std::to_string(countdown) +
        ",/' " + d + "/live.json > " + d + "/pick.json\n" + tracker_env_ + " " + bin +
        "/minimap-tracker " + args + " --settings " + d + "/pick.json >" + d +
        "/tracker.log 2>&1 & T=$!\n" + "export PATH=" + bin + ":$PATH\n" + await_fixes(d) + user +
        "\n" + "for i in $(seq " + std::to_string(run_s * 10) +
        "); do kill -0 $T 2>/dev/null || break; sleep 0.1; done\n" +
        "if kill -0 $T 2>/dev/null; then echo -1 > " + d +
        "/status; kill $T; else wait $T; echo $? > " + d +
        "/status; fi\nkill $G 2>/dev/null\nwait\n";
    test::write_text(dir_ / "run.sh", script);
    test::run_shell(x_.env() + "bash " + (dir_ / "run.sh").string());
    return std::stoi(test::read_text(dir_ / "status"));
  }
  bool tracked() const { return fs::exists(dir_ / "track.csv"); }
  // A shell function for `user`: `await_fixes N S` returns once the track
  // log holds N fixes, or after S seconds (a fixed wait would have to cover
  // the slowest start).
  static std::string await_fixes(const std::string& d) {
    return "await_fixes() { for i in $(seq $(($2 * 10))); do [ \"$(grep -c ,tracking, " + d +
           "/track.csv 2>/dev/null)\" -ge \"$1\" ] 2>/dev/null && return; sleep 0.1; done; }\n";
  }

  static fs::path* maps_;
  std::string tracker_env_;  // in front of the tracker's command
  test::XServer x_;
  test::TempDir dir_;
};

fs::path* Picker::maps_ = nullptr;

// The game's minimap is at (520, 80), 150 x 150, without a window manager.
TEST_F(Picker, ADragAroundTheMinimapStartsTheTrackerThere) {
  ASSERT_TRUE(x_.running());
  const int status = run(1,
                         "sleep 2.5; xdotool mousemove 520 80 mousedown 1 mousemove 600 160 "
                         "mousemove 670 230 mouseup 1; await_fixes 40 30",
                         0);
  EXPECT_EQ(status, -1) << test::read_text(dir_ / "tracker.log");  // still tracking
  ASSERT_TRUE(tracked());
  const int rc =
      test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                      (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string());
  EXPECT_EQ(rc, 0);
}

// At 150 % display scaling the overlay still covers the monitor once, and the
// same drag picks the same physical pixels.
TEST_F(Picker, UnderDisplayScalingADragPicksThePhysicalPixels) {
  ASSERT_TRUE(x_.running());
  tracker_env_ = "QT_SCALE_FACTOR=1.5";
  const int status = run(1,
                         "sleep 2.5; xdotool mousemove 520 80 mousedown 1 mousemove 600 160 "
                         "mousemove 670 230 mouseup 1; await_fixes 40 30",
                         0);
  EXPECT_EQ(status, -1) << test::read_text(dir_ / "tracker.log");
  const std::string kept =
      test::read_text(dir_ / "config" / "minimap-tracker" / "minimap-region.json");
  for (const char* want : {"\"left\": 520", "\"top\": 80", "\"width\": 150", "\"height\": 150"})
    EXPECT_NE(kept.find(want), std::string::npos) << want << "\n" << kept;
  ASSERT_TRUE(tracked());
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
}

TEST_F(Picker, EscapeDuringADragEndsWithZeroAndNoTracker) {
  ASSERT_TRUE(x_.running());
  const int status =
      run(0,
          "sleep 1.5; xdotool mousemove 520 80 mousedown 1 mousemove 600 160 key Escape; "
          "xdotool mouseup 1",
          10);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(tracked());
}

TEST_F(Picker, ATooSmallRegionWarnsThenEndsWithZero) {
  ASSERT_TRUE(x_.running());
  const int status = run(0,
                         "sleep 1.5; xdotool mousemove 520 80 mousedown 1 mousemove 540 100 "
                         "mousemove 551 200 mouseup 1; x-close-window 区域过小 10",
                         10);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(tracked());
}

// The picked region is kept: the next start needs no countdown and no drag.
TEST_F(Picker, APickedRegionIsKeptAndTheNextStartUsesIt) {
  ASSERT_TRUE(x_.running());
  run(1,
      "sleep 2.5; xdotool mousemove 520 80 mousedown 1 mousemove 600 160 mousemove 670 230 "
      "mouseup 1; await_fixes 1 30",
      0);
  const fs::path kept = dir_ / "config" / "minimap-tracker" / "minimap-region.json";
  ASSERT_TRUE(fs::exists(kept)) << test::read_text(dir_ / "tracker.log");
  fs::remove(dir_ / "track.csv");
  const int status = run(30, "await_fixes 40 20", 0);  // a countdown of 30 s would still be running
  EXPECT_EQ(status, -1);
  EXPECT_NE(test::read_text(dir_ / "tracker.log").find("使用上次框选的小地图区域: left=520 top=80"),
            std::string::npos)
      << test::read_text(dir_ / "tracker.log");
  ASSERT_TRUE(tracked());
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
}

// A click on the game's window in the picker makes the tracker follow it: the
// region is kept relative to the window, with the window's name, and the
// next start follows the same window.
TEST_F(Picker, AClickOnTheGameWindowMakesTheTrackerFollowIt) {
  ASSERT_TRUE(x_.running());
  const int status = run(0,
                         "sleep 1.5; xdotool mousemove 200 300 click 1; sleep 0.3; "
                         "xdotool mousemove 520 80 mousedown 1 mousemove 600 160 "
                         "mousemove 670 230 mouseup 1; await_fixes 40 30",
                         0);
  const std::string log = test::read_text(dir_ / "tracker.log");
  EXPECT_EQ(status, -1) << log;
  EXPECT_NE(log.find("跟随游戏窗口: 「minimap demo game」"), std::string::npos) << log;
  const std::string kept =
      test::read_text(dir_ / "config" / "minimap-tracker" / "minimap-region.json");
  // The game's client area starts at (40, 40): the minimap lies at (480, 40) in it.
  EXPECT_NE(kept.find("\"left\": 480"), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"pattern\": \"minimap demo game\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"client_width\": 660"), std::string::npos) << kept;
  ASSERT_TRUE(tracked());
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
  fs::remove(dir_ / "track.csv");
  EXPECT_EQ(run(30, "await_fixes 40 20", 0), -1);
  const std::string again = test::read_text(dir_ / "tracker.log");
  EXPECT_NE(again.find("使用上次框选的小地图区域: left=480 top=40 150x150（游戏窗口内）"),
            std::string::npos)
      << again;
  ASSERT_TRUE(tracked()) << again;
}

// A kept region that shows no minimap (the game moved) opens the picker.
TEST_F(Picker, AKeptRegionWithoutTheMinimapOpensThePicker) {
  ASSERT_TRUE(x_.running());
  fs::create_directories(dir_ / "config" / "minimap-tracker");
  test::write_text(dir_ / "config" / "minimap-tracker" / "minimap-region.json",
                   R"({"left": 1600, "top": 800, "width": 150, "height": 150})");
  const int status = run(0,
                         "xdotool mousemove --sync 1800 1000; eval $(xdotool getmouselocation "
                         "--shell); R=$WINDOW\n"
                         "for i in $(seq 150); do sleep 0.2; xdotool mousemove --sync 1700 900;"
                         " eval $(xdotool getmouselocation --shell); [ \"$WINDOW\" != \"$R\" ]"
                         " && break; done\n"
                         "sleep 0.5; xdotool mousemove 520 80 mousedown 1 mousemove 600 160 "
                         "mousemove 670 230 mouseup 1; await_fixes 10 30",
                         0);
  EXPECT_EQ(status, -1);
  const std::string log = test::read_text(dir_ / "tracker.log");
  EXPECT_NE(log.find("上次的小地图区域里没有找到小地图，请重新框选"), std::string::npos) << log;
  EXPECT_NE(log.find("小地图区域: left=520 top=80 150x150"), std::string::npos) << log;
}

TEST_F(Picker, ClosingTheCountdownWindowEndsWithZero) {
  ASSERT_TRUE(x_.running());
  const int status = run(5, "x-close-window 准备框选 10", 10);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(tracked());
}

// --auto: the minimap found on the screen; no countdown (30 s would still
// run), no drag, and the region kept for the next start.
TEST_F(Picker, AutoFindsTheMinimapOnTheScreenAndTracksThere) {
  ASSERT_TRUE(x_.running());
  const int status = run(30, "await_fixes 40 25", 0, "--auto");
  const std::string log = test::read_text(dir_ / "tracker.log");
  EXPECT_EQ(status, -1) << log;
  const auto at = log.find("自动找到小地图: left=");
  ASSERT_NE(at, std::string::npos) << log;
  int left = 0, top = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at + std::string("自动找到小地图: ").size(),
                        "left=%d top=%d %dx%d", &left, &top, &w, &h),
            4)
      << log;
  // The game's minimap is at (520, 80), 150 x 150.
  EXPECT_LE(std::abs(left - 520), 4) << log;
  EXPECT_LE(std::abs(top - 80), 4) << log;
  EXPECT_LE(std::abs(left + w - 670), 4) << log;
  EXPECT_LE(std::abs(top + h - 230), 4) << log;
  ASSERT_TRUE(tracked());
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
  EXPECT_TRUE(fs::exists(dir_ / "config" / "minimap-tracker" / "minimap-region.json"));
}

// --auto with the game's window named: the minimap is looked for in that
// window's own pixels, and the tracker follows the window from the start.
TEST_F(Picker, AutoLooksInTheNamedGameWindow) {
  ASSERT_TRUE(x_.running());
  const int status = run(30, "await_fixes 40 25", 0, "--auto",
                         "\\\"SIFT_GAME_WINDOW\\\": \\\"minimap demo game\\\", ");
  const std::string log = test::read_text(dir_ / "tracker.log");
  EXPECT_EQ(status, -1) << log;
  EXPECT_NE(log.find("在游戏窗口「minimap demo game」里寻找小地图"), std::string::npos) << log;
  const auto at = log.find("自动找到小地图: left=");
  ASSERT_NE(at, std::string::npos) << log;
  int left = 0, top = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at + std::string("自动找到小地图: ").size(), "left=%d top=%d",
                        &left, &top),
            2);
  EXPECT_LE(std::abs(left - 520), 4) << log;  // on the screen, as without a window
  EXPECT_LE(std::abs(top - 80), 4) << log;
  const std::string kept =
      test::read_text(dir_ / "config" / "minimap-tracker" / "minimap-region.json");
  EXPECT_NE(kept.find("\"pattern\": \"minimap demo game\""), std::string::npos) << kept;
  ASSERT_TRUE(tracked());
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
}

// Found, but below the confidence --auto takes by itself: the picker opens
// with the found rectangle drawn, and Enter takes it.
TEST_F(Picker, AFindBelowTheBarIsSuggestedInThePickerAndEnterTakesIt) {
  ASSERT_TRUE(x_.running());
  const int status = run(0, "sleep 8; xdotool key Return; await_fixes 40 30", 0, "--auto",
                         "\\\"SIFT_AUTO_MIN_CONFIDENCE\\\": 1.0, ");
  const std::string log = test::read_text(dir_ / "tracker.log");
  EXPECT_EQ(status, -1) << log;
  EXPECT_NE(log.find("屏幕上没有找到小地图，请框选"), std::string::npos) << log;
  ASSERT_TRUE(tracked()) << log;
  EXPECT_EQ(test::run_shell("python3 " MMT_SOURCE_DIR "/scripts/score_live.py " +
                            (dir_ / "truth.csv").string() + " " + (dir_ / "track.csv").string()),
            0);
}

}  // namespace
}  // namespace mmt
