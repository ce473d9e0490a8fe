/*
 * Runs frame steps in a self-renewing cycle: a turn runs or requests a step, the outcome goes to a
 * hook, and arm_next sets the timer for the next turn. In background mode update_tracker only
 * raises step_requested_, and the worker's outcome returns as a queued call on context_. The mutex
 * guards step_requested_, stopping_ and stepping_; the busy, paused and parked flags are used
 * without it and never touched by the worker.
 */
#include "app/update_loop.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include <QMetaObject>
#include <QTimer>

namespace mmt {

bool track_in_background(const Settings& settings) {
  return setting_flag(settings, "SIFT_TRACK_IN_BACKGROUND");  // absent: the table says yes
}

UpdateLoop::UpdateLoop(Hooks hooks, bool background)
    : hooks_(std::move(hooks)), background_(background) {
  // Started in the body, once the members the worker uses are all constructed.
  if (background_) worker_ = std::thread([this] { worker_main(); });
}

UpdateLoop::~UpdateLoop() {
  if (!worker_.joinable()) return;
  {
    // Taking the mutex keeps the worker from missing the wake-up between testing its condition and
    // falling asleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void UpdateLoop::update_tracker() {
  if (!background_) {
    const TrackResult r = hooks_.frame_step();  // a failure leaves the loop stopped
    hooks_.on_result(r);
    arm_next();
    return;
  }
  if (_track_async_busy) {
    arm_next();
    return;
  }
  _track_async_busy = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    step_requested_ = true;
  }
  wake_.notify_one();
}

bool UpdateLoop::settle(std::chrono::milliseconds limit) {
  paused_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  // Withdraws a request the worker has not picked up yet. Inline mode never sets stepping_, so
  // there the wait returns true at once.
  step_requested_ = false;
  return idle_.wait_for(lock, limit, [this] { return !stepping_; });
}

void UpdateLoop::set_paused(bool paused) {
  paused_ = paused;
  // Only a parked turn is armed here. If a timer or step is still pending, it carries the loop on
  // by itself, and arming again would start a second chain of turns.
  if (!paused_ && parked_) {
    parked_ = false;
    arm_next();
  }
}

void UpdateLoop::arm_next() {
  if (paused_) {
    parked_ = true;
    return;
  }
  QTimer::singleShot(std::max(0, hooks_.refresh_ms()), &context_, [this] {
    try {
      update_tracker();
    } catch (const std::exception& e) {
      // Inline mode: the failure ends this turn without re-arming; tracking
      // stops, the window stays (exceptions must not cross Qt's event loop).
      std::cerr << "tracking stopped: " << e.what() << std::endl;
    }
  });
}

void UpdateLoop::_tracker_finish_async(const TrackResult& r) {
  _track_async_busy = false;
  hooks_.on_result(r);
  arm_next();
}

// Unlike an inline failure, a failed background step still arms the next turn.
void UpdateLoop::_tracker_async_error(const std::string& err) {
  _track_async_busy = false;
  hooks_.on_error(err);
  arm_next();
}

void UpdateLoop::worker_main() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return step_requested_ || stopping_; });
      if (stopping_) break;
      // Request taken and stepping_ set under one lock, so settle sees either a request it can
      // withdraw or a step it must wait for.
      step_requested_ = false;
      stepping_ = true;
    }
    // Whatever way the step ends, the worker is idle again after it.
    struct Idle {
      // Destroyed after the try block, so stepping_ clears only once the outcome has been posted.
      UpdateLoop* loop;
      ~Idle() {
        {
          std::lock_guard<std::mutex> lock(loop->mutex_);
          loop->stepping_ = false;
        }
        loop->idle_.notify_all();
      }
    } idle{this};
    // The result is bound into the queued call when it is posted.
    try {
      const TrackResult r = hooks_.frame_step();
      QMetaObject::invokeMethod(
          &context_, [this, r] { _tracker_finish_async(r); }, Qt::QueuedConnection);
    } catch (const std::exception& e) {
      const std::string err = e.what();
      QMetaObject::invokeMethod(
          &context_, [this, err] { _tracker_async_error(err); }, Qt::QueuedConnection);
    } catch (...) {
      QMetaObject::invokeMethod(
          &context_, [this] { _tracker_async_error("unknown failure"); }, Qt::QueuedConnection);
    }
  }
  if (hooks_.worker_done) hooks_.worker_done();
}

}  // namespace mmt
