// The frame step's state machines, each driven through a script of frames
// with what it must answer at every step.

#include "core/tracking/frame_states.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace mmt {
namespace {

// ---- blackout run ---------------------------------------------------------------

struct BlackoutCase {
  const char* name;
  std::int64_t min_frames;
  std::string frames;   // B: black, U: usable
  std::string answers;  // per frame: 1 when it answers true
};

void PrintTo(const BlackoutCase& c, std::ostream* os) { *os << c.name; }

class BlackoutRuns : public ::testing::TestWithParam<BlackoutCase> {};

TEST_P(BlackoutRuns, RelocateOnceAfterARunLongEnough) {
  const BlackoutCase& c = GetParam();
  BlackoutRun run(c.min_frames);
  std::string got;
  for (const char f : c.frames)
    got += (f == 'B' ? run.black_frame() : run.usable_frame()) ? '1' : '0';
  EXPECT_EQ(got, c.answers) << c.frames;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlackoutRuns,
    ::testing::Values(BlackoutCase{"no blackout", 2, "UUU", "000"},
                      BlackoutCase{"one black frame is a flicker", 2, "UBUU", "0000"},
                      BlackoutCase{"two relocate the next usable frame only", 2, "BBUU", "0110"},
                      BlackoutCase{"a long run says so on every black frame", 2, "BBBBU", "01111"},
                      BlackoutCase{"runs are counted afresh", 3, "BBUBBBU", "0000011"},
                      BlackoutCase{"a minimum below one counts as one", 0, "BUU", "110"}));

// ---- occlusion ------------------------------------------------------------------

struct OcclusionStep {
  char kind;      // F: a fix, N: no fix, H: ask holds(), L: the frame goes past the cover
  int keypoints;  // for F and N; for L, the keypoints the frame shows
  bool answer;    // enters() for F and N; for L: holds() false and leave() as given
};

struct OcclusionCase {
  const char* name;
  std::vector<OcclusionStep> steps;
};

void PrintTo(const OcclusionCase& c, std::ostream* os) { *os << c.name; }

class Occlusions : public ::testing::TestWithParam<OcclusionCase> {};

// Shipped counts: at most 4 keypoints count toward a cover, 3 frames here
// declare it, 10 keypoints (or SIFT_MINIMAP_MIN_KP, 8) resume.
TEST_P(Occlusions, EnterAfterARunAndLeaveOnTexture) {
  OcclusionOptions o{4, 3, 10, 0};
  Occlusion occ(o, 8);
  int k = 0;
  for (const OcclusionStep& s : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(k++));
    if (s.kind == 'L') {
      EXPECT_FALSE(occ.holds(s.keypoints));
      EXPECT_EQ(occ.leave(), s.answer);
    } else if (s.kind == 'H') {
      EXPECT_EQ(occ.holds(s.keypoints), s.answer);
    } else {
      EXPECT_EQ(occ.enters(s.kind == 'F', s.keypoints), s.answer);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Occlusions,
    ::testing::Values(OcclusionCase{"three bare frames cover",
                                    {{'N', 0, false},
                                     {'N', 4, false},
                                     {'N', 2, true},
                                     {'H', 9, true},
                                     {'H', 3, true},
                                     {'L', 10, true},
                                     {'L', 10, false}}},
                      OcclusionCase{"a textured frame restarts the run",
                                    {{'N', 0, false},
                                     {'N', 0, false},
                                     {'N', 5, false},
                                     {'N', 0, false},
                                     {'N', 0, false},
                                     {'N', 0, true}}},
                      OcclusionCase{"a fix ends the cover and the run",
                                    {{'N', 0, false},
                                     {'N', 0, false},
                                     {'N', 0, true},
                                     {'F', 0, false},
                                     {'H', 0, false},
                                     {'N', 0, false}}},
                      OcclusionCase{
                          "every further bare frame says covered",
                          {{'N', 0, false}, {'N', 0, false}, {'N', 0, true}, {'N', 0, true}}}));

// ---- probe motion ---------------------------------------------------------------

constexpr double kNext = -1.0;  // a capture time one on from the last

struct Placement {
  double x, y, heading, scale;
  double t = kNext;  // when the frame was captured
};

struct MotionCase {
  const char* name;
  std::vector<Placement> placed;  // consecutive frames
  bool halt;                      // the player stopped after the last one
  Placement next;                 // what the next frame is predicted to show, and when
};

void PrintTo(const MotionCase& c, std::ostream* os) { *os << c.name; }

class ProbeMotions : public ::testing::TestWithParam<MotionCase> {};

TEST_P(ProbeMotions, PredictTheNextFrame) {
  const MotionCase& c = GetParam();
  const auto at = [](const Placement& p) { return cv::Point2d(p.x, p.y); };
  double t = c.placed[0].t == kNext ? 0.0 : c.placed[0].t;
  const auto when = [&t](const Placement& p) { return t = p.t == kNext ? t + 1.0 : p.t; };
  ProbeMotion m = ProbeMotion::start(at(c.placed[0]), c.placed[0].heading, c.placed[0].scale, t);
  for (std::size_t i = 1; i < c.placed.size(); ++i)
    m = m.then(at(c.placed[i]), c.placed[i].heading, c.placed[i].scale, when(c.placed[i]));
  if (c.halt) m.halt(t + 1.0);
  const double next = when(c.next);
  EXPECT_NEAR(m.next_at(next).x, c.next.x, 1e-9);
  EXPECT_NEAR(m.next_at(next).y, c.next.y, 1e-9);
  EXPECT_NEAR(m.next_heading(next), c.next.heading, 1e-9);
  EXPECT_NEAR(m.next_scale(next), c.next.scale, 1e-9);
}

// Rates are smoothed over frames (half the last rate, half the new one), so
// a steady turn or zoom is predicted more closely frame by frame while a
// heading that only wavers is not pushed on.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeMotions,
    ::testing::Values(
        MotionCase{"one frame: it stays", {{5, 6, 30, 2}}, false, {5, 6, 30, 2}},
        MotionCase{"it moves on", {{0, 0, 0, 1}, {3, 4, 0, 1}}, false, {6, 8, 0, 1}},
        MotionCase{"a steady turn is caught up with",
                   {{0, 0, 10, 1}, {0, 0, 14, 1}, {0, 0, 18, 1}, {0, 0, 22, 1}},
                   false,
                   {0, 0, 25.5, 1}},
        MotionCase{"a wavering heading is barely pushed on",
                   {{0, 0, 10, 1}, {0, 0, 14, 1}, {0, 0, 10, 1}},
                   false,
                   {0, 0, 9, 1}},
        MotionCase{"across south", {{0, 0, 178, 1}, {0, 0, -178, 1}}, false, {0, 0, -176, 1}},
        MotionCase{"a jump of the heading is no turn",
                   {{0, 0, 10, 1}, {0, 0, 14, 1}, {0, 0, 60, 1}},
                   false,
                   {0, 0, 60, 1}},
        MotionCase{"a steady zoom",
                   {{0, 0, 0, 1.0}, {0, 0, 0, 1.04}, {0, 0, 0, 1.04 * 1.04}},
                   false,
                   {0, 0, 0, 1.04 * 1.04 * std::sqrt(std::sqrt(1.04) * 1.04)}},
        MotionCase{"a jump of the scale is no zoom",
                   {{0, 0, 0, 1.0}, {0, 0, 0, 1.5}},
                   false,
                   {0, 0, 0, 1.5}},
        MotionCase{"stopped", {{0, 0, 10, 1}, {3, 4, 14, 1.04}}, true, {3, 4, 14, 1.04}},
        // A live capture's steps differ in length (a full step takes longer,
        // so the game has moved further by the next capture): the motion
        // goes on over the time that passed.
        MotionCase{"a long step after a short one",
                   {{0, 0, 0, 1, 0.0}, {4, 0, 0, 1, 1.0}},
                   false,
                   {12, 0, 0, 1, 3.0}},
        MotionCase{"a short step after a long one",
                   {{0, 0, 0, 1, 0.0}, {8, 0, 0, 1, 2.0}},
                   false,
                   {12, 0, 0, 1, 3.0}},
        MotionCase{"a turn measured over steps of any length",
                   {{0, 0, 0, 1, 0.0}, {0, 0, 4, 1, 1.0}, {0, 0, 12, 1, 3.0}},
                   false,
                   {0, 0, 15, 1, 4.0}},
        MotionCase{"a zoom over two steps",
                   {{0, 0, 0, 1.0, 0.0}, {0, 0, 0, 1.04, 1.0}},
                   false,
                   {0, 0, 0, 1.04 * std::pow(std::sqrt(1.04), 2), 3.0}},
        MotionCase{"a gap longer than four steps is predicted as four",
                   {{0, 0, 0, 1, 0.0}, {3, 0, 0, 1, 1.0}},
                   false,
                   {15, 0, 0, 1, 10.0}},
        MotionCase{"seconds or frames: only the ratio of the steps counts",
                   {{0, 0, 0, 1, 100.00}, {4, 0, 0, 1, 100.04}},
                   false,
                   {14, 0, 0, 1, 100.14}}));

// ---- probe schedule -------------------------------------------------------------

// Script: D: due() must be true, d: due() must be false, P: placed with a
// strong score, p: with a weak one, X: failed, S: a full step.
struct ProbeCase {
  const char* name;
  std::int64_t max_run;
  std::string script;
  std::int64_t sure_run = 0;  // runs of strong placements (score 0.6 and over)
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeSchedules : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeSchedules, RunAndBackOff) {
  ProbeSchedule p(GetParam().max_run, GetParam().sure_run, 0.6);
  int k = 0;
  for (const char c : GetParam().script) {
    SCOPED_TRACE(std::string("step ") + std::to_string(k++) + " '" + c + "'");
    switch (c) {
      case 'D':
        EXPECT_TRUE(p.due());
        break;
      case 'd':
        EXPECT_FALSE(p.due());
        break;
      case 'P':
        p.placed(0.9);
        break;
      case 'p':
        p.placed(0.5);
        break;
      case 'X':
        p.failed();
        break;
      case 'S':
        p.full_step();
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeSchedules,
    ::testing::Values(
        ProbeCase{"at most four in a row, then a full step", 4, "DPDPDPDPdSDP"},
        ProbeCase{"none when switched to zero", 0, "dSd"},
        ProbeCase{"two failures cost nothing", 4, "DXDXD"},
        // 3 failures: wait 1; 4: wait 3; 5 and on: wait 7.
        ProbeCase{"back-off of 1, 3, then 7 frames", 100,
                  "XXX"
                  "dD"
                  "X"
                  "dddD"
                  "X"
                  "dddddddD"
                  "X"
                  "dddddddD"},
        ProbeCase{"a success ends the back-off", 100, "XXXdDPXDXDXdD"},
        ProbeCase{"strong placements run on to the sure run", 2, "DPDPDPDPdSDP", 4},
        ProbeCase{"a weak one in the run ends it at the usual length", 2, "DPDpdSDPDPDPDpd", 6},
        ProbeCase{"a weak one past the usual length ends it at once", 2, "DPDPDPDpdSDPDPD", 6},
        ProbeCase{"a full step forgives a weak run", 2, "DpDpdSDPDPDPDPd", 4},
        ProbeCase{"no probing when the usual run is zero", 0, "dSd", 6}));

// ---- relocation -----------------------------------------------------------------

// Script per frame: B: after a blackout or cover, N: an ordinary frame, O: an
// ordinary frame without a lock; then F (fixed) or - (no fix); the answer
// is whether the frame relocates.
struct RelocationCase {
  const char* name;
  bool until_fix;
  std::vector<std::string> frames;  // "B-", "NF", ...
  std::string answers;
};

void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }

class Relocations : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(Relocations, LastUntilAFixOrOneFrame) {
  Relocation r(GetParam().until_fix);
  std::string got;
  for (const std::string& f : GetParam().frames) {
    got += r.begin(f[0] == 'B', f[0] != 'O') ? '1' : '0';
    r.end(f[1] == 'F');
  }
  EXPECT_EQ(got, GetParam().answers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Relocations,
    ::testing::Values(
        RelocationCase{"ordinary frames never relocate", true, {"N-", "NF"}, "00"},
        RelocationCase{"until the first fix", true, {"B-", "N-", "N-", "NF", "N-"}, "11110"},
        RelocationCase{"one frame only when switched", false, {"B-", "N-"}, "10"},
        RelocationCase{
            "nothing to move away from without a lock", true, {"B-", "O-", "N-"}, "100"}));

// ---- north up --------------------------------------------------------------------

TEST(NorthUp, HoldsAfterTenFixesNearNorthAndNeverOnceTheMinimapTurned) {
  struct Case {
    const char* name;
    std::vector<double> headings;
    bool holds;
  };
  const std::vector<double> ten_north = {0, 2, -3, 9, -9, 1, 0, 359.5, -1, 4};
  std::vector<double> turned_first = {25};
  turned_first.insert(turned_first.end(), ten_north.begin(), ten_north.end());
  const Case cases[] = {
      {"no fix yet", {}, false},
      {"nine fixes", std::vector<double>(9, 0.0), false},
      {"ten within ten degrees", ten_north, true},
      {"turned once, long ago", turned_first, false},
      {"facing south", std::vector<double>(10, 180.0), false},
  };
  for (const Case& c : cases) {
    NorthUp n;
    for (const double h : c.headings) n.fixed(h);
    EXPECT_EQ(n.holds(), c.holds) << c.name;
  }
}

// ---- doubt between look-alikes ---------------------------------------------------

// The rival share asked of frame `frame` after the events before it: from
// an ambiguous frame on, the release share for five frames, until a fix or
// a loading screen clears it; release 0 or above the share: the share alone.
TEST(Doubt, KeepsLookAlikesAmbiguousForFiveFramesUntilAFixOrALoadingScreen) {
  struct Case {
    const char* name;
    double release;
    std::vector<std::int64_t> ambiguous_at;
    bool cleared;
    std::int64_t frame;
    double share;
  };
  const Case cases[] = {
      {"never ambiguous", 0.5, {}, false, 3, 0.8},
      {"the frame after", 0.5, {3}, false, 4, 0.5},
      {"five frames after", 0.5, {3}, false, 8, 0.5},
      {"six frames after", 0.5, {3}, false, 9, 0.8},
      {"renewed by another ambiguous frame", 0.5, {3, 7}, false, 12, 0.5},
      {"after a fix or a loading screen", 0.5, {3}, true, 4, 0.8},
      {"release 0", 0.0, {3}, false, 4, 0.8},
      {"release above the share", 0.9, {3}, false, 4, 0.8},
  };
  for (const Case& c : cases) {
    Doubt d(0.8, c.release);
    for (const std::int64_t at : c.ambiguous_at) d.ambiguous(at);
    if (c.cleared) d.clear();
    EXPECT_DOUBLE_EQ(d.rival_share(c.frame), c.share) << c.name;
  }
}

// ---- scale sweep -----------------------------------------------------------------

// From the middle of the range outwards, and every scale in the range within
// half a step of one tried: none is missed, none tried twice.
TEST(ScaleSweep, StepsOutFromTheMiddleAndLeavesNoScaleOfTheRangeUncovered) {
  struct Case {
    const char* name;
    double lo, hi, ratio;
    std::size_t size;
  };
  const Case cases[] = {
      {"one to five", 1.0, 5.0, 1.2, 9},    {"a narrow range", 1.9, 2.1, 1.2, 1},
      {"a single scale", 2.0, 2.0, 1.2, 1}, {"the bounds swapped", 3.0, 2.0, 1.2, 1},
      {"fine steps", 0.5, 4.0, 1.05, 43},
  };
  for (const Case& c : cases) {
    const ScaleSweep sweep(c.lo, c.hi, c.ratio);
    const std::vector<double>& scales = sweep.scales();
    ASSERT_EQ(scales.size(), c.size) << c.name;
    const double hi = std::max(c.lo, c.hi);
    EXPECT_NEAR(scales.front(), std::sqrt(c.lo * hi), 1e-9) << c.name;
    for (std::size_t i = 1; i < scales.size(); ++i)
      EXPECT_GE(std::abs(std::log(scales[i] / scales.front())),
                std::abs(std::log(scales[i - 1] / scales.front())) - 1e-9)
          << c.name << ": step " << i << " nearer the middle than the one before";
    for (double s = c.lo; s <= hi; s *= 1.001) {
      double nearest = HUGE_VAL;
      for (const double t : scales) nearest = std::min(nearest, std::abs(std::log(s / t)));
      EXPECT_LE(nearest, 0.5 * std::log(c.ratio) + 1e-9) << c.name << ": " << s;
    }
  }
}

TEST(ScaleSweep, GoesRoundAndCoversOnlyItsRange) {
  ScaleSweep sweep(1.0, 5.0, 1.2);
  const double first = sweep.current();
  for (std::size_t i = 0; i < sweep.scales().size(); ++i) {
    EXPECT_EQ(sweep.current(), sweep.scales()[i]);
    sweep.next();
  }
  EXPECT_EQ(sweep.current(), first);
  EXPECT_TRUE(sweep.covers(1.0));
  EXPECT_TRUE(sweep.covers(5.0));
  EXPECT_FALSE(sweep.covers(0.73));  // a hit SIFT fitted at a scale the sweep never tries
  EXPECT_FALSE(ScaleSweep(0.0, 2.0, 1.2).covers(-1.0));
  EXPECT_EQ(ScaleSweep(1.0, 3.0, 1.0).scales().size(), 1u);  // no steps to take
}

// ---- lost back-off ---------------------------------------------------------------

// Frames that may search the whole map, with after = 3: "s" finds nothing,
// "f" finds the minimap, "p" finds a hit that waits for the next frame to
// confirm it, "t" has gained texture, "r" is a loading screen's end (not a
// frame). Wanted: "S" searched, "-" skipped.
struct BackoffCase {
  const char* name;
  std::int64_t max_wait;
  const char* frames;  // what each frame is: s = a frame that may search, t = one with texture
  const char* want;    // S searched, - skipped
  // Before each frame (loading screens' ends left out): L backing off (the
  // step may run on one thread), . not; null: not checked.
  const char* leisure = nullptr;
  std::int64_t skip_after = 3;  // searches that find nothing before frames are skipped
};

class LostBackoffTable : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(LostBackoffTable, SearchesBackOffAndComeBack) {
  const BackoffCase& c = GetParam();
  SearchBackoff b(3, c.max_wait, c.skip_after);
  std::string got, leisure;
  for (const char* f = c.frames; *f; ++f) {
    if (*f == 'r') {
      b.reset();
      continue;
    }
    leisure += b.backing_off() ? 'L' : '.';
    const double texture = *f == 't' ? 40.0 : 10.0;
    if (!b.due(texture)) {
      got += '-';
      continue;
    }
    b.searched(*f == 'f', texture);
    if (*f == 'p') b.search_next_frame();
    got += 'S';
  }
  EXPECT_EQ(got, c.want);
  if (c.leisure) {
    EXPECT_EQ(leisure, c.leisure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostBackoffTable,
    ::testing::Values(
        // Three misses, then waits of 1, 2, 4, 4.
        BackoffCase{"rising_waits", 4, "ssssssssssssssssss", "SSS-S--S----S----S",
                    "...LLLLLLLLLLLLLLL"},
        BackoffCase{"off", 0, "ssssssss", "SSSSSSSS", "........"},
        // A fix starts afresh: three more misses before any wait.
        BackoffCase{"a_fix_resets", 4, "sssssssfssss", "SSS-S--SSSS-", "...LLLLL...L"},
        // A minimap that gains texture while waiting is searched at once.
        BackoffCase{"texture_wakes", 8, "ssssssts", "SSS-S-S-"},
        BackoffCase{"reset_after_a_loading_screen", 4, "sssssrsss", "SSS-SSSS", "...LL..."},
        // Backing off from the third miss on, skipping frames only from the sixth.
        BackoffCase{"skips_only_later", 4, "ssssssssssssssss", "SSSSSS-S--S----S",
                    "...LLLLLLLLLLLLL", 6},
        // The frame after a hit that waits for confirmation searches; the
        // waits then go on growing.
        BackoffCase{"a_hit_to_confirm_searches_the_next_frame", 4, "sssspssssss", "SSS-SS----S"}),
    [](const auto& p) { return std::string(p.param.name); });

// The frame step leaves the costly template search out of routine backed-off
// searches: it asks whether the minimap gained texture since the last one.
TEST(SearchBackoff, ASearchSaysWhetherTheMinimapGainedTexture) {
  SearchBackoff b(2, 4, 2);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(b.due(10.0));
    b.searched(false, 10.0);
  }
  ASSERT_TRUE(b.backing_off());
  EXPECT_FALSE(b.due(10.0));  // waits one frame
  ASSERT_TRUE(b.due(10.0));
  EXPECT_FALSE(b.gains_texture(10.0));  // the wait ran out
  b.searched(false, 10.0);
  EXPECT_FALSE(b.due(12.0));  // a little more is not a gain
  ASSERT_TRUE(b.due(40.0));
  EXPECT_TRUE(b.gains_texture(40.0));
  b.searched(false, 40.0);
  EXPECT_FALSE(b.gains_texture(40.0));  // measured against that search now
  EXPECT_FALSE(b.due(40.0));
}

// ---- pending far hit ------------------------------------------------------------

TEST(PendingHit, WaitsSixFramesForAnAgreeingHit) {
  const auto reach = [](int age) { return 10.0 + age; };
  PendingHit p;
  EXPECT_FALSE(p.found_this_frame());
  EXPECT_FALSE(p.agrees(0, 0, 0, reach));
  p.wait(100, 100);
  EXPECT_TRUE(p.found_this_frame());
  EXPECT_TRUE(p.agrees(106, 108, 0, reach));  // 10 px away, reach 10 at age 0
  EXPECT_FALSE(p.agrees(111, 100, 0, reach));
  p.age();
  EXPECT_FALSE(p.found_this_frame());
  EXPECT_TRUE(p.agrees(111, 100, 0, reach));  // the reach grows with its age
  for (int k = 2; k <= 6; ++k) p.age();
  EXPECT_TRUE(p.waiting());
  p.age();  // the seventh frame: too old
  EXPECT_FALSE(p.waiting());
  EXPECT_FALSE(p.agrees(100, 100, 0, reach));
  p.wait(5, 5);
  p.clear();
  EXPECT_FALSE(p.agrees(5, 5, 0, reach));
}

TEST(PendingHit, AgreesOnlyOnItsOwnMap) {
  const auto reach = [](int) { return 10.0; };
  PendingHit p;
  p.wait(100, 100, 1);
  EXPECT_TRUE(p.agrees(100, 100, 1, reach));
  EXPECT_FALSE(p.agrees(100, 100, 0, reach));  // the same pixels on another map
}

// A hit at the waiting one's place, seen `frames_later` matching frames on.
struct PoseCase {
  const char* name;
  HitPose waiting, later;
  int frames_later;
  bool same_pose;  // the check on
  bool agrees;
};

void PrintTo(const PoseCase& c, std::ostream* os) { *os << c.name; }

class PendingPoses : public ::testing::TestWithParam<PoseCase> {};

TEST_P(PendingPoses, AgreeOnlyAtNearlyTheSamePose) {
  const PoseCase& c = GetParam();
  const auto reach = [](int) { return 10.0; };
  PendingHit p(c.same_pose);
  p.wait(100, 100, 0, c.waiting);
  for (int k = 0; k < c.frames_later; ++k) p.age();  // as each frame's matching begins
  EXPECT_EQ(p.agrees(103, 98, 0, reach, c.later), c.agrees);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingPoses,
    ::testing::Values(
        PoseCase{
            "the next frame, turned and zoomed a little", {10.0, 2.0}, {15.0, 2.1}, 1, true, true},
        PoseCase{"turned across north", {175.0, 2.0}, {-178.0, 2.0}, 1, true, true},
        PoseCase{"turned too far", {-136.7, 0.42}, {-152.5, 0.43}, 1, true, false},
        PoseCase{"zoomed too far", {34.0, 0.48}, {34.0, 0.40}, 1, true, false},
        PoseCase{"further turned three frames later", {10.0, 2.0}, {50.0, 2.0}, 3, true, true},
        PoseCase{"a template hit has no scale",
                 {10.0, std::nullopt},
                 {80.0, std::nullopt},
                 1,
                 true,
                 true},
        PoseCase{"a place set by hand has no pose", {}, {80.0, 0.5}, 1, true, true},
        PoseCase{"switched off: the place alone", {-136.7, 0.42}, {-152.5, 0.66}, 1, false, true}));

}  // namespace
}  // namespace mmt
