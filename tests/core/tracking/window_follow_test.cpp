// Following the game window: the decision of each frame (a table), and the
// capture handle over a scripted window system: moved, resized, closed and
// reopened windows, several windows of one name, a new pick; the tracker
// answers "waiting" and searches the whole map when the game is back.

#include "core/tracking/window_follow.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.h"

namespace mmt {
namespace {

// Drives WindowFollow by hand-fed client sizes and times, then runs the capture built by
// follow_game_window over FakeWindows. WindowFollow turns a size and a time into one FollowStep,
// and its answers depend on earlier calls, so the order of the calls matters. In the capture tests
// Rig supplies the clock, the finder's answer and the window list; a test changes these, grabs one
// frame and then checks what was read, found, placed or logged. A frame that cannot be read shows
// up as CaptureUnavailable, which Rig::waits turns into true.
TEST(WindowFollow, DecidesFromTheClientSize) {
  const WindowPlacement placed{{800, 600}, {40, 600, 150, 150}};
  struct Case {
    const char* what;
    // Unset means no minimap has been placed yet, which sends a settled client area to the finder.
    std::optional<WindowPlacement> placed;
    std::optional<cv::Size> client;
    double retry_at;  // of a look that found nothing (none when < 0)
    double now;
    FollowStep want;
  };
  const Case cases[] = {
      {"same size", placed, cv::Size(800, 600), -1, 0, FollowStep::capture},
      {"no window", placed, std::nullopt, -1, 0, FollowStep::wait_for_window},
      {"resized", placed, cv::Size(1024, 768), -1, 0, FollowStep::find_minimap},
      {"nothing placed yet", std::nullopt, cv::Size(800, 600), -1, 0, FollowStep::find_minimap},
      {"looked in vain just now", placed, cv::Size(1024, 768), 10.0, 10.5,
       FollowStep::wait_for_minimap},
      {"the next look is due", placed, cv::Size(1024, 768), 10.0, 12.0, FollowStep::find_minimap},
      {"back to the placed size", placed, cv::Size(800, 600), 10.0, 10.5, FollowStep::capture},
  };
  for (const Case& c : cases) {
    WindowFollow f(c.placed, 2.0);
    // This call starts the settling clock. Without it a new size would count as just resized, and
    // the rows that expect find_minimap would get wait_for_minimap.
    f.next(c.client, c.now - 1.0);  // the client area has had its size for a second
    // With a retry time of 2.0, a vain look at 10.0 still blocks at 10.5, and the next is due at
    // exactly 12.0. The placed size ignores this wait and captures.
    if (c.retry_at >= 0) f.not_found(c.retry_at);
    EXPECT_EQ(f.next(c.client, c.now), c.want) << c.what;
  }
}

TEST(WindowFollow, AClientAreaOfANewSizeIsLookedIntoOnceItHasSettled) {
  WindowFollow f(WindowPlacement{{800, 600}, {40, 600, 150, 150}}, 2.0, 0.5);
  EXPECT_EQ(f.next(cv::Size(800, 600), 0.0), FollowStep::capture);
  EXPECT_EQ(f.next(cv::Size(900, 600), 1.0), FollowStep::wait_for_minimap) << "just resized";
  // A further change restarts the clock: width 1000 is first seen at 1.4, so 1.8 is 0.4 s, short
  // of the 0.5 needed, and 1.95 is 0.55 s.
  EXPECT_EQ(f.next(cv::Size(1000, 600), 1.4), FollowStep::wait_for_minimap) << "still resizing";
  EXPECT_EQ(f.next(cv::Size(1000, 600), 1.8), FollowStep::wait_for_minimap);
  EXPECT_EQ(f.next(cv::Size(1000, 600), 1.95), FollowStep::find_minimap) << "kept for 0.55 s";
  EXPECT_EQ(f.next(std::nullopt, 2.0), FollowStep::wait_for_window);
  // The size had settled before the window went away, but its absence resets the clock, so the
  // same size has to settle anew.
  EXPECT_EQ(f.next(cv::Size(1000, 600), 2.1), FollowStep::wait_for_minimap) << "shown again";
  EXPECT_EQ(f.next(cv::Size(800, 600), 2.2), FollowStep::capture) << "the placed size needs none";
}

TEST(WindowFollow, ALookAgainIsOneLookAtThePlacedSize) {
  WindowFollow f(WindowPlacement{{800, 600}, {40, 600, 150, 150}}, 2.0);
  EXPECT_EQ(f.next(cv::Size(800, 600), 0.0), FollowStep::capture);
  // The request is used up by the next call to next(), so one call gives one look.
  f.look_again();
  EXPECT_EQ(f.next(cv::Size(800, 600), 0.1), FollowStep::find_minimap);
  EXPECT_EQ(f.next(cv::Size(800, 600), 0.2), FollowStep::capture) << "once";
  f.look_again();
  // The size differs from the placed one, so settling takes over and the request is dropped; at
  // 1.0 the placed size captures straight away.
  EXPECT_EQ(f.next(cv::Size(900, 600), 0.3), FollowStep::wait_for_minimap) << "resized: it settles";
  EXPECT_EQ(f.next(cv::Size(800, 600), 1.0), FollowStep::capture) << "the look was not kept";
  WindowFollow nothing_placed(std::nullopt, 2.0);
  nothing_placed.look_again();
  // Without a placement the request does not cut the retry time short: the vain look at 0.0 holds
  // until 2.0, so 1.0 still waits.
  nothing_placed.not_found(0.0);
  EXPECT_EQ(nothing_placed.next(cv::Size(800, 600), 1.0), FollowStep::wait_for_minimap)
      << "looking again is only for a placed minimap";
}

TEST(WindowFollow, PlacesARegionOnlyWhollyInsideTheClientArea) {
  GameWindow w;
  w.client = {100, 50, 800, 600};
  // A MinimapRegion starts with top and left, whereas the client rectangle starts with left and
  // top. Here top is 90 - 50 = 40 and left is 750 - 100 = 650; 650 + 150 = 800 just touches the
  // right edge and still fits.
  const auto in = place_in_window({90, 750, 150, 150}, w);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->in_client, (MinimapRegion{40, 650, 150, 150}));
  EXPECT_EQ(in->client, cv::Size(800, 600));
  EXPECT_FALSE(place_in_window({90, 751, 150, 150}, w)) << "one pixel over the right edge";
  EXPECT_FALSE(place_in_window({40, 750, 150, 150}, w)) << "above the client area";
}

TEST(WindowFollow, AFoundRectangleSettlesOnTheOldPlacementItAgreesWith) {
  // 150 x 150 at the top right of an 800 x 600 window: 40 from the top, 30 from the right.
  const WindowPlacement before{{800, 600}, {40, 620, 150, 150}};
  struct Case {
    const char* what;
    cv::Size client;
    MinimapRegion found, want;
  };
  // The expected values come from the old placement, not from the finder. At the right edge, 1000
  // - 30 - 150 = 820. Scaled by 1200 / 600 = 2, the top is 80, the size 300 and the left 1600 - 60
  // - 300 = 1240. At the same share the centre scales and the size stays: (40 + 75) * 2 - 75 = 155
  // and (620 + 75) * 2 - 75 = 1315. The finder's rectangle stands when no such candidate is near
  // it.
  const Case cases[] = {
      {"wider, the finder 3 px off: kept at the right edge",
       {1000, 600},
       {43, 817, 153, 146},
       {40, 820, 150, 150}},
      {"larger, the interface scaled with the height",
       {1600, 1200},
       {82, 1236, 296, 304},
       {80, 1240, 300, 300}},
      {"larger, at the same share of the window",
       {1600, 1200},
       {158, 1316, 149, 152},
       {155, 1315, 150, 150}},
      {"somewhere else entirely: the finder's rectangle",
       {1000, 600},
       {400, 100, 150, 150},
       {400, 100, 150, 150}},
      {"another size than any placement: the finder's rectangle",
       {1000, 600},
       {40, 700, 220, 220},
       {40, 700, 220, 220}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(settle_found_region(before, c.client, c.found), c.want) << c.what;
}

// A window system of scripted windows whose pixels say where they were read.
class FakeWindows : public GameWindows {
 public:
  // Tests replace this list between frames to move, resize, close or reopen windows.
  std::vector<GameWindow> shown;
  int grabs = 0;
  // Matches by substring and keeps the order of the list, so several windows can match one
  // pattern.
  std::vector<GameWindow> matching(const std::string& pattern) override {
    std::vector<GameWindow> out;
    for (const GameWindow& w : shown)
      if (w.title.find(pattern) != std::string::npos) out.push_back(w);
    return out;
  }
  // An id that is no longer in the list gives nullopt, which is how a closed window looks to the
  // capture.
  std::optional<ScreenRect> client_area(std::uint64_t id) override {
    for (const GameWindow& w : shown)
      if (w.id == id) return w.client;
    return std::nullopt;
  }
  // Notes the window and region in last_grab, which the tests compare; the picture is one flat
  // colour of the requested size, so only its dimensions carry information.
  cv::Mat grab(std::uint64_t id, const MinimapRegion& r) override {
    ++grabs;
    last_grab = {id, r};
    return cv::Mat(r.height, r.width, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  }
  std::pair<std::uint64_t, MinimapRegion> last_grab;
};

// The title is the same for each window and fits the pattern from setup_for, so the id is what
// tells two windows apart.
GameWindow game(std::uint64_t id, int left, int top, int w, int h) {
  GameWindow g;
  g.id = id;
  g.title = "Some Game";
  g.kind = "game";
  g.client = {left, top, w, h};
  return g;
}

// Holds a capture together with everything its callbacks touch. The lambdas keep a pointer to this
// object, so a Rig must stay where it was built while the capture is in use.
struct Rig {
  // A plain pointer into the object that the capture owns, valid as long as the capture keeps it.
  FakeWindows* windows = nullptr;
  std::unique_ptr<MinimapCapture> capture;
  std::ostringstream log;
  // The capture reads its time from here, so no test sleeps; a test sets it before the frame it
  // concerns.
  double now = 0;
  std::optional<MinimapRegion> found;  // what the finder answers
  int finds = 0;
  std::vector<WindowPlacement> placed;

  explicit Rig(FollowSetup setup) {
    auto w = std::make_unique<FakeWindows>();
    // The pointer has to be taken before the move below, which leaves w empty.
    windows = w.get();
    capture = follow_game_window(
        std::move(w), std::move(setup),
        [this](const cv::Mat&) {
          ++finds;
          return found;
        },
        [this](const WindowPlacement& p) { placed.push_back(p); }, log, [this] { return now; });
  }
  // Grabs one frame and so advances the capture's state even when a test ignores the answer. Other
  // exceptions pass through and fail the test.
  bool waits(const MinimapRegion& r) {
    try {
      capture->grab(r);
      return false;
    } catch (const CaptureUnavailable&) {
      return true;
    }
  }
};

FollowSetup setup_for(std::optional<WindowPlacement> placed) {
  FollowSetup s;
  s.pattern = "Some Game";
  s.placed = placed;
  // Without a placement the region stays empty, and on_screen is left at its default.
  s.region = placed ? placed->in_client : MinimapRegion{};
  return s;
}

TEST(FollowedCapture, AMovedWindowIsReadAtTheSamePlaceInIt) {
  const MinimapRegion r{40, 600, 150, 150};
  Rig rig(setup_for(WindowPlacement{{800, 600}, r}));
  rig.windows->shown = {game(7, 100, 100, 800, 600)};
  EXPECT_EQ(rig.capture->grab(r).size(), cv::Size(150, 150));
  EXPECT_EQ(rig.windows->last_grab.first, 7u);
  EXPECT_EQ(rig.windows->last_grab.second, r);
  // The id and the client size are unchanged and just the origin differs, so the placement inside
  // the window still holds and the finder is not asked.
  rig.windows->shown = {game(7, 400, 250, 800, 600)};  // moved
  rig.now = 0.04;
  EXPECT_FALSE(rig.waits(r));
  EXPECT_EQ(rig.windows->last_grab.second, r) << "relative to the client area";
  EXPECT_EQ(rig.finds, 0);
  EXPECT_NE(rig.log.str().find("游戏窗口: 「Some Game」 800x600"), std::string::npos)
      << rig.log.str();
}

TEST(FollowedCapture, AResizedWindowHasTheMinimapFoundAgain) {
  const MinimapRegion r{40, 600, 150, 150};
  Rig rig(setup_for(WindowPlacement{{800, 600}, r}));
  rig.windows->shown = {game(7, 100, 100, 800, 600)};
  ASSERT_FALSE(rig.waits(r));
  rig.windows->shown = {game(7, 100, 100, 1024, 768)};
  // The new size is first seen at 0.5, so by 1.0 it has been kept for half a second and is looked
  // into. That vain look still holds the next one back at 2.0 and has run out by 3.1.
  rig.now = 0.5;
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.finds, 0) << "not before the window has kept its new size a moment";
  // Not found: waiting, and the next look only after the retry time.
  rig.now = 1.0;
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.finds, 1);
  EXPECT_EQ(rig.windows->last_grab.second, (MinimapRegion{0, 0, 1024, 768})) << "the whole client";
  rig.now = 2.0;
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.finds, 1) << "no look before the retry time";
  // Found: this frame still waits (the tracker's region changes first).
  rig.found = MinimapRegion{40, 824, 200, 200};  // no placement of the old one agrees
  rig.now = 3.1;
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.finds, 2);
  ASSERT_EQ(rig.placed.size(), 1u);
  EXPECT_EQ(rig.placed[0], (WindowPlacement{{1024, 768}, *rig.found}));
  rig.now = 3.2;
  // The caller has to pass the newly placed region from now on, as the tracker would after the
  // placed callback.
  EXPECT_FALSE(rig.waits(*rig.found));
  EXPECT_EQ(rig.windows->last_grab.second, *rig.found);
  EXPECT_NE(rig.log.str().find("800x600 → 1024x768"), std::string::npos) << rig.log.str();
  EXPECT_NE(rig.log.str().find("在游戏窗口里找到小地图: left=824 top=40 200x200"),
            std::string::npos);
}

