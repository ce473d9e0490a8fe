#include "core/tracking/frame_driver.h"

#include <exception>

#include "core/texts.h"
#include "core/tracking/tracker.h"

namespace mmt {

FrameOutcome run_frame_step(Tracker& tracker) {
  try {
    return {tracker._run_tracking_core(), std::nullopt};
  } catch (const std::exception& e) {
    TrackResult none{std::nullopt, std::nullopt, tracker.lock().lost_frames, false};
    none.map = tracker.map_id();  // no result counted: seq stays 0
    return {none, e.what()};
  }
}

std::string frame_step_failure_line(const std::string& what) {
  return texts::kFrameStepFailed + what;
}

}  // namespace mmt
