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
  return o;
}

}  // namespace mmt
