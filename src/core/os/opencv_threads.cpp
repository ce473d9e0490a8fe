/*
 * Runs the callback as the body of a one-item parallel_for_, which returns once it has finished.
 */
#include "core/os/opencv_threads.h"

#include <opencv2/core/utility.hpp>

namespace mmt {

void run_opencv_loops_in_line(const std::function<void()>& work) {
  cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) { work(); });
}

}  // namespace mmt
