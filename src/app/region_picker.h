#pragma once

// The picking path's two windows: the countdown that gives the user time to
// switch to the game, and the overlay on which the minimap is dragged out.
// Both return at once and report through their continuations.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <QWidget>

#include "core/capture.h"
#include "core/display/window_state.h"
#include "core/settings/config.h"

namespace mmt {

// Shows the countdown window (owned by `parent`) for `seconds` (above 0);
// later calls `on_then` when the time has run out, or `on_cancel` on Escape
// or a close request.
void _countdown_before_pick(QWidget* parent, int seconds, std::function<void()> on_then,
                            std::function<void()> on_cancel);

// Takes one screenshot of the primary monitor and shows the picker overlay;
// later calls `on_done` with a region of at least MIN_REGION each way, or
// has `on_cancel` run (Escape, a release without a press, or a region too
// small, after the "区域过小" warning). A `suggested` region (the finder's
// guess) is drawn at once: Enter takes it, a drag replaces it. Throws
// CaptureError when the screen cannot be captured.
// With `on_window`, a click (no drag) on another program's window picks it
// as the game window to follow; `on_window` gets it just before `on_done`.
void pick_screen_region(QWidget* parent, std::function<void(const MinimapRegion&)> on_done,
                        std::function<void()> on_cancel,
                        std::optional<MinimapRegion> suggested = std::nullopt,
                        std::function<void(const GameWindow&)> on_window = {});

// The countdown (when `seconds` is above 0; cancelling it runs `on_cancel`),
// then the picker as above. A screenshot that cannot be taken goes to
// `on_failure` with its reason.
void pick_after_countdown(QWidget* parent, int seconds,
                          std::function<void(const MinimapRegion&)> on_done,
                          std::function<void()> on_cancel,
                          std::function<void(const std::string&)> on_failure,
                          std::optional<MinimapRegion> suggested = std::nullopt,
                          std::function<void(const GameWindow&)> on_window = {});

// Keeps a picked region for the next start (SIFT_REGION_REMEMBER); a
// failure to write is said on `out` and changes nothing else.
void keep_region(const Settings& settings, const KeptRegion& kept, std::ostream& out);

}  // namespace mmt
