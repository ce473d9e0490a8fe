// The logs the program appends to: a wrong path costs nothing. No FIFO or
// device blocks the caller, nothing but a log of ours is appended to, and no
// input of the run is ever written.

#include "core/os/log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "core/settings/config.h"
#include "core/tracking/timing_profile.h"
#include "core/tracking/track_log.h"
#include "test_support.h"

namespace mmt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The start of the header line by which a log is recognised. Longer headers that begin with it
// pass too.
constexpr const char* kSignature = "unix_ms,x,y";

struct TargetCase {
  const char* name;
  std::function<void(const fs::path&)> make;  // what the path names before the write
  const char* refusal;                        // part of the reason, or "" when written
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class LogTargets : public ::testing::TestWithParam<TargetCase> {};

// Each case puts something at the log path, appends one line and checks both the answer and the
// bytes. The settings file is passed as an input of the run and must come through unchanged in
// every case.
TEST_P(LogTargets, AreWrittenOnlyWhenTheyAreLogsOfOurs) {
  TempDir dir;
  const fs::path path = dir / "route.csv";
  const fs::path input = dir / "settings.json";
  test::write_text(input, "{\"VIEW_SIZE\": 300}\n");
  // Runs after the settings file is written, because the link cases point at it.
  GetParam().make(path);
  // Follows symbolic links, so a link to the settings file counts as regular and its text is
  // compared later. A FIFO, a device and a folder do not count, and so are never read here;
  // reading a FIFO without a writer would block.
  const bool regular_before = fs::is_regular_file(path);
  const std::string before = regular_before ? test::read_text(path) : "";

  // Returns the reason for a refusal, or an empty string once the line is written.
  const std::string error = append_to_log(path, "1,2,3\n", {kSignature, {input}});
  const std::string refusal = GetParam().refusal;
  if (refusal.empty()) {
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::read_text(path), before + "1,2,3\n");
  } else {
    EXPECT_NE(error.find(refusal), std::string::npos) << error;
    if (regular_before) {
      EXPECT_EQ(test::read_text(path), before);
    }
  }
  EXPECT_EQ(test::read_text(input), "{\"VIEW_SIZE\": 300}\n");
}

// A symbolic link can be resolved to the name of its target, but a hard link is an equal second
// name, so the files themselves must be compared and not their paths. The case names contain
// spaces, which gtest does not accept in test names, so they are shown through PrintTo instead of
// a name generator.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogTargets,
    ::testing::Values(
        TargetCase{"new", [](const fs::path&) {}, ""},
        TargetCase{"empty", [](const fs::path& p) { test::write_text(p, ""); }, ""},
        TargetCase{
            "a log of ours",
            [](const fs::path& p) { test::write_text(p, "unix_ms,x,y,lost_frames\n1,,,0\n"); }, ""},
        TargetCase{"ours after blank lines",
                   [](const fs::path& p) { test::write_text(p, "\n\nunix_ms,x,y\n"); }, ""},
        TargetCase{"someone else's file",
                   [](const fs::path& p) { test::write_text(p, "{\"VIEW_SIZE\": 300}\n"); },
                   "not a log of ours"},
        TargetCase{"a map", [](const fs::path& p) { test::write_text(p, "\x89PNG\r\n\x1a\n...."); },
                   "not a log of ours"},
        TargetCase{
            "the settings file",
            [](const fs::path& p) { fs::create_symlink(p.parent_path() / "settings.json", p); },
            "one of this run's inputs"},
        TargetCase{
            "the settings file by a hard link",
            [](const fs::path& p) { fs::create_hard_link(p.parent_path() / "settings.json", p); },
            "one of this run's inputs"},
        TargetCase{"a folder", [](const fs::path& p) { fs::create_directories(p); }, "directory"},
        TargetCase{"a FIFO without a reader",
                   [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                   "not a regular file"},
        TargetCase{"a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
                   "not a regular file"}));

Settings track_log_settings(const fs::path& log, const fs::path& settings_file) {
  Settings s = shipped_settings(settings_file.parent_path());
  s.set("SIFT_TRACK_LOG_PATH", log.string());
  // Records which file the settings came from, so that the log can treat it as an input of the
  // run.
  s.set_source_file(settings_file);
  return s;
}

