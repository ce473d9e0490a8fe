// The update loop with a fake frame step: one step at a time, the busy flag,
// re-arming after each hand-off, failures in both modes.

#include "app/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qt_spin.h"

namespace mmt {
namespace {

using Clock = std::chrono::steady_clock;

// A frame step that counts, checks it never overlaps, can be held at a gate
// and can be told to fail.
struct FakeStep {
  // started goes up only after the gate has been passed, while running goes up on entry, so a step
  // held at the gate shows as running == 1 and started == 0.
  std::atomic<int> started{0}, running{0}, max_running{0};
  std::atomic<bool> fail{false};
  std::mutex m;
  std::condition_variable cv;
  bool gate_open = true;
  // starts and last_thread are written under m before the gate wait, so a held step has already
  // left its start time here.
  std::vector<Clock::time_point> starts;
  std::thread::id last_thread;

  TrackResult operator()() {
    const int now = ++running;
    int seen = max_running.load();
    // Raises max_running to now without a lock. A failed exchange reloads seen, so the loop ends
    // once the value is stored or another thread has stored one at least as high.
    while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
    }
    {
      std::unique_lock<std::mutex> lock(m);
      starts.push_back(Clock::now());
      last_thread = std::this_thread::get_id();
      // The wait releases m while the step is held, so open_gate() can still lock it. The
      // predicate makes a wake-up with the gate closed harmless.
      cv.wait(lock, [this] { return gate_open; });
    }
    const int n = ++started;
    --running;
    // Thrown after running has gone down again, so a failed step doesn't leave the count raised.
    // It has still used up a number in started.
    if (fail) throw std::runtime_error("capture failed");
    // x carries the step number, so the tests can tell from the results alone whether a step was
    // lost, repeated or handed over out of order.
    return {n, n, 0, false};
  }
  void close_gate() {
    std::lock_guard<std::mutex> lock(m);
    gate_open = false;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(m);
      gate_open = true;
    }
    cv.notify_all();
  }
};

// The hooks capture this, so the harness must stay in place and outlive the loop. Each test
// declares it before the loop, which destroys it after the loop.
struct Harness {
  FakeStep step;
  std::vector<TrackResult> results;
  std::vector<std::string> errors;
  std::vector<std::thread::id> result_threads;
  int refresh = 20;

  UpdateLoop::Hooks hooks() {
    UpdateLoop::Hooks h;
    h.frame_step = [this] { return step(); };
    h.on_result = [this](const TrackResult& r) {
      results.push_back(r);
      result_threads.push_back(std::this_thread::get_id());
    };
    h.on_error = [this](const std::string& e) { errors.push_back(e); };
    h.refresh_ms = [this] { return refresh; };
    return h;
  }
};

TEST(UpdateLoop, BackgroundStepsRunOffTheUiThreadOneAtATimeAndHandOffOnIt) {
  Harness h;
  UpdateLoop loop(h.hooks(), true);
  loop.update_tracker();
  EXPECT_TRUE(loop.busy());
  ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= 5; }));
  EXPECT_EQ(h.step.max_running.load(), 1);
  EXPECT_NE(h.step.last_thread, std::this_thread::get_id());
  for (auto id : h.result_threads) EXPECT_EQ(id, std::this_thread::get_id());
  for (std::size_t i = 0; i < h.results.size(); ++i) EXPECT_EQ(h.results[i].x, int(i) + 1);
}

TEST(UpdateLoop, TheNextStepStartsTheRefreshDelayAfterTheHandOff) {
  Harness h;
  h.refresh = 60;
  UpdateLoop loop(h.hooks(), true);
  loop.update_tracker();
  ASSERT_TRUE(test::spin_until([&] { return h.step.started.load() >= 3; }));
  // The worker may be adding another start time while this test reads the vector, so m is held for
  // the whole comparison.
  std::lock_guard<std::mutex> lock(h.step.m);
  // Each gap runs from start to start and so includes the step itself. With a 60 ms refresh, 59 ms
  // leaves one millisecond for timer rounding.
  for (std::size_t i = 1; i < h.step.starts.size(); ++i)
    EXPECT_GE(h.step.starts[i] - h.step.starts[i - 1], std::chrono::milliseconds(59));
}

