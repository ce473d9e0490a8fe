#pragma once

// Window geometry text as the settings give it: "WIDTHxHEIGHT+LEFT+TOP".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mmt {

struct WindowGeometry {
  int width = 0, height = 0, left = 0, top = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// The sizes a tracker window may be given, in screen pixels.
constexpr int kMinWindowSide = 32;
constexpr int kMaxWindowSide = 8192;

// nullopt for anything but two sizes from kMinWindowSide to kMaxWindowSide
// and two signed offsets within 16-bit screen coordinates.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);
// The text parse_window_geometry reads back: "400x400+1500+100", "400x400-20+0".
std::string window_geometry_text(const WindowGeometry& g);

// Where the window goes: on the screen it shows most on (at least a corner
// of 32 x 32 pixels), moved wholly onto it, else at the top right of
// `primary`; never larger than the screen it ends up on. Screens are left, top, width,
// height in the windowing system's coordinates.
struct ScreenArea {
  int left = 0, top = 0, width = 0, height = 0;
};
WindowGeometry place_on_screens(const WindowGeometry& wanted,
                                const std::vector<ScreenArea>& screens, const ScreenArea& primary);

}  // namespace mmt
