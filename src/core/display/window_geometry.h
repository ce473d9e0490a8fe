#pragma once

// Window geometry text as the settings give it: "WIDTHxHEIGHT+LEFT+TOP".

#include <optional>
#include <string_view>

namespace mmt {

struct WindowGeometry {
  int width = 0, height = 0, left = 0, top = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// nullopt for anything but two positive sizes and two signed offsets.
std::optional<WindowGeometry> parse_window_geometry(std::string_view text);

}  // namespace mmt