TEST(UpdateLoop, ATurnWhileBusyOnlyReArms) {
  Harness h;
  UpdateLoop loop(h.hooks(), true);
  h.step.close_gate();
  loop.update_tracker();
  ASSERT_TRUE(test::spin_until([&] { return h.step.running.load() == 1; }));
  loop.update_tracker();  // busy: nothing starts
  loop.update_tracker();
  test::spin_for(100);  // the re-armed turns find it busy too
  EXPECT_EQ(h.step.running.load(), 1);
  // Start times are recorded before the gate, so a second step would show up here even if it were
  // held as well.
  EXPECT_EQ(h.step.starts.size(), 1u);
  h.step.open_gate();
  ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= 3; }));
  EXPECT_EQ(h.step.max_running.load(), 1);
}

TEST(UpdateLoop, PausedNoStepStartsAndResumedTheLoopGoesOn) {
  for (const bool background : {true, false}) {
    Harness h;
    UpdateLoop loop(h.hooks(), background);
    loop.update_tracker();
    ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= 2; }));
    loop.set_paused(true);
    test::spin_for(80);  // a step in progress still hands its result over
    const std::size_t handed = h.results.size();
    test::spin_for(200);
    EXPECT_EQ(h.results.size(), handed) << "background " << background;
    EXPECT_FALSE(loop.busy());
    loop.set_paused(false);
    ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= handed + 3; }));
    EXPECT_EQ(h.step.max_running.load(), 1);
  }
}

TEST(UpdateLoop, SettlingWaitsForTheStepInProgressAndStartsNoOther) {
  Harness h;
  UpdateLoop loop(h.hooks(), true);
  h.step.close_gate();
  loop.update_tracker();
  ASSERT_TRUE(test::spin_until([&] { return h.step.running.load() == 1; }));
  EXPECT_FALSE(loop.settle(std::chrono::milliseconds(100))) << "the step is still running";
  // settle() blocks the calling thread, so the gate has to be opened from another one. The 100 ms
  // sleep lets settle() begin waiting while the step is still held.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.step.open_gate();
  });
  EXPECT_TRUE(loop.settle(std::chrono::milliseconds(5000)));
  opener.join();
  test::spin_for(200);
  EXPECT_EQ(h.step.started.load(), 1) << "no step after settling";
}

TEST(UpdateLoop, ZeroRefreshStillRunsOneStepAtATime) {
  Harness h;
  h.refresh = 0;
  UpdateLoop loop(h.hooks(), true);
  loop.update_tracker();
  ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= 50; }));
  EXPECT_EQ(h.step.max_running.load(), 1);
}

TEST(UpdateLoop, ABackgroundFailureIsReportedAndTheLoopGoesOn) {
  Harness h;
  UpdateLoop loop(h.hooks(), true);
  h.step.fail = true;
  loop.update_tracker();
  ASSERT_TRUE(test::spin_until([&] { return h.errors.size() >= 2; }));
  EXPECT_EQ(h.errors[0], "capture failed");
  EXPECT_TRUE(h.results.empty());
  // Nothing calls update_tracker() again here, so the result that follows proves that the loop
  // re-armed itself after the failures.
  h.step.fail = false;
  ASSERT_TRUE(test::spin_until([&] { return !h.results.empty(); }));
}

TEST(UpdateLoop, InlineStepsRunInsideTheTurnAndAFailureStopsTheLoop) {
  Harness h;
  UpdateLoop loop(h.hooks(), false);
  loop.update_tracker();
  ASSERT_EQ(h.results.size(), 1u);  // ran and handed off inside the call
  EXPECT_EQ(h.step.last_thread, std::this_thread::get_id());
  ASSERT_TRUE(test::spin_until([&] { return h.results.size() >= 3; }));
  h.step.fail = true;
  // Without a background thread the step's exception passes straight through the call to the
  // caller, and on_error is not what is tested here.
  EXPECT_THROW(loop.update_tracker(), std::runtime_error);
  test::spin_for(100);  // the armed turns fail once more and stop
  // Failed steps count in started too, so an unchanged number means that no step ran at all, not
  // merely that none succeeded.
  const int after = h.step.started.load();
  test::spin_for(100);
  EXPECT_EQ(h.step.started.load(), after);
}

}  // namespace
}  // namespace mmt
