// Frame steps near the lock run OpenCV's loops in line; the rest share the pool.

#include "core/tracking/thread_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <opencv2/core/utility.hpp>

namespace mmt {
namespace {

// The threads OpenCV's loops ran on during a step: a loop of many items with
// a little work each, so that a pool would share it out.
std::set<std::thread::id> loop_threads() {
  std::mutex m;
  std::set<std::thread::id> ids;
  cv::parallel_for_(cv::Range(0, 64), [&](const cv::Range&) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard<std::mutex> hold(m);
    ids.insert(std::this_thread::get_id());
  });
  return ids;
}

TEST(ThreadBudget, StepsNearTheLockRunInLineAndPassTheirResultAndErrorsOn) {
  ThreadBudget budget(true);
  const auto ids = budget.run(false, [] { return loop_threads(); });
  EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_THROW(budget.run(false, []() -> int { throw std::runtime_error("capture failed"); }),
               std::runtime_error);
  // Nothing was left switched: a loop after the step may use the pool again.
  EXPECT_EQ(budget.run(true, [] { return 7; }), 7);
  if (cv::getNumThreads() > 1) {
    bool shared = false;
    for (int i = 0; i < 20 && !shared; ++i) shared = loop_threads().size() > 1;
    EXPECT_TRUE(shared);
  }
}

}  // namespace
}  // namespace mmt
