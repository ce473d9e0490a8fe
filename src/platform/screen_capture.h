#pragma once

// The screen as the tracker sees it: capture handles for minimap regions and
// the monitor list, from the platform's own backend (X11 or GDI), in the
// screen-capture coordinates the minimap region uses (the virtual screen:
// the primary monitor's origin included, and possibly not 0).

#include <memory>
#include <optional>
#include <vector>

#include "core/capture.h"

namespace mmt {

// Entry 0 is the union of all monitors, entry 1 the primary monitor, then
// the others.
// Throws CaptureError when the screen cannot be reached.
std::vector<ScreenRect> list_monitors();

// A capture handle for the calling thread (8-bit BGRA pixels). Throws
// CaptureError when the screen cannot be reached; a grab of a region that
// does not lie on the screen throws CaptureError too.
std::unique_ptr<MinimapCapture> open_screen_capture();

// Where the pointer is, in the capture's coordinates (physical pixels);
// nullopt when the screen cannot tell.
std::optional<ScreenPoint> pointer_position();

// The other programs' windows, for following a game window (on X11 its
// pixels come from the window itself, so a covered or XWayland window still
// shows). Throws CaptureError when the screen cannot be reached.
std::unique_ptr<GameWindows> open_game_windows();

// The topmost shown window of another program at a screen point, if any.
std::optional<GameWindow> game_window_at(int x, int y);

// Call once at process start, before any other thread or library talks to
// the windowing system (X11 needs its thread support switched on first).
void init_screen_capture();

}  // namespace mmt
