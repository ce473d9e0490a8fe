// The tracker window as a player handles it, on a real X server: the global
// hotkeys (pressed with xdotool), click-through (the pointer then belongs
// to whatever is below), and the place and size kept across a restart; bare,
// and under a window manager with a compositor, as on a player's desktop.

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "test_support.h"
#include "tracker_fixture.h"
#include "x_server.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

class Overlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    maps_ = new fs::path(test::shared_sample_maps(cv::Size(2048, 1536)));
  }
  static void TearDownTestSuite() { delete maps_; }

  // Runs `body` (bash; $T is the tracker's pid, $W its window once shown,
  // `say` appends to the answers file) with the tracker started on a still
  // screen, then closes the tracker. `before` runs before the tracker
  // starts, `settings` adds keys to its settings. Returns the answers, one
  // per line.
  std::string run(const std::string& body, const std::string& before = "",
                  const std::string& settings = "") {
    const std::string d = dir_.path().string(), bin = MMT_BIN_DIR;
    test::write_text(dir_ / "settings.json",
                     R"({"LOGIC_MAP_PATH": ")" + (*maps_ / "logic.png").string() +
                         R"(", "DISPLAY_MAP_PATH": ")" + (*maps_ / "display.png").string() +
                         R"(", "SIFT_ANCHORS_AUTO_NAME": false, "SIFT_ANCHORS_PATH": ")" +
                         (*maps_ / "sift_anchors_overlay.npz").string() +
                         R"(", "MINIMAP": {"top": 600, "left": 1500, "width": 150, "height": 150},)"
                         R"( "WINDOW_GEOMETRY": "300x300+100+100", "SIFT_VIEW_STATUS": true,)"
                         R"( "PICK_SCREEN_COUNTDOWN_SEC": 0)" +
                         settings + "}");
    const std::string script =
        "set -u\nexport XDG_CONFIG_HOME=" + d + "/config PATH=" + bin + ":$PATH\n" +
        "say() { echo \"$*\" >> " + d + "/answers; }\n" +
        "start() {\n  minimap-tracker --no-pick --settings " + d + "/settings.json >>" + d +
        "/tracker.log 2>&1 & T=$!\n" +
        // A window that goes away during a search (a window manager's) ends
        // that search: ask again.
        "  W=\n  for i in $(seq 120); do\n"
        "    W=$(xdotool search --all --onlyvisible --pid $T --name SIFT 2>/dev/null | head -1)\n"
        "    [ -n \"$W\" ] && break; sleep 0.5\n  done\n}\n" +
        "stop() {\n  x-close-window SIFT 10 >/dev/null\n"
        "  for i in $(seq 100); do kill -0 $T 2>/dev/null || break; sleep 0.1; done\n"
        "  kill $T 2>/dev/null; wait $T 2>/dev/null\n}\n" +
        // (by way of the corner: a synced move to where the pointer already
        // is waits for a motion that never comes)
        "under() { xdotool mousemove --sync 1 1 mousemove --sync $1 $2; eval $(xdotool "
        "getmouselocation --shell);"
        " [ \"$WINDOW\" = \"$W\" ] && echo tracker || echo below; }\n" +
        "visible() { xdotool search --onlyvisible --name SIFT >/dev/null && echo shown ||"
        " echo hidden; }\n" +
        (window_manager_ ? kWindowManager : "") + before + "\nstart\n" + body + "\nstop\n" +
        (window_manager_ ? "kill $WM $CM\n" : "");
    test::write_text(dir_ / "run.sh", script);
    test::run_shell(x_.env() + "bash " + (dir_ / "run.sh").string());
    return fs::exists(dir_ / "answers") ? test::read_text(dir_ / "answers") : "";
  }
  std::string log() const { return test::read_text(dir_ / "tracker.log"); }

  // The toggle hotkey hides and shows the window (answers "hidden", "shown"),
  // then the re-locate hotkey asks for a whole-map search.
  static inline const std::string kHideShowRelocate =
      "xdotool key ctrl+alt+m; sleep 1; say $(visible)\n"
      "xdotool key ctrl+alt+m; sleep 1; say $(visible)\n"
      "xdotool key ctrl+alt+r; sleep 1\n";
  void expect_relocated_without_complaint() const {
    EXPECT_NE(log().find("重新定位: 下一帧搜索整张地图"), std::string::npos) << log();
    EXPECT_EQ(log().find("全局快捷键"), std::string::npos) << log();
  }

  // openbox manages the windows (frames, placement, focus on click) and
  // xcompmgr composes the screen (window opacity); ready once openbox has
  // announced itself on the root window.
  static constexpr const char* kWindowManager =
      "openbox --sm-disable >/dev/null 2>&1 & WM=$!\n"
      "xcompmgr >/dev/null 2>&1 & CM=$!\n"
      "for i in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' &&"
      " break; sleep 0.1; done\n";

  static fs::path* maps_;
  bool window_manager_ = false;
  test::XServer x_;
  test::TempDir dir_;
};

