#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QThread>

namespace mmt::test {

// Runs the event loop until `done` holds or `timeout_ms` passes; returns `done()`.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return done();
}

// Runs the event loop for `ms` milliseconds.
inline void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

}  // namespace mmt::test
