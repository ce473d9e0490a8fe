/*
 * Computes where the countdown window goes, how large a screenshot is shown and which screen
 * region a drag on it means, all without stored state. An OverlaySize from pick_overlay_size is
 * what canvas_to_screen needs to map the drag back, together with the raw size and the monitor's
 * origin. The resulting region can then be tested for its minimum size and for lying on the
 * screen.
 */
#include "core/display/region_pick.h"

#include <algorithm>

#include "core/numeric.h"

namespace mmt {

ScreenPoint countdown_window_position(const ScreenRect& m) {
  // A 1920x1080 monitor at the origin gives (1420, 906). On a monitor smaller than the window plus
  // its gap, max pins the corner to the monitor's own edge.
  return {m.left + std::max(0, m.width - 480 - 20), m.top + std::max(0, m.height - 150 - 24)};
}

std::string countdown_text(int seconds) {
  return "请在此时间内切换到游戏窗口（Alt+Tab）\n结束后将截取屏幕并拖拽框选小地图。\n\n剩余 " +
         std::to_string(seconds) + " 秒…";
}

OverlaySize pick_overlay_size(int raw_width, int raw_height) {
  // The 1 in the inner max prevents a division by zero for an empty screenshot. A 3840x2160 one
  // gives 2400 / 3840 = 0.625, so 2400x1350.
  const double scale = std::min(
      1.0, static_cast<double>(PICK_OVERLAY_MAX_EDGE) / std::max({raw_width, raw_height, 1}));
  if (scale >= 1.0) return {1.0, raw_width, raw_height};
  return {scale, std::max(1, round_half_even_int(raw_width * scale)),
          std::max(1, round_half_even_int(raw_height * scale))};
}

OverlaySize pick_overlay_size(int raw_width, int raw_height, double device_pixel_ratio) {
  const OverlaySize shown = pick_overlay_size(raw_width, raw_height);
  // Written as a negation so that NaN also falls back to the unscaled size. At a ratio of 1.5 a
  // 3840x2160 screenshot becomes 1600x900.
  if (!(device_pixel_ratio > 0) || device_pixel_ratio == 1.0) return shown;
  return {shown.scale / device_pixel_ratio,
          std::max(1, round_half_even_int(shown.width / device_pixel_ratio)),
          std::max(1, round_half_even_int(shown.height / device_pixel_ratio))};
}

ScreenRect monitor_at(const std::vector<ScreenRect>& monitors, std::optional<ScreenPoint> at) {
  // Starts at 1 because entry 0 is the union and would match every monitor. Right and bottom edges
  // are exclusive, so a point on a shared border belongs to the monitor that begins there.
  for (std::size_t i = 1; at && i < monitors.size(); ++i) {
    const ScreenRect& m = monitors[i];
    if (at->x >= m.left && at->y >= m.top && at->x < m.left + m.width && at->y < m.top + m.height)
      return m;
  }
  if (monitors.size() > 1) return monitors[1];
  return monitors.empty() ? ScreenRect{} : monitors[0];
}

MinimapRegion canvas_to_screen(double press_x, double press_y, double release_x, double release_y,
                               const OverlaySize& overlay, int raw_width, int raw_height,
                               int monitor_left, int monitor_top) {
  // Sorting the two points lets the drag run in any direction.
  const double left = std::clamp(std::min(press_x, release_x), 0.0, double(overlay.width));
  const double right = std::clamp(std::max(press_x, release_x), 0.0, double(overlay.width));
  const double top = std::clamp(std::min(press_y, release_y), 0.0, double(overlay.height));
  const double bottom = std::clamp(std::max(press_y, release_y), 0.0, double(overlay.height));
  // Taken from the overlay's real size, not its `scale`, so the rounding of that size is
  // compensated and logical pixels work as well. Both overlay sides must be nonzero.
  const double sx = static_cast<double>(raw_width) / overlay.width;
  const double sy = static_cast<double>(raw_height) / overlay.height;
  // Each value is rounded on its own: the width is not the difference of
  // the rounded edges.
  MinimapRegion r;
  r.left = monitor_left + round_half_even_int(left * sx);
  r.top = monitor_top + round_half_even_int(top * sy);
  // At scale 1 a drag from 0.4 to 1.6 has edges that round to 0 and 2, but its width is 1.2,
  // rounded to 1.
  r.width = std::max(1, round_half_even_int((right - left) * sx));
  r.height = std::max(1, round_half_even_int((bottom - top) * sy));
  return r;
}

bool region_large_enough(const MinimapRegion& r) {
  return r.width >= MIN_REGION && r.height >= MIN_REGION;
}

std::string region_off_screen_reason(const MinimapRegion& r, const ScreenRect& screen) {
  // Summed in long long because a configured position plus size could overflow an int.
  const long long right = static_cast<long long>(r.left) + r.width;
  const long long bottom = static_cast<long long>(r.top) + r.height;
  if (r.width > 0 && r.height > 0 && r.left >= screen.left && r.top >= screen.top &&
      right <= static_cast<long long>(screen.left) + screen.width &&
      bottom <= static_cast<long long>(screen.top) + screen.height)
    return {};
  return "小地图区域不在屏幕上: MINIMAP 为 left " + std::to_string(r.left) + ", top " +
         std::to_string(r.top) + ", " + std::to_string(r.width) + "x" + std::to_string(r.height) +
         "，而屏幕为 left " + std::to_string(screen.left) + ", top " + std::to_string(screen.top) +
         ", " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
         "。请修改设置中的 MINIMAP，或不带 --no-pick 启动并框选小地图。";
}

}  // namespace mmt