// The route log named after the settings file used to append CSV lines to
// it, so that the next start failed on "not valid JSON".
TEST(TrackLogFile, NeverWritesTheSettingsFileOrAMapAndSaysWhyOnce) {
  TempDir dir;
  const fs::path settings_file = dir / "settings.json";
  test::write_text(settings_file, "{}\n");
  std::ostringstream out;
  // The same path is both the log and the source of the settings.
  TrackLog log(track_log_settings(settings_file, settings_file), out);
  for (int i = 0; i < 3; ++i) log.append(1000 + i, {1, 2, 0, false, std::nullopt});
  EXPECT_EQ(test::read_text(settings_file), "{}\n");
  const std::string said = out.str();
  EXPECT_NE(said.find("one of this run's inputs"), std::string::npos) << said;
  // The first and the last occurrence are at the same place, so three refused appends do not
  // repeat the message.
  EXPECT_EQ(said.find("cannot write"), said.rfind("cannot write"));  // once

  Settings with_map = track_log_settings(dir / "display.png", settings_file);
  with_map.set("DISPLAY_MAP_PATH", (dir / "display.png").string());
  // Written before the log is created, so the log meets an existing file that starts with the PNG
  // signature.
  test::write_text(dir / "display.png", "\x89PNG\r\n\x1a\nrest");
  TrackLog onto_map(with_map, out);
  onto_map.append(1, {1, 2, 0, false, std::nullopt});
  EXPECT_EQ(test::read_text(dir / "display.png"), "\x89PNG\r\n\x1a\nrest");
}

TEST(TrackLogFile, StartsWithTheHeaderAndAppendsAcrossRuns) {
  TempDir dir;
  const fs::path route = dir / "route.csv";
  // The second pass builds a new TrackLog on the file left by the first. It must add its rows
  // without a second header.
  for (int run = 0; run < 2; ++run) {
    std::ostringstream out;
    TrackLog log(track_log_settings(route, dir / "settings.json"), out);
    // The map name is the last argument but comes before the state in the file. Confidence is
    // written with three decimals, so 0.9 becomes 0.900.
    log.append(10 + run, {5, 6, 0, false, std::nullopt, TrackState::tracking, 0.9, 1, "main"});
    // A lost position leaves its two columns empty, as in "20,,,3", so that the later columns keep
    // their places.
    log.append(20 + run, {std::nullopt, std::nullopt, 3, false, std::nullopt, TrackState::lost, 0.0,
                          2, "main"});
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(test::read_text(route),
            "unix_ms,x,y,lost_frames,inertial,map,state,confidence,seq\n"
            "10,5,6,0,0,main,tracking,0.900,1\n20,,,3,0,main,lost,0.000,2\n"
            "11,5,6,0,0,main,tracking,0.900,1\n21,,,3,0,main,lost,0.000,2\n");
}

// A route recorded by an older version keeps its five columns: a reader of
// that file sees no row longer than its header.
TEST(TrackLogFile, ALogWithTheFiveColumnHeaderGoesOnWithFive) {
  TempDir dir;
  const fs::path route = dir / "route.csv";
  // The lines end in CR LF, so the header must be recognised with the CR still attached. The added
  // row ends in LF alone.
  test::write_text(route, "unix_ms,x,y,lost_frames,inertial\r\n10,5,6,0,0\r\n");
  std::ostringstream out;
  TrackLog log(track_log_settings(route, dir / "settings.json"), out);
  // Carries map, state, confidence and sequence number too, but the existing header decides what
  // is written: only the first five columns.
  log.append(11, {7, 8, 0, false, std::nullopt, TrackState::tracking, 0.9, 1, "main"});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(test::read_text(route),
            "unix_ms,x,y,lost_frames,inertial\r\n10,5,6,0,0\r\n11,7,8,0,0\n");
}

TEST(ProfileLogFile, AFifoIsRefusedWithoutBlockingAndTheRunHeaderKeepsItsLog) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  Settings s = shipped_settings(dir.path());
  s.set("SIFT_TRACK_PROFILE", true);
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", (dir / "fifo").string());
  std::ostringstream out;
  // Opening a FIFO for writing normally waits until someone reads it, so a plain open would hang
  // the test here.
  write_profile_run_header(s, out);  // returns: nothing waits for a reader
  EXPECT_NE(out.str().find("not a regular file"), std::string::npos) << out.str();

  // A profile log begins with a blank line and the run header: still ours.
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", (dir / "profile.txt").string());
  write_profile_run_header(s, out);
  // The second call finds the file that the first one began with a blank line and must still
  // accept it.
  write_profile_run_header(s, out);
  const std::string text = test::read_text(dir / "profile.txt");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("\n[SIFT profile] --- session ", 0), 0u) << text;
  // Looks for a second "session" after the first, which shows that the second header was added and
  // did not replace the first.
  EXPECT_NE(text.find("session", text.find("session") + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace mmt
