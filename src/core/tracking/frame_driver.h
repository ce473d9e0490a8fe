#pragma once

// One frame step as the tracker window and the replay tool run it: the
// failure of a step (a capture that fails, an OpenCV error) is caught at
// this boundary and reported, and the lock stays as it was.

#include <optional>
#include <string>
#include <vector>

#include "core/types.h"

namespace mmt {

class Tracker;

struct FrameOutcome {
  // The step's result; on a failure, no position with the lock's lost frames.
  TrackResult result;
  std::optional<std::string> failure;  // what went wrong, when it did
};

FrameOutcome run_frame_step(Tracker& tracker);

// The line a failed frame step prints: "跟踪线程异常: {what}".
std::string frame_step_failure_line(const std::string& what);

// Failures that repeat frame after frame (a region off the screen, a game
// window gone) are said once, then counted: the lines to print for each
// failure and for each step that went well. A run of identical failures
// ends with "(上一条又重复了 N 次)" and is recalled every `remind_every`.
class FailureLines {
 public:
  explicit FailureLines(int remind_every = 1000) : remind_every_(remind_every) {}
  std::vector<std::string> failed(const std::string& what);
  std::vector<std::string> succeeded();

 private:
  std::vector<std::string> count_repeats();
  int remind_every_;
  std::string last_;
  int repeats_ = 0;  // of last_ since it was printed
};

}  // namespace mmt
