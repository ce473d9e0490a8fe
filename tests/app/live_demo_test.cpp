// End to end on a real X server: the demo game shows a moving minimap,
// minimap-tracker --no-pick captures it from the screen, and the track log
// follows what the game showed; the tracker window's screenshot shows the
// display map around the true position with the marker.

#include <gtest/gtest.h>

#include <fstream>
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

TEST(LiveDemo, TheTrackerFollowsTheGameOnTheScreen) {
  test::XServer x;
  ASSERT_TRUE(x.running());
  const fs::path maps = test::shared_sample_maps(cv::Size(2048, 1536));
  test::TempDir dir;
  fs::create_directories(dir / "maps");
  fs::create_symlink(maps / "logic.png", dir / "maps" / "logic.png");
  fs::create_symlink(maps / "display.png", dir / "maps" / "display.png");
  test::write_text(dir / "maps" / "settings.json",
                   R"({"LOGIC_MAP_PATH": "logic.png", "DISPLAY_MAP_PATH": "display.png",
                       "SIFT_ANCHORS_AUTO_NAME": false, "SIFT_ANCHORS_PATH": ")" +
                       (maps / "sift_anchors_live.npz").string() + "\"}");
  // The first start's extraction happens here, not while the game runs.
  ASSERT_EQ(test::run_shell(MMT_BIN_DIR "/minimap-anchors --settings " +
                            (dir / "maps" / "settings.json").string() + " >/dev/null 2>&1"),
            0);

  // The script's bar: 90 % of the fixes within 5 px of what the game showed.
  const fs::path out = dir / "out";
  const int status = test::run_shell(x.env() + "bash " MMT_SOURCE_DIR "/scripts/live-demo.sh " +
                                     MMT_BIN_DIR " " + (dir / "maps").string() + " " +
                                     out.string() + " 14 >" + (dir / "log.txt").string() + " 2>&1");
  std::ifstream log_in(dir / "log.txt");
  std::stringstream log;
  log << log_in.rdbuf();
  ASSERT_EQ(status, 0) << log.str();
  std::cout << log.str();
  EXPECT_NE(log.str().find("exited with status 0"), std::string::npos) << log.str();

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