// The tracker had no fix at the placed minimap for a while: one look, and
// the placement moves only when the minimap is found elsewhere.
TEST(FollowedCapture, AMinimapThatGaveNoFixIsLookedForAgain) {
  const MinimapRegion r{40, 600, 150, 150};
  FollowSetup setup = setup_for(WindowPlacement{{800, 600}, r});
  // Shared with the capture: the test raises the flag, and the capture lowers it when it takes up
  // the request.
  auto again = std::make_shared<std::atomic<bool>>(false);
  setup.look_again = again;
  Rig rig(std::move(setup));
  rig.windows->shown = {game(7, 100, 100, 800, 600)};
  ASSERT_FALSE(rig.waits(r));
  struct Case {
    const char* what;
    std::optional<MinimapRegion> found;
    MinimapRegion read_then;
    std::size_t placed;
  };
  const MinimapRegion elsewhere{300, 100, 150, 150};
  // The second answer is 2 to 3 px off the placement, which counts as the same place: r is kept
  // and nothing is reported. The placed counts are totals over the whole run, since the cases
  // share one rig.
  const Case cases[] = {
      {"nothing found: the placement stays", std::nullopt, r, 0},
      {"found where it is placed", MinimapRegion{42, 602, 148, 147}, r, 0},
      {"found elsewhere: placed there", elsewhere, elsewhere, 1},
  };
  int finds = 0;
  for (const Case& c : cases) {
    rig.found = c.found;
    again->store(true);
    rig.now += 1.0;
    // The last frame before this one was an ordinary read, so last_grab still holds the region now
    // in force.
    EXPECT_TRUE(rig.waits(rig.windows->last_grab.second)) << c.what << ": this frame looks";
    EXPECT_EQ(rig.finds, ++finds) << c.what;
    EXPECT_FALSE(again->load());
    rig.now += 0.04;
    EXPECT_FALSE(rig.waits(c.read_then)) << c.what;
    EXPECT_EQ(rig.windows->last_grab.second, c.read_then) << c.what;
    EXPECT_EQ(rig.placed.size(), c.placed) << c.what;
    rig.now += 0.04;
    rig.waits(c.read_then);
    EXPECT_EQ(rig.finds, finds) << c.what << ": not looked into again";
  }
  EXPECT_NE(rig.log.str().find("在游戏窗口里重新寻找小地图"), std::string::npos) << rig.log.str();
  EXPECT_NE(rig.log.str().find("保持原区域"), std::string::npos) << rig.log.str();
  EXPECT_NE(rig.log.str().find("在游戏窗口里找到小地图: left=100 top=300"), std::string::npos);
}

