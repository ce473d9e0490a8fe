// The minimap-replay tool as a user runs it: arguments, CSV and exit statuses.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

using ToolRun = test::ProgramRun;

// The arguments pass through the shell, which splits them at spaces; the tool's two output files
// land in `dir`, beside the inputs.
ToolRun replay(const std::string& args, const fs::path& dir) {
  return test::run_program(std::string(MMT_REPLAY_BIN) + " " + args, dir);
}

// Gives each test a fresh folder with one textured map used as both logic and display map, a
// working and a broken settings file, and three frames. The frames are exact cuts from that map,
// so the right position for each is known beforehand.
class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ = test::textured_bgr({640, 480}, 41);
    test::write_image(dir_ / "logic.png", map_);
    test::write_image(dir_ / "display.png", map_);
    // The names are relative and run_program does not change the working folder, so the tests rely
    // on the tool looking for them beside the settings file.
    test::write_text(dir_ / "settings.json", R"({"LOGIC_MAP_PATH": "logic.png",
      "DISPLAY_MAP_PATH": "display.png", "SIFT_ANCHORS_AUTO_NAME": false,
      "SIFT_ANCHORS_PATH": "anchors.npz", "SIFT_TEMPLATE_FALLBACK": false})");
    // A start-up failure: no display map.
    test::write_text(dir_ / "broken.json", R"({"LOGIC_MAP_PATH": "logic.png",
      "DISPLAY_MAP_PATH": "missing.png", "SIFT_ANCHORS_AUTO_NAME": false,
      "SIFT_ANCHORS_PATH": "anchors.npz"})");
    fs::create_directories(dir_ / "frames");
    // Whole "screens" of 220 x 200 with the minimap at (30, 20).
    for (int i = 0; i < 3; ++i) {
      cv::Mat screen(200, 220, CV_8UC3, cv::Scalar(10, 10, 10));
      // Frame i shows the map from (200 + 5i, 150), so its centre is map point (275 + 5i, 225): x
      // is 275, 280 and 285. The last cut ends at x = 360 and y = 300, well inside the 640 x 480
      // map.
      map_(cv::Rect(200 + 5 * i, 150, 150, 150)).copyTo(screen(cv::Rect(30, 20, 150, 150)));
      test::write_image(dir_ / "frames" / ("f" + std::to_string(i) + ".png"), screen);
    }
  }
  std::string settings() const { return "--settings " + (dir_ / "settings.json").string(); }

  test::TempDir dir_;
  cv::Mat map_;
};

TEST_F(ReplayTool, WritesOneCsvRowPerFrameAndASummary) {
  const fs::path csv = dir_ / "track.csv";
  // The crop repeats the rectangle that SetUp pastes the minimap into; change both together.
  ToolRun r = replay(
      (dir_ / "frames").string() + " " + settings() + " --crop 30,20,150,150 --out " + csv.string(),
      dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  // The header is compared whole, so a new or moved column fails here and in the other tests that
  // spell it out.
  EXPECT_EQ(line, "frame,x,y,lost_frames,inertial,ms,map,state,confidence,seq");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::getline(in, line));
    int frame, x, y, lf, inertial, seq;
    double ms, confidence;
    char map[16] = {}, state[16] = {};
    // All ten fields must convert. An empty x or map field would stop the scan early and lower the
    // count, and the width 15 leaves room for the terminator in the 16-byte arrays.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d,%d,%d,%lf,%15[^,],%15[^,],%lf,%d", &frame, &x, &y,
                          &lf, &inertial, &ms, map, state, &confidence, &seq),
              10)
        << line;
    EXPECT_EQ(frame, i);
    // One pixel of error is allowed around the centre worked out in SetUp, so frame 2 may report x
    // from 284 to 286.
    EXPECT_LE(std::abs(x - (275 + 5 * i)), 1) << line;
    EXPECT_LE(std::abs(y - 225), 1) << line;
    EXPECT_EQ(inertial, 0);
    std::string ms_text = line;
    // Five fields are dropped to bring ms to the front, and the rest is cut at the next comma.
    // From "0,275,225,0,0,12.34,main" this leaves "12.34", whose third character from the end is
    // the point.
    for (int field = 0; field < 5; ++field) ms_text.erase(0, ms_text.find(',') + 1);
    ms_text.erase(ms_text.find(','));
    EXPECT_EQ(ms_text.substr(ms_text.size() - 3, 1), ".") << line;  // two decimals
    EXPECT_STREQ(map, "main");
    EXPECT_STREQ(state, "tracking");
    EXPECT_GT(confidence, 0.0);
    // seq counts from 1 while frame counts from 0.
    EXPECT_EQ(seq, i + 1);
  }
  EXPECT_NE(r.err.find("3 frames, 3 fixes, 0 inertial holds, 0 no position"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("正在提取逻辑地图 SIFT"), std::string::npos);  // start-up lines as usual
}

