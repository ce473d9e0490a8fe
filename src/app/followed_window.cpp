/*
 * Decides which region the tracker starts with when a game window is followed. follow_from_screen
 * places a region just picked on the screen, follow_from_kept takes up one saved earlier, and
 * kept_in_window makes the value that kept_region_fits checks and follow_from_kept reads at a
 * later start.
 */
#include "app/followed_window.h"

#include "platform/screen_capture.h"

namespace mmt {

std::optional<std::string> game_window_pattern(const Settings& settings) {
  const auto text = settings.text_or_none("SIFT_GAME_WINDOW");
  if (!text || is_blank_text(*text)) return std::nullopt;
  return text;
}

FollowSetup follow_from_screen(const std::string& pattern, const MinimapRegion& on_screen,
                               std::ostream& out) {
  // The screen region goes in first, so each early return hands it back as the starting region,
  // with no window or placement filled in.
  FollowSetup setup;
  setup.pattern = pattern;
  setup.region = on_screen;
  setup.on_screen = on_screen;
  std::vector<GameWindow> windows;
  try {
    windows = open_game_windows()->matching(pattern);
  } catch (const std::exception& e) {
    out << "无法列出窗口: " << e.what() << std::endl;
    return setup;
  }
  if (windows.size() != 1) return setup;  // the capture says why, and waits
  const GameWindow& w = windows.front();
  if (const auto placed = place_in_window(on_screen, w)) {
    setup.window = w.id;
    setup.placed = placed;
    setup.region = placed->in_client;
  } else {
    out << "小地图区域不在游戏窗口「" << w.title << "」里，将在窗口里寻找小地图" << std::endl;
  }
  return setup;
}

FollowSetup follow_from_kept(const std::string& pattern, const KeptRegion& kept) {
  FollowSetup setup;
  setup.pattern = pattern;
  setup.region = kept.region;
  // The client size is the one the region was kept with, not that of a window open now.
  if (kept.window)
    setup.placed =
        WindowPlacement{{kept.window->client_width, kept.window->client_height}, kept.region};
  return setup;
}

bool kept_region_fits(const KeptRegion& kept, const std::optional<std::string>& pattern) {
  if (!kept.window) return true;
  return pattern && same_window_name(*pattern, kept.window->pattern);
}

KeptRegion kept_in_window(const std::string& pattern, const WindowPlacement& at) {
  return {at.in_client, KeptRegion::Window{pattern, at.client.width, at.client.height}};
}

}  // namespace mmt