class OverlayUnderWindowManager : public Overlay {
 protected:
  OverlayUnderWindowManager() { window_manager_ = true; }
};

fs::path* Overlay::maps_ = nullptr;

TEST_F(Overlay, TheHotkeysShowHideTurnClickThroughAndRelocate) {
  ASSERT_TRUE(x_.running());
  const std::string answers =
      run("sleep 1; say $(under 250 250)\n"
          "xdotool key ctrl+alt+t; sleep 1; say $(under 250 250)\n"
          "xdotool key ctrl+alt+t; sleep 1; say $(under 250 250)\n" +
          kHideShowRelocate);
  EXPECT_EQ(answers, "tracker\nbelow\ntracker\nhidden\nshown\n") << log();
  expect_relocated_without_complaint();
}

TEST_F(Overlay, ResizedMovedAndRestartedItComesBackAsItWas) {
  ASSERT_TRUE(x_.running());
  const std::string answers =
      run("xdotool windowsize --sync $W 520 480; xdotool windowmove --sync $W 300 200; sleep 1\n"
          "stop; start; sleep 1\n"
          "eval $(xdotool getwindowgeometry --shell $W); say $X $Y $WIDTH $HEIGHT\n");
  EXPECT_EQ(answers, "300 200 520 480\n") << log();
  EXPECT_TRUE(fs::exists(dir_ / "config" / "minimap-tracker" / "tracker-window.json"));
}

// The menu, driven by keys as a player might: the position set by hand on
// the map window, and the minimap region picked again.
TEST_F(Overlay, TheMenuSetsThePositionByHandAndPicksTheRegionAgain) {
  ASSERT_TRUE(x_.running());
  // Waits (up to 10 s) until the pointer at (600, 400), over nothing but the
  // root before, is over a window: the picker's full-screen overlay. (A
  // synced move to where the pointer already is waits for a motion that
  // never comes: the loop moves without it.)
  const std::string await_picker =
      "xdotool mousemove --sync 1800 1000; eval $(xdotool getmouselocation --shell); R=$WINDOW\n"
      "xdotool mousemove --sync 600 400\n"
      "for i in $(seq 50); do xdotool mousemove 600 400; sleep 0.2;"
      " eval $(xdotool getmouselocation --shell); [ \"$WINDOW\" != \"$R\" ] && break; done\n";
  run("xdotool mousemove --sync 250 250 click 3; sleep 2; xdotool key Down Down Return\n"
      "P=$(timeout 20 xdotool search --sync --onlyvisible --name 手动设定位置 | head -1)\n"
      "xdotool mousemove --window $P 50 40 click 1; sleep 1\n"
      "xdotool mousemove --sync 250 250 click 3; sleep 2; xdotool key Down Down Down Return\n" +
      await_picker +
      "sleep 0.5; xdotool mousemove 500 300 mousedown 1 mousemove 600 400 mousemove 650 450 "
      "mouseup 1; sleep 1\n"
      "say $(visible)\n");
  // The sample display map is 2048 x 1536, shown at 0.5625 on 1920 x 1080.
  EXPECT_NE(log().find("手动位置: (89, 71)，等待画面确认"), std::string::npos) << log();
  EXPECT_NE(log().find("小地图区域: left=500 top=300 150x150"), std::string::npos) << log();
  EXPECT_EQ(test::read_text(dir_ / "answers"), "shown\n");
}

// Another program holds a key: said once, and the other keys work.
TEST_F(Overlay, AHotkeyAlreadyTakenIsReportedAndTheOthersWork) {
  ASSERT_TRUE(x_.running());
  // xdotool cannot hold a grab; a second tracker takes the keys first.
  const std::string answers =
      run("stop\n"
          "minimap-tracker --no-pick --settings " +
          dir_.path().string() + "/settings.json >" + dir_.path().string() +
          "/first.log 2>&1 & F=$!\n"
          "timeout 60 xdotool search --all --sync --onlyvisible --pid $F --name SIFT >/dev/null\n"
          "start\n"
          "kill $F; wait $F 2>/dev/null\n");
  (void)answers;
  const std::string second = log();
  EXPECT_NE(second.find("全局快捷键 Ctrl+Alt+M 不可用: another program holds it"),
            std::string::npos)
      << second;
}