TEST_F(ReplayTool, DrawsTheRouteOnTheDisplayMap) {
  const fs::path png = dir_ / "route.png";
  ToolRun r = replay((dir_ / "frames").string() + " " + settings() +
                         " --crop 30,20,150,150 --plot " + png.string(),
                     dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const cv::Mat route = cv::imread(png.string());
  ASSERT_FALSE(route.empty());
  EXPECT_LT(route.cols, map_.cols);  // cropped around the track
  EXPECT_NE(r.err.find("route drawn into"), std::string::npos) << r.err;
}

// The route of a track already written: the tracker's live route log (five
// columns in older logs, no map) or a replay's CSV.
TEST_F(ReplayTool, DrawsTheRouteOfALiveRouteLog) {
  // Besides plain fixes, the log holds an inertial row (3) and a row without a position (4), so
  // the reader has to get past both.
  test::write_text(dir_ / "live.csv",
                   "unix_ms,x,y,lost_frames,inertial\n1,300,200,0,0\n2,310,205,0,0\n"
                   "3,310,205,1,1\n4,,,0,0\n5,330,220,0,0\n");
  const fs::path png = dir_ / "live.png";
  ToolRun r = replay(
      "--route-of " + (dir_ / "live.csv").string() + " --plot " + png.string() + " " + settings(),
      dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(cv::imread(png.string()).empty());

  // Never over the track it reads, and only with a picture to draw.
  r = replay("--route-of " + (dir_ / "live.csv").string() + " --plot " +
                 (dir_ / "live.csv").string() + " " + settings(),
             dir_.path());
  // Status 2 stands for a command line that is refused, here because the picture would replace the
  // track it is drawn from.
  EXPECT_EQ(r.status, 2) << r.err;
  r = replay("--route-of " + (dir_ / "live.csv").string() + " " + settings(), dir_.path());
  EXPECT_EQ(r.status, 2) << r.err;
  // The command line is in order this time and the file's content is at fault, hence status 1
  // instead of 2.
  test::write_text(dir_ / "odd.csv", "a,b\n1,2\n");
  r = replay(
      "--route-of " + (dir_ / "odd.csv").string() + " --plot " + png.string() + " " + settings(),
      dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no x, y and inertial columns"), std::string::npos) << r.err;
}

// A map set: the CSV names each frame's map, and each map visited has its
// own route picture.
TEST_F(ReplayTool, AMapSetRunNamesTheMapAndDrawsARoutePerMap) {
  fs::create_directories(dir_ / "cave");
  // The frames are cut from the top map. Another seed and size make the cave a different picture,
  // so no frame should be placed on it, which the missing route-cave.png below depends on.
  const cv::Mat cave = test::textured_bgr({400, 300}, 42);
  test::write_image(dir_ / "cave" / "logic.png", cave);
  test::write_image(dir_ / "cave" / "display.png", cave);
  test::write_text(dir_ / "maps.json", R"({"maps": [
      {"id": "top", "logic": "logic.png", "display": "display.png"},
      {"id": "cave", "logic": "cave/logic.png", "display": "cave/display.png"}]})");
  test::write_text(dir_ / "set.json", R"({"SIFT_MAP_SET": "maps.json",
      "SIFT_ANCHORS_AUTO_NAME": false, "SIFT_ANCHORS_PATH": "anchors.npz",
      "SIFT_TEMPLATE_FALLBACK": false})");
  const fs::path csv = dir_ / "track.csv";
  ToolRun r = replay((dir_ / "frames").string() + " --settings " + (dir_ / "set.json").string() +
                         " --crop 30,20,150,150 --out " + csv.string() + " --plot " +
                         (dir_ / "route.png").string(),
                     dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The commas on both sides tie the match to whole fields: a map called "top" directly followed
  // by the state "tracking".
  EXPECT_NE(test::read_text(csv).find(",top,tracking,"), std::string::npos);
  // The name given to --plot is not used as it stands: the map's id goes in before the extension,
  // so route.png becomes route-top.png.
  EXPECT_TRUE(fs::exists(dir_ / "route-top.png")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "route-cave.png"));       // not visited
  EXPECT_TRUE(fs::exists(dir_ / "sift_anchors_top.npz"));  // beside SIFT_ANCHORS_PATH, by id
  // Expected although no frame shows the cave: anchors are made for the whole set, not on the
  // first visit to a map.
  EXPECT_TRUE(fs::exists(dir_ / "sift_anchors_cave.npz"));
}

