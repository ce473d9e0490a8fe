#pragma once

// The geometry of the countdown and the region picker, as plain code: where
// the countdown window goes, how large the screenshot is shown, and how a
// drag on the overlay maps back to screen pixels.

#include <optional>
#include <string>
#include <vector>

#include "core/capture.h"
#include "core/settings/config.h"

namespace mmt {

constexpr int MIN_REGION = 32;               // screen pixels, each direction
constexpr int PICK_OVERLAY_MAX_EDGE = 2400;  // pixels of the shown screenshot

// The countdown window's upper-left corner: 20 px from the primary
// monitor's right edge and 24 from its bottom, never left of or above it.
ScreenPoint countdown_window_position(const ScreenRect& monitor);

// "请在此时间内切换到游戏窗口（Alt+Tab）\n…剩余 {n} 秒…"
std::string countdown_text(int seconds);

// The screenshot as the overlay shows it: scaled down so that its long edge
// is at most PICK_OVERLAY_MAX_EDGE (sizes rounded half to even, at least 1).
struct OverlaySize {
  double scale = 1.0;
  int width = 0, height = 0;
  bool operator==(const OverlaySize&) const = default;
};
OverlaySize pick_overlay_size(int raw_width, int raw_height);
// The same in the overlay's own (logical) pixels on a screen that shows
// `device_pixel_ratio` physical pixels per logical one (display scaling):
// the overlay then covers the monitor as at 100 %, not 1.5 times it.
OverlaySize pick_overlay_size(int raw_width, int raw_height, double device_pixel_ratio);

// The monitor the picker shows: the one under the pointer `at`, else (off
// every monitor, or not known) the primary. `monitors` as the screen lists
// them: the union first, then the primary and the others.
ScreenRect monitor_at(const std::vector<ScreenRect>& monitors, std::optional<ScreenPoint> at);

// The region a drag from `press` to `release` (overlay pixels, reals) picks,
// in screen pixels: both points clamped to the overlay, each value mapped
// and rounded on its own (half to even), the monitor's origin added.
MinimapRegion canvas_to_screen(double press_x, double press_y, double release_x, double release_y,
                               const OverlaySize& overlay, int raw_width, int raw_height,
                               int monitor_left, int monitor_top);

// At least MIN_REGION by MIN_REGION screen pixels.
bool region_large_enough(const MinimapRegion& r);

// Why `region` cannot be captured from `screen` (the union of all monitors),
// or an empty text when it lies wholly on it. A region off the screen would
// fail every frame (or, on X11, wrap to other pixels) without a word.
std::string region_off_screen_reason(const MinimapRegion& region, const ScreenRect& screen);

}  // namespace mmt
