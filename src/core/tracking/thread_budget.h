#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace mmt {

// Runs a frame step with OpenCV's parallel loops done in line on the
// calling thread when it searches near the lock: waking OpenCV's pool for a
// minimap of a few hundred pixels costs more CPU than it saves. A frame that
// searches the whole map keeps every core. OpenCV runs a loop nested in
// another one in line (its pool is the process's: while the step runs, other
// threads' loops also run in line), so the step is run as the body of a
// one-item loop; nothing global is switched, so nothing races another
// thread's loop.
class ThreadBudget {
 public:
  explicit ThreadBudget(bool local_in_line) : local_in_line_(local_in_line) {}
  template <typename Step>
  auto run(bool whole_map, Step&& step) -> decltype(step()) {
    if (whole_map || !local_in_line_) return step();
    std::optional<decltype(step())> out;
    in_line([&] { out.emplace(step()); });
    return std::move(*out);
  }

 private:
  static void in_line(const std::function<void()>& step);
  bool local_in_line_;
};

}  // namespace mmt
