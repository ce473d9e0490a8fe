#pragma once

// OpenCV's thread pool and the small image operations it does not pay for.

#include <functional>

namespace mmt {

// Runs `work` with OpenCV's parallel loops done in line on the calling
// thread. OpenCV runs a loop nested in another one in line (for every thread
// of the process while the outer one runs), so `work` runs as the body of a
// one-item loop, which OpenCV runs here without waking its pool; nothing
// global is switched, so nothing races another thread's loop. An exception
// from `work` passes through.
void run_opencv_loops_in_line(const std::function<void()>& work);

}  // namespace mmt
