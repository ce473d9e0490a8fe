#pragma once

// Following the game's window. The minimap region is kept relative to the
// window's client area and captured from the window itself, so a moved
// window needs nothing; a resized one (or a changed resolution) has the
// minimap looked for again instead of capturing the wrong pixels; a closed
// one is waited for. While there is nothing to capture, grabs throw
// CaptureUnavailable, which the frame step answers with "waiting".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <opencv2/core.hpp>

#include "core/capture.h"

namespace mmt {

// Whether `w`'s title or kind holds `pattern`, in any case (of ASCII letters).
bool window_matches(const GameWindow& w, const std::string& pattern);
// Whether two window names are the same but for the case of ASCII letters.
bool same_window_name(const std::string& a, const std::string& b);

// Where the minimap is in the game window.
struct WindowPlacement {
  cv::Size client;          // the client area's size when the minimap was placed
  MinimapRegion in_client;  // relative to the client area's top left
  bool operator==(const WindowPlacement&) const = default;
};

// `on_screen` relative to `window`'s client area, when it lies wholly inside.
std::optional<WindowPlacement> place_in_window(const MinimapRegion& on_screen,
                                               const GameWindow& window);

// After the client area changed size, the finder's rectangle is good to a few
// pixels; the old placement is exact. Games keep the minimap at its size (or
// scale it with the window's height) at the same distance from the nearer
// edge, or at the same share of the window: the one of those placements that
// agrees with the finder's rectangle is taken, else the finder's rectangle.
MinimapRegion settle_found_region(const WindowPlacement& before, cv::Size client,
                                  const MinimapRegion& found);

enum class FollowStep {
  capture,           // the minimap is where it was placed
  wait_for_window,   // no game window
  find_minimap,      // the client area changed size: look for the minimap now
  wait_for_minimap,  // looked for in vain lately: the next look is not due yet
};

// The decision of each frame, from the client area's size alone. A client
// area of a new size is looked into only once it has kept that size for
// `settle_s`: right after a resize (or a window's first showing) the game
// has not drawn it yet, and the old picture, minimap included, may still
// lie at the old place.
class WindowFollow {
 public:
  WindowFollow(std::optional<WindowPlacement> placed, double retry_s, double settle_s = 0.5)
      : placed_(placed), retry_s_(retry_s), settle_s_(settle_s) {}
  // `client`: the window's client area now, none when there is no window.
  FollowStep next(std::optional<cv::Size> client, double now_s);
  void placed(const WindowPlacement& at) {
    placed_ = at;
    retry_at_ = kNever;
  }
  void not_found(double now_s) { retry_at_ = now_s + retry_s_; }
  // The placed minimap gave the tracker nothing to place: look once more in
  // the window as it is, at once.
  void look_again() { look_again_ = placed_.has_value(); }
  const std::optional<WindowPlacement>& placement() const { return placed_; }

 private:
  static constexpr double kNever = -1e300;
  std::optional<WindowPlacement> placed_;
  double retry_s_;
  double settle_s_;
  double retry_at_ = kNever;  // no look for the minimap before this time
  bool look_again_ = false;
  std::optional<cv::Size> size_;  // the client area's size, seen since `size_since_`
  double size_since_ = kNever;
};

struct FollowSetup {
  // SIFT_GAME_WINDOW: a part of the title or class, looked for while no
  // window is followed.
  std::string pattern;
  std::optional<std::uint64_t> window;    // followed from the start (a picked window)
  std::optional<WindowPlacement> placed;  // where the minimap is in it, when known
  MinimapRegion region;                   // the tracker's region at the start
  // Where the minimap was on the screen when nothing is placed in the window
  // yet (the window was not there at the start): what the finder finds in
  // the window is settled on it when they agree.
  std::optional<MinimapRegion> on_screen;
  double retry_s = 2.0;   // between looks for a minimap not found
  double search_s = 1.0;  // between looks for a missing window
  // Set (from any thread) when the placed minimap gave no fix for a while:
  // the next frame looks for the minimap again. When that finds it elsewhere
  // it is placed there; else the placement stays.
  std::shared_ptr<std::atomic<bool>> look_again;
};

// The minimap in a picture of the whole client area (8-bit BGRA), or nullopt.
using FindInWindow = std::function<std::optional<MinimapRegion>(const cv::Mat& client)>;

// The capture handle that follows the window; its grab() takes the tracker's
// region relative to the client area. A region other than the last one seen
// (a new pick) is taken as placed in the window at its size now. When the
// minimap has been found again, `on_placed` gets the new placement (the
// tracker's region must change to it: the frame that found it waits).
// State changes are said once each on `log`.
std::unique_ptr<MinimapCapture> follow_game_window(
    std::unique_ptr<GameWindows> windows, FollowSetup setup, FindInWindow find,
    std::function<void(const WindowPlacement&)> on_placed, std::ostream& log,
    std::function<double()> clock = {});

}  // namespace mmt
