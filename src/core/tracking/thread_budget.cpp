#include "core/tracking/thread_budget.h"

#include <opencv2/core/utility.hpp>

namespace mmt {

void ThreadBudget::in_line(const std::function<void()>& step) {
  // A one-item loop runs its body on this thread; loops nested in it run
  // in line. An exception from the step passes through.
  cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) { step(); });
}

}  // namespace mmt