// No route to draw: the picture is reported missing, the track is still written.
TEST_F(ReplayTool, ARouteWithoutPositionsStillWritesTheTrack) {
  fs::create_directories(dir_ / "blank");
  // A single flat colour offers no features to match, so no frame can get a position. At 150 x 150
  // these are bare minimaps and need no --crop.
  for (int i = 0; i < 3; ++i)
    cv::imwrite((dir_ / "blank" / ("f" + std::to_string(i) + ".png")).string(),
                cv::Mat(150, 150, CV_8UC3, cv::Scalar(90, 90, 90)));
  const fs::path csv = dir_ / "track.csv", png = dir_ / "route.png";
  ToolRun r = replay((dir_ / "blank").string() + " " + settings() + " --out " + csv.string() +
                         " --plot " + png.string(),
                     dir_.path());
  // The run reports failure for the missing picture even though the track below is complete.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("no position to plot"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(png));
  // rfind with position 0 tests for a prefix. The row "0,,," is frame 0 with x and y left empty,
  // not written as zeros.
  EXPECT_EQ(test::read_text(csv).rfind(
                "frame,x,y,lost_frames,inertial,ms,map,state,confidence,seq\n0,,,", 0),
            0u);
}

// Start-up lines and the summary go to standard error, so standard output has to begin with the
// header at once, ready to be piped into another program.
TEST_F(ReplayTool, CsvGoesToStandardOutputWithoutOut) {
  ToolRun r =
      replay((dir_ / "frames").string() + " " + settings() + " --crop 30,20,150,150", dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("frame,x,y,lost_frames,inertial,ms,map,state,confidence,seq\n0,", 0), 0u)
      << r.out;
}

// One bad command line and the answer expected for it. The cases are built before any test folder
// exists and its name is random, so paths carry a placeholder that the test fills in.
struct FailCase {
  const char* name;
  std::string args;  // {dir} stands for the test folder
  int status;
  // A part of the message is enough; the test looks for it in both output streams.
  const char* says;
};

// GoogleTest finds this through the argument's type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// SetUp of ReplayTool runs for each case, so every one starts from its own folder and sees nothing
// that another case wrote.
class ReplayFailures : public ReplayTool, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ReplayFailures, ExitWithAClearMessage) {
  std::string args = GetParam().args;
  // The search starts over after each replacement, so a line may hold several placeholders. It
  // ends because the folder's path does not itself contain "{dir}", whose length is the 5.
  for (std::size_t p; (p = args.find("{dir}")) != std::string::npos;)
    args.replace(p, 5, dir_.path().string());
  // These serve particular cases: a folder with no images, and a file with an image's name but no
  // image in it. The latter is also the existing file that --plot and --out both name.
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "bad");
  test::write_text(dir_ / "bad" / "a.png", "not an image");
  ToolRun r = replay(args, dir_.path());
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE((r.err + r.out).find(GetParam().says), std::string::npos) << r.err;
}