TEST(FollowedCapture, AClosedWindowIsWaitedForAndItsSuccessorFollowed) {
  const MinimapRegion r{40, 600, 150, 150};
  Rig rig(setup_for(WindowPlacement{{800, 600}, r}));
  rig.windows->shown = {game(7, 100, 100, 800, 600)};
  ASSERT_FALSE(rig.waits(r));
  rig.windows->shown.clear();
  // Fifty frames at 0.04 s cover two seconds of waiting, enough for a message repeated per frame
  // to show up in the log.
  for (int i = 1; i <= 50; ++i) {
    rig.now = i * 0.04;
    EXPECT_TRUE(rig.waits(r));
  }
  // Said once each, not every frame.
  const std::string log = rig.log.str();
  EXPECT_EQ(log.find("游戏窗口已关闭"), log.rfind("游戏窗口已关闭")) << log;
  EXPECT_NE(log.find("等待游戏窗口「Some Game」出现"), std::string::npos) << log;
  EXPECT_EQ(log.find("出现"), log.rfind("出现")) << log;
  // The game again, another window of the same size: read at once.
  rig.windows->shown = {game(9, 0, 0, 800, 600)};
  // The successor has the placed size, so it is read on its first frame with no settling and no
  // look.
  rig.now = 5.0;
  EXPECT_FALSE(rig.waits(r));
  EXPECT_EQ(rig.windows->last_grab.first, 9u);
  EXPECT_EQ(rig.finds, 0);
}

