/*
 * Passes the step on; run needs it finished on return.
 */
#include "core/tracking/thread_budget.h"

#include "core/os/opencv_threads.h"

namespace mmt {

void ThreadBudget::in_line(const std::function<void()>& step) { run_opencv_loops_in_line(step); }

}  // namespace mmt
