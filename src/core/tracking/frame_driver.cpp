/*
 * Turns an exception from a tracking step into an outcome without a position, and thins out the
 * lines printed while one failure keeps repeating.
 */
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

std::vector<std::string> FailureLines::count_repeats() {
  std::vector<std::string> lines;
  if (repeats_ > 0) lines.push_back("(上一条又重复了 " + std::to_string(repeats_) + " 次)");
  repeats_ = 0;
  return lines;
}

std::vector<std::string> FailureLines::failed(const std::string& what) {
  const std::string line = frame_step_failure_line(what);
  if (line == last_) {
    // With remind_every_ = 3, the fourth identical failure is the third repeat and prints the
    // count.
    if (++repeats_ < remind_every_) return {};
    return count_repeats();  // a reminder; the run goes on
  }
  // The old run's count must come out before the new line replaces last_.
  std::vector<std::string> lines = count_repeats();
  lines.push_back(line);
  last_ = line;
  return lines;
}

std::vector<std::string> FailureLines::succeeded() {
  // Forgetting the line makes the same failure print in full next time.
  last_.clear();
  return count_repeats();
}

}  // namespace mmt
