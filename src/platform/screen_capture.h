#pragma once

// The screen as the tracker sees it: capture handles for minimap regions and
// the monitor list, from the platform's own backend (X11 or GDI), in the
// screen-capture coordinates the minimap region uses (the virtual screen:
// the primary monitor's origin included, and possibly not 0).

#include <memory>
#include <vector>

#include "core/capture.h"

namespace mmt {

// Entry 0 is the union of all monitors, entry 1 the primary monitor.
// Throws CaptureError when the screen cannot be reached.
std::vector<ScreenRect> list_monitors();

// A capture handle for the calling thread (8-bit BGRA pixels). Throws
// CaptureError when the screen cannot be reached; a grab of a region that
// does not lie on the screen throws CaptureError too.
std::unique_ptr<MinimapCapture> open_screen_capture();

// Call once at process start, before any other thread or library talks to
// the windowing system (X11 needs its thread support switched on first).
void init_screen_capture();

}  // namespace mmt
