#pragma once

// The tracker's link to a followed game window (SIFT_GAME_WINDOW): where the
// minimap region starts in it, how a region picked on the screen is placed
// in it, and the region kept with the window for the next start.

#include <optional>
#include <ostream>
#include <string>

#include "core/display/window_state.h"
#include "core/settings/config.h"
#include "core/tracking/window_follow.h"

namespace mmt {

// SIFT_GAME_WINDOW, or nullopt when it is unset or blank.
std::optional<std::string> game_window_pattern(const Settings& settings);

// A region on the screen placed in the one window that matches `pattern`
// now. When there is no such window, or the region is not in it, the
// minimap is looked for in the window once it is there (said on `out`).
FollowSetup follow_from_screen(const std::string& pattern, const MinimapRegion& on_screen,
                               std::ostream& out);

// A region kept in the window at an earlier run.
FollowSetup follow_from_kept(const std::string& pattern, const KeptRegion& kept);

// Whether a kept region serves a start with `pattern` (none: no game
// window): one kept in a window needs the same window name; one kept on the
// screen serves either way (with a window, it is placed in it at the start).
bool kept_region_fits(const KeptRegion& kept, const std::optional<std::string>& pattern);

// The region as it is kept: in the window when one is followed.
KeptRegion kept_in_window(const std::string& pattern, const WindowPlacement& at);

}  // namespace mmt