// Refused arguments end in 2, inputs that turn out unusable in 1, and help in 0. In crop_outside,
// 100 + 150 = 250 exceeds both sides of the 220 x 200 frame. The new-file case spells one path in
// two ways while no such file exists, so neither comparing the texts nor looking at existing files
// would catch it. The names become test names and must be unique, with letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayFailures,
    ::testing::Values(FailCase{"no_input", "", 2, "usage"},
                      FailCase{"unknown_option", "{dir}/frames --bogus", 2, "usage"},
                      FailCase{"bad_crop_text", "{dir}/frames --crop 1,2,3", 2, "--crop"},
                      FailCase{"help", "--help", 0, "usage: minimap-replay"},
                      FailCase{"missing_input", "{dir}/nothing --settings {dir}/settings.json", 1,
                               "does not exist"},
                      FailCase{"empty_folder", "{dir}/empty --settings {dir}/settings.json", 1,
                               "holds no image files"},
                      FailCase{"unreadable_frame", "{dir}/bad --settings {dir}/settings.json", 1,
                               "a.png"},
                      FailCase{"not_a_video", "{dir}/settings.json --settings {dir}/settings.json",
                               1, "as a video"},
                      FailCase{"crop_outside",
                               "{dir}/frames --settings {dir}/settings.json --crop 100,100,150,150",
                               1, "lies outside the 220x200 frame"},
                      FailCase{"bad_settings", "{dir}/frames --settings {dir}/frames/f0.png", 1,
                               "not valid JSON"},
                      FailCase{"plot_not_an_image",
                               "{dir}/frames --settings {dir}/settings.json --plot {dir}/route.txt",
                               2, "--plot wants an image"},
                      FailCase{"plot_over_an_input",
                               "{dir}/frames --settings {dir}/settings.json --plot {dir}/logic.png",
                               2, "refusing to write over it"},
                      FailCase{"plot_and_out_one_new_file",
                               "{dir}/frames --settings {dir}/settings.json --plot {dir}/r.png "
                               "--out {dir}/./r.png",
                               2, "--plot and --out name the same file"},
                      FailCase{"plot_and_out_one_existing_file",
                               "{dir}/frames --settings {dir}/settings.json --plot {dir}/bad/a.png "
                               "--out {dir}/bad/a.png",
                               2, "--plot and --out name the same file"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- where the track goes: never over an input, whole or not at all -------------

struct OutCase {
  const char* name;
  std::string input;  // {dir} stands for the test folder
  std::string out;
  // These come after the usual --settings, so a second --settings here has to win over the first;
  // the start-up failure case relies on that.
  const char* args;  // more arguments
  int status;
  const char* says;
  bool input_kept;  // the file at `out` keeps its bytes
};

void PrintTo(const OutCase& c, std::ostream* os) { *os << c.name; }

class ReplayOutput : public ReplayTool, public ::testing::WithParamInterface<OutCase> {};

TEST_P(ReplayOutput, NeverDestroysAFileAndTellsTheTruth) {
  const OutCase& c = GetParam();
  auto expand = [this](std::string t) {
    for (std::size_t p; (p = t.find("{dir}")) != std::string::npos;)
      t.replace(p, 5, dir_.path().string());
    return t;
  };
  const std::string out = expand(c.out);
  // /dev/full, which fails each write as a full disk would, does not exist on every system; its
  // case is skipped there.
  if (out.rfind("/dev/", 0) == 0 && !fs::exists(out)) GTEST_SKIP() << "no " << out << " here";
  test::write_text(dir_ / "earlier.csv", "an earlier track\n");
  // Only a regular file is read: /dev/full is a device that delivers zero bytes without end, so
  // reading it would never finish. Its case leaves input_kept false for the same reason.
  const std::string before = fs::is_regular_file(out) ? test::read_text(out) : "";
  const ToolRun r = replay(
      expand(c.input) + " " + settings() + " " + expand(c.args) + " --out " + out, dir_.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  if (c.input_kept) {
    EXPECT_EQ(test::read_text(out), before);
  }
  // Whether the run succeeded or failed, no temporary file may stay behind in the test folder.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// The first three cases name an input as the output, once by way of "frames/..", so the check must
// see through different spellings of a path. The full disk case needs the crop to get as far as
// writing its track. The last one fails at start-up because broken.json names a display map that
// is not there, and the earlier track must survive that.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayOutput,
    ::testing::Values(OutCase{"the_settings_file", "{dir}/frames", "{dir}/settings.json", "", 2,
                              "is one of the run's inputs", true},
                      OutCase{"a_frame_of_the_recording", "{dir}/frames", "{dir}/frames/f1.png", "",
                              2, "is one of the run's inputs", true},
                      OutCase{"the_logic_map_by_another_name", "{dir}/frames",
                              "{dir}/frames/../logic.png", "", 2, "is one of the run's inputs",
                              true},
                      OutCase{"a_full_disk", "{dir}/frames", "/dev/full", "--crop 30,20,150,150", 1,
                              "No space left on device", false},
                      OutCase{"a_start_up_failure_keeps_the_earlier_track", "{dir}/frames",
                              "{dir}/earlier.csv", "--settings {dir}/broken.json", 1,
                              "程序启动失败", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace mmt