TEST(FollowedCapture, SeveralMatchingWindowsAreNeverGuessedBetween) {
  const MinimapRegion r{40, 600, 150, 150};
  Rig rig(setup_for(WindowPlacement{{800, 600}, r}));
  // Both titles fit the pattern, so the capture reads neither and waits until one match is left.
  rig.windows->shown = {game(7, 0, 0, 800, 600), game(8, 900, 0, 800, 600)};
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.windows->grabs, 0);
  EXPECT_NE(rig.log.str().find("有 2 个窗口符合「Some Game」"), std::string::npos) << rig.log.str();
  EXPECT_NE(rig.log.str().find("SIFT_GAME_WINDOW"), std::string::npos);
  rig.windows->shown.pop_back();  // one closed
  rig.now = 1.5;
  EXPECT_FALSE(rig.waits(r));
}

TEST(FollowedCapture, ANewPickIsPlacedInTheWindowAsItIsNow) {
  const MinimapRegion r{40, 600, 150, 150};
  Rig rig(setup_for(WindowPlacement{{800, 600}, r}));
  rig.windows->shown = {game(7, 100, 100, 1024, 768)};  // resized before the first frame
  rig.found = std::nullopt;
  EXPECT_TRUE(rig.waits(r));
  // The size was first seen at 0.0, so by 0.6 it has settled and the finder is asked once, in
  // vain.
  rig.now = 0.6;
  EXPECT_TRUE(rig.waits(r));
  EXPECT_EQ(rig.finds, 1) << "looked for in vain";
  // The player picks the minimap again: taken at the window's size now.
  const MinimapRegion picked{40, 824, 160, 160};
  // This is only 0.1 s after the vain look. A region other than the one passed so far counts as a
  // new pick, which ends the wait without asking the finder.
  rig.now = 0.7;
  EXPECT_FALSE(rig.waits(picked));
  EXPECT_EQ(rig.windows->last_grab.second, picked);
  EXPECT_EQ(rig.finds, 1);
}

