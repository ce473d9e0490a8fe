#pragma once

// The update loop: one frame step at a time, the next one SIFT_REFRESH_RATE
// milliseconds after the previous result has been handled on the UI thread
// (a fixed delay after each step, not a fixed period), so slow steps lower
// the rate and never pile up.
//
// Background mode runs the frame steps on one persistent worker thread and
// posts each result (or failure) back to the UI thread as a queued call; the
// thread's capture handle lives as long as the worker. Inline mode runs them
// on the UI thread inside the timer callback. The busy flag is read and
// written only on the UI thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <QObject>

#include "core/settings/config.h"
#include "core/types.h"

namespace mmt {

class UpdateLoop {
 public:
  struct Hooks {
    std::function<TrackResult()> frame_step;            // worker (UI in inline mode)
    std::function<void(const TrackResult&)> on_result;  // UI: the result hand-off
    std::function<void(const std::string&)> on_error;   // UI: a failed background step
    std::function<int()> refresh_ms;                    // read at every re-arm
    std::function<void()> worker_done;                  // worker: last, before it ends
  };

  UpdateLoop(Hooks hooks, bool background);
  // Stops the worker and waits for a frame step in progress. The app does
  // not destroy its loop at exit (see main): a step never has to be waited for.
  ~UpdateLoop();
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;

  // One turn. Inline mode: a failing frame step throws out of here and the
  // loop is not re-armed.
  void update_tracker();
  bool busy() const { return _track_async_busy; }
  // Paused, no further frame step starts (one in progress still hands its
  // result over); resumed, the next one is armed at once.
  void set_paused(bool paused);
  // At exit: no further step starts, and a step in progress is given up to
  // `limit` to finish, so that the process never ends inside a capture (on
  // Windows, a thread cut off inside a GDI call can stall the exit).
  // Returns whether the worker is idle.
  bool settle(std::chrono::milliseconds limit);
  bool paused() const { return paused_; }

 private:
  void arm_next();
  void _tracker_finish_async(const TrackResult& r);
  void _tracker_async_error(const std::string& err);
  void worker_main();

  Hooks hooks_;
  const bool background_;
  bool _track_async_busy = false;
  bool paused_ = false;
  bool parked_ = false;  // a turn was due while paused
  QObject context_;      // queued calls and timers die with the loop

  std::mutex mutex_;
  std::condition_variable wake_;
  bool step_requested_ = false;
  bool stopping_ = false;
  bool stepping_ = false;  // the worker is inside a frame step (guarded by mutex_)
  std::condition_variable idle_;
  std::thread worker_;
};

// SIFT_TRACK_IN_BACKGROUND: a missing key (the shipped record) means on.
bool track_in_background(const Settings& settings);

}  // namespace mmt
