/*
 * Copies named settings into plain option structs, so that display code can read typed fields
 * instead of looking up keys. The results are snapshots: a later change to the settings has no
 * effect until from_settings is called again.
 */
#include "core/display/view_options.h"

namespace mmt {

ViewOptions ViewOptions::from_settings(const Settings& s) {
  ViewOptions o;
  o.view_size = static_cast<int>(setting_int(s, "VIEW_SIZE"));
  o.map_half_size = static_cast<int>(setting_int(s, "VIEW_MAP_HALF_SIZE"));
  o.show_fps = setting_flag(s, "SIFT_SHOW_FPS");
  o.interp_ms = static_cast<int>(setting_int(s, "SIFT_DISPLAY_INTERP_MS"));
  o.smooth_tau = setting_real(s, "SIFT_DISPLAY_SMOOTH_TAU");
  o.teleport_px = setting_real(s, "SIFT_DISPLAY_TELEPORT_PX");
  o.refresh_ms = static_cast<int>(setting_int(s, "SIFT_REFRESH_RATE"));
  o.zoom = setting_real(s, "SIFT_VIEW_ZOOM");
  // Only the exact text "heading-up" turns the map; any other value falls back to north up.
  o.mode =
      setting_text(s, "SIFT_VIEW_MODE") == "heading-up" ? ViewMode::heading_up : ViewMode::north_up;
  o.arrow = setting_flag(s, "SIFT_VIEW_ARROW");
  o.status = setting_flag(s, "SIFT_VIEW_STATUS");
  return o;
}

namespace {
// Folds a missing value into an empty string, so WindowOptions holds plain strings and its users
// need not handle an absent optional.
std::string hotkey(const Settings& s, std::string_view key) {
  const auto text = s.text_or_none(key);
  return text ? *text : std::string();
}
}  // namespace

WindowOptions WindowOptions::from_settings(const Settings& s) {
  WindowOptions o;
  o.opacity = setting_real(s, "SIFT_WINDOW_OPACITY");
  o.click_through = setting_flag(s, "SIFT_CLICK_THROUGH");
  o.remember = setting_flag(s, "SIFT_WINDOW_REMEMBER");
  o.hotkey_toggle = hotkey(s, "SIFT_HOTKEY_TOGGLE");
  o.hotkey_click_through = hotkey(s, "SIFT_HOTKEY_CLICK_THROUGH");
  o.hotkey_relocate = hotkey(s, "SIFT_HOTKEY_RELOCATE");
  return o;
}

}  // namespace mmt