TEST(FollowedCapture, AWindowWithoutAPlacedMinimapHasItFound) {
  Rig rig(setup_for(std::nullopt));
  rig.found = MinimapRegion{10, 20, 100, 100};
  rig.windows->shown = {game(7, 0, 0, 640, 480)};
  // This frame starts the settling of a window that has just appeared; the finder's answer is used
  // at 0.6.
  EXPECT_TRUE(rig.waits({}));
  EXPECT_TRUE(rig.placed.empty()) << "a window just shown may not be drawn yet";
  rig.now = 0.6;
  EXPECT_TRUE(rig.waits({}));
  ASSERT_EQ(rig.placed.size(), 1u);
  EXPECT_FALSE(rig.waits(*rig.found));
}

// The game started after the tracker: the minimap the finder sees where the
// region on the screen was is taken exactly there.
TEST(FollowedCapture, AWindowThatCameLateIsSettledOnTheRegionOnTheScreen) {
  FollowSetup setup = setup_for(std::nullopt);
  setup.region = {80, 520, 150, 150};
  // Marks the region as screen coordinates, to be converted once a window is there.
  setup.on_screen = setup.region;
  Rig rig(setup);
  EXPECT_TRUE(rig.waits(setup.region));
  rig.windows->shown = {game(7, 40, 40, 660, 420)};
  // With the client area at 40, 40 the screen region becomes top 80 - 40 = 40 and left 520 - 40 =
  // 480. The finder is 3 to 4 px off that, so the converted rectangle is placed instead of its
  // own.
  rig.found = MinimapRegion{36, 483, 147, 153};  // a few pixels off
  rig.now = 1.0;
  EXPECT_TRUE(rig.waits(setup.region));
  rig.now = 1.6;
  EXPECT_TRUE(rig.waits(setup.region));
  ASSERT_EQ(rig.placed.size(), 1u);
  EXPECT_EQ(rig.placed[0].in_client, (MinimapRegion{40, 480, 150, 150}));
}

}  // namespace
}  // namespace mmt
