#pragma once

// One frame step as the tracker window and the replay tool run it: the
// failure of a step (a capture that fails, an OpenCV error) is caught at
// this boundary and reported, and the lock stays as it was.

#include <optional>
#include <string>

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

}  // namespace mmt
