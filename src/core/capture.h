#pragma once

// The one small interface between the tracker and where minimap pixels come
// from: the screen (one backend per platform) or a recording (replay).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/errors.h"
#include "core/settings/config.h"
#include "core/types.h"

namespace mmt {

// Seconds on the steady clock that capture times are given on.
inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A capture handle. Used only by the thread that created it.
class MinimapCapture {
 public:
  virtual ~MinimapCapture() = default;
  // The region's pixels as 8-bit BGRA or BGR, region.height x region.width.
  // Throws CaptureError when nothing can be captured.
  virtual cv::Mat grab(const MinimapRegion& region) = 0;
  // When the last grab's pixels were taken, in seconds on a steady clock, for
  // a source that shows the game as it runs; a recording, played frame by
  // frame, has none.
  virtual std::optional<double> taken_at() const { return std::nullopt; }
};

// Makes a capture handle for the calling thread.
using CaptureFactory = std::function<std::unique_ptr<MinimapCapture>()>;

// A top-level window of another program, as a game window is named or picked.
struct GameWindow {
  std::uint64_t id = 0;  // the platform's handle (an X11 window, an HWND)
  std::string title;
  std::string kind;   // X11: WM_CLASS's class; Windows: the window class
  ScreenRect client;  // the client area on the screen
};

// The other programs' windows (never this program's own), for following a
// game window. Used only by the thread that created it.
class GameWindows {
 public:
  virtual ~GameWindows() = default;
  // Shown windows whose title or kind holds `pattern` (any case).
  virtual std::vector<GameWindow> matching(const std::string& pattern) = 0;
  // The window's client area on the screen now, or nullopt once it is
  // closed or hidden. Asked every frame: it reads no more than that.
  virtual std::optional<ScreenRect> client_area(std::uint64_t id) = 0;
  // Pixels of the window's client area, `in_client` relative to its top
  // left, as 8-bit BGRA. Throws CaptureError.
  virtual cv::Mat grab(std::uint64_t id, const MinimapRegion& in_client) = 0;
};

}  // namespace mmt
