#pragma once

// What the tracker window keeps between runs: its place and size, zoom,
// opacity, view mode and click-through, as a small JSON file in the user's
// config folder, written whole or not at all when the window closes.

#include <filesystem>
#include <optional>
#include <string>

#include "core/display/view_options.h"
#include "core/settings/window_geometry.h"
#include "core/types.h"

namespace mmt {

struct WindowState {
  WindowGeometry geometry;  // the window's own area, without a window manager's frame
  double zoom = 1.0;
  double opacity = 1.0;
  ViewMode mode = ViewMode::north_up;
  bool click_through = false;
  bool operator==(const WindowState&) const = default;
};

// user_config_dir() / "tracker-window.json".
std::filesystem::path window_state_path();

// The kept state, or nullopt: with an empty `error` when there is none yet,
// else the reason it cannot be used (the file is then left as it is).
// Values out of range are refused, not clamped.
std::optional<WindowState> read_window_state(const std::filesystem::path& path, std::string& error);

// Writes atomically, creating the folder. Throws std::runtime_error.
void write_window_state(const std::filesystem::path& path, const WindowState& state);

// The minimap region last picked, kept so that the next start needs no
// countdown and no drag: user_config_dir() / "minimap-region.json", read
// and written with the same rules (sides 8 to 8192, 16-bit offsets).
// With a game window followed, the region is relative to the window's
// client area, kept with the window's name and the client area's size then.
struct KeptRegion {
  MinimapRegion region;
  struct Window {
    std::string pattern;  // SIFT_GAME_WINDOW when the region was kept
    int client_width = 0, client_height = 0;
    bool operator==(const Window&) const = default;
  };
  std::optional<Window> window;
  bool operator==(const KeptRegion&) const = default;
};
std::filesystem::path kept_region_path();
std::optional<KeptRegion> read_kept_region(const std::filesystem::path& path, std::string& error);
void write_kept_region(const std::filesystem::path& path, const KeptRegion& kept);

}  // namespace mmt
