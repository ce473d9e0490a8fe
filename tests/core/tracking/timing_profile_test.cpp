/*
 * Checks how stage times become a line of text, which frame steps write one, and where the line
 * goes. The tests turn a settings record into options, or hand the record itself to the header
 * writer, and then read back the string stream and a log in a temporary folder. Console and log
 * are separate outputs, so a test can switch one off and watch the other. Failures to write are
 * expected as messages on the stream, not as exceptions.
 */
#include "core/tracking/timing_profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// The inputs sit on rounding edges: 2.25 is exact in binary and prints as 2.2 (ties go to even),
// while 0.05 is stored slightly above its decimal value and prints as 0.1. With the threshold at
// 3500, a train size of 3499 is labelled bf and 3500 itself already flann.
TEST(ProfileLine, FixedOneDecimalAndMatcherLabelFromTrainSize) {
  Settings s = shipped_settings("/x");
  StageTimes t;
  t.total = 12.345;
  t.grab = 0.05;
  t.sift_q = 5.0;
  t.knn = 2.25;
  s.set("SIFT_USE_BF_BELOW", std::int64_t{3500});
  EXPECT_EQ(format_profile_line(ProfileOptions::from_settings(s), t, 0, 3499),
            "[SIFT profile] total=12.3ms grab=0.1 prep=0.0 sift_q=5.0 train=0.0 knn(bf)=2.2 "
            "ratio=0.0 pose=0.0 tmpl=0.0 | nq=0 nt=3499");
  EXPECT_NE(
      format_profile_line(ProfileOptions::from_settings(s), t, 7, 3500).find("knn(flann)=2.2"),
      std::string::npos);
  EXPECT_NE(
      format_profile_line(ProfileOptions::from_settings(s), t, 7, 3500).find("| nq=7 nt=3500"),
      std::string::npos);
}

struct CadenceCase {
  std::int64_t every;
  std::vector<int> due;  // among profiled frame steps 1..60
};

// GoogleTest finds this by argument-dependent lookup and shows the interval when a case fails.
void PrintTo(const CadenceCase& c, std::ostream* os) { *os << "every " << c.every; }

class Cadence : public ::testing::TestWithParam<CadenceCase> {};

TEST_P(Cadence, FirstLineThenEveryNth) {
  Settings s = shipped_settings("/x");
  s.set("SIFT_TRACK_PROFILE_EVERY", GetParam().every);
  s.set("SIFT_TRACK_PROFILE_PRINT", true);
  // With no log path the stream is the one place a line can appear, so a non-empty stream means
  // the step was due.
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", std::monostate{});
  std::vector<int> printed;
  for (int i = 1; i <= 60; ++i) {
    std::ostringstream out;
    write_profile_line_if_due(ProfileOptions::from_settings(s), i, {}, 0, 0, out);
    if (!out.str().empty()) printed.push_back(i);
  }
  EXPECT_EQ(printed, GetParam().due);
}

std::vector<int> all_to_60() {
  std::vector<int> v;
  for (int i = 1; i <= 60; ++i) v.push_back(i);
  return v;
}

// Step 1 is due besides the multiples, so 25 gives 1, 25, 50. Intervals of 0 and below act as 1,
// which also rules out a division by zero.
INSTANTIATE_TEST_SUITE_P(Cases, Cadence,
                         ::testing::Values(CadenceCase{25, {1, 25, 50}},
                                           CadenceCase{1, all_to_60()}, CadenceCase{0, all_to_60()},
                                           CadenceCase{-3, all_to_60()},
                                           CadenceCase{30, {1, 30, 60}}));

TEST(ProfileFile, AppendsLinesCreatingTheFolder) {
  test::TempDir dir;
  Settings s = shipped_settings(dir.path());
  const fs::path log = dir / "deep" / "er" / "profile.txt";
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", log.string());
  std::ostringstream out;
  // StageTimes{1.0} fills the first member, the total. Steps 1 and 25 must both be due at the
  // shipped interval, as this test sets none.
  write_profile_line_if_due(ProfileOptions::from_settings(s), 1, StageTimes{1.0}, 3, 4, out);
  write_profile_line_if_due(ProfileOptions::from_settings(s), 25, StageTimes{2.0}, 3, 4, out);
  EXPECT_EQ(out.str(), "");  // printing is off
  const std::string text = test::read_text(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // rfind with position 0 is a prefix test: the first line must survive the second write, so the
  // log is appended to and not truncated.
  EXPECT_EQ(text.rfind("[SIFT profile] total=1.0ms", 0), 0u);
}

TEST(ProfileFile, UnwritableLogIsReportedForEachDueLineAndPrintingGoesOn) {
  test::TempDir dir;
  test::write_text(dir / "file", "x");
  Settings s = shipped_settings(dir.path());
  const fs::path log = dir / "file" / "profile.txt";  // its folder is a file
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", log.string());
  s.set("SIFT_TRACK_PROFILE_PRINT", true);
  std::ostringstream out;
  write_profile_line_if_due(ProfileOptions::from_settings(s), 1, {}, 0, 0, out);
  write_profile_line_if_due(ProfileOptions::from_settings(s), 2, {}, 0, 0, out);  // not due
  write_profile_line_if_due(ProfileOptions::from_settings(s), 25, {}, 0, 0, out);
  const std::string text = out.str();
  const std::string failure =
      "[SIFT profile] 无法写入日志 " + quoted_path_literal(log.string()) + ": ";
  std::size_t failures = 0;
  // Counts by the fixed prefix, since the reason after the colon is not pinned down.
  for (std::size_t p = text.find(failure); p != std::string::npos; p = text.find(failure, p + 1))
    ++failures;
  EXPECT_EQ(failures, 2u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // two failures, two lines
}

TEST(ProfileHeader, WrittenOnlyWhenProfilingWithALogPath) {
  test::TempDir dir;
  Settings s = shipped_settings(dir.path());
  const fs::path log = dir / "p.txt";
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", log.string());
  std::ostringstream out;
  write_profile_run_header(s, out);  // profiling is off
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(out.str(), "");

  s.set("SIFT_TRACK_PROFILE", true);
  write_profile_run_header(s, out);
  EXPECT_EQ(out.str(), "SIFT 分段计时已开启，日志文件: " + log.string() + "\n");
  // regex_match must cover the whole file, so this also proves that a single header was written,
  // led by an empty line.
  EXPECT_TRUE(std::regex_match(
      test::read_text(log),
      std::regex(
          "\n\\[SIFT profile\\] --- session \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ---\n")));

  // A path of blanks counts as no path: nothing is reported although profiling is still on.
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", std::string("   "));
  std::ostringstream quiet;
  write_profile_run_header(s, quiet);
  EXPECT_EQ(quiet.str(), "");

  test::write_text(dir / "file", "x");
  s.set("SIFT_TRACK_PROFILE_LOG_PATH", (dir / "file" / "p.txt").string());
  std::ostringstream failed;
  write_profile_run_header(s, failed);
  // The failure message quotes and escapes the path, whereas the success message above shows it
  // raw.
  EXPECT_EQ(failed.str().rfind("SIFT 分段计时：无法写入日志文件 " +
                                   quoted_path_literal((dir / "file" / "p.txt").string()) + ": ",
                               0),
            0u)
      << failed.str();
}

TEST(QuotedPath, DoublesBackslashesAndEscapesQuotes) {
  EXPECT_EQ(quoted_path_literal(R"(C:\games\it's.txt)"), R"('C:\\games\\it\'s.txt')");
}

}  // namespace
}  // namespace mmt