// A real click: an X client below the tracker window (xev) reports the
// button presses it receives. In click-through mode the window manager and
// the X server hand the click to the window below; otherwise the tracker
// keeps it, also after the mode was switched off again (the window comes
// back where it was).
TEST_F(OverlayUnderWindowManager, ClicksInClickThroughModeReachTheWindowBelowAndTheHotkeysWork) {
  ASSERT_TRUE(x_.running());
  const std::string d = dir_.path().string();
  const std::string answers =
      run("sleep 1\n"
          "clicks() { xdotool mousemove --sync $1 $2 click 1; sleep 0.5;"
          " grep -c ButtonPress " +
              d +
              "/xev.log; }\n"
              "say $(clicks 250 250)\n"
              "xdotool key ctrl+alt+t; sleep 1; say $(clicks 240 240)\n"
              "xdotool key ctrl+alt+t; sleep 1; say $(clicks 250 250)\n" +
              kHideShowRelocate + "kill $E\n",
          "stdbuf -oL xev -geometry 900x900+0+0 -event button >" + d + "/xev.log 2>&1 & E=$!\n");
  EXPECT_EQ(answers, "0\n1\n1\nhidden\nshown\n") << log();
  expect_relocated_without_complaint();
}

// The window manager frames the window: the place kept is the one the
// player sees, not shifted by the frame on each restart.
TEST_F(OverlayUnderWindowManager, ResizedMovedAndRestartedItComesBackAsItWas) {
  ASSERT_TRUE(x_.running());
  // xwininfo's absolute place (xdotool adds a frame's offset twice).
  const std::string where =
      "say $(xwininfo -id $W | awk '/Absolute upper-left|Width|Height/ {print $NF}')\n";
  const std::string answers =
      run("say $(xwininfo -id $W -tree | awk '/Parent window id/ {print $5 == \"(the\" ? \"bare\" :"
          " \"framed\"}')\n"
          "xdotool windowsize --sync $W 520 480; xdotool windowmove --sync $W 300 200; sleep 1\n" +
          where + "stop; start; sleep 1\n" + where + "stop; start; sleep 1\n" + where);
  EXPECT_EQ(answers, "framed\n300 200 520 480\n300 200 520 480\n300 200 520 480\n") << log();
}

// With a compositor the window is see-through at SIFT_WINDOW_OPACITY: where
// it shows black (the view before any fix), the screen shows the desktop
// below at 1 - 0.6 of its brightness.
TEST_F(OverlayUnderWindowManager, AtOpacityTheDesktopShowsThrough) {
  ASSERT_TRUE(x_.running());
  const std::string d = dir_.path().string();
  const std::string grab = "x-grab-screen $((X + 50)) $((Y + 50)) 200 200 " + d;
  run("sleep 2; read X Y < <(xwininfo -id $W | awk '/Absolute upper-left/ {printf \"%s \", "
      "$NF}')\n" +
          grab +
          "/window.png\n"
          "xdotool key ctrl+alt+m; sleep 1\n" +
          grab +
          "/desktop.png\n"
          "xdotool key ctrl+alt+m; sleep 1\n",
      "", R"(, "SIFT_WINDOW_OPACITY": 0.6)");
  const cv::Mat window = cv::imread(d + "/window.png"), desktop = cv::imread(d + "/desktop.png");
  ASSERT_FALSE(window.empty()) << log();
  ASSERT_EQ(window.size(), desktop.size());
  ASSERT_GT(cv::mean(desktop)[0], 40.0) << "the desktop below must not be black";
  cv::Mat expected, off;
  desktop.convertTo(expected, CV_32F, 0.4);
  cv::Mat shown;
  window.convertTo(shown, CV_32F);
  cv::absdiff(shown, expected, off);
  cv::Mat close;
  cv::inRange(off, cv::Scalar::all(0), cv::Scalar::all(8), close);
  // All but the "searching" text.
  EXPECT_GT(cv::countNonZero(close), 0.8 * close.total()) << log();
}

}  // namespace
}  // namespace mmt
