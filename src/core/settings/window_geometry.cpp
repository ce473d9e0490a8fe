/*
 * Converts a window's size and position to and from text such as 800x600+10-5, and fits a wanted
 * rectangle onto the available screens. Parsing walks one shared position through the string and
 * yields nothing unless the whole text matches and its numbers are in range. Placement is
 * separate: it takes numbers already parsed and needs no text.
 */
#include "core/settings/window_geometry.h"

#include <algorithm>
#include <charconv>

namespace mmt {
namespace {

// Reads an integer at `pos`, optionally signed; advances `pos`.
std::optional<int> read_int(std::string_view s, std::size_t& pos, bool allow_sign) {
  std::size_t start = pos;
  // std::from_chars accepts a minus but no plus, so the sign is stepped over here and applied at
  // the end.
  if (allow_sign && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const bool negative = start < pos && s[start] == '-';
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data() + pos, s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() + pos) return std::nullopt;
  pos = static_cast<std::size_t>(end - s.data());
  return negative ? -v : v;
}

}  // namespace

std::optional<WindowGeometry> parse_window_geometry(std::string_view s) {
  std::size_t pos = 0;
  const auto w = read_int(s, pos, false);
  if (!w || pos >= s.size() || s[pos] != 'x') return std::nullopt;
  ++pos;
  const auto h = read_int(s, pos, false);
  // The sign is only checked, not consumed: read_int needs it to tell -5 from +5.
  if (!h || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const auto left = read_int(s, pos, true);
  if (!left || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const auto top = read_int(s, pos, true);
  // Trailing characters, even a space, reject the text.
  if (!top || pos != s.size()) return std::nullopt;
  const auto side_ok = [](int v) { return v >= kMinWindowSide && v <= kMaxWindowSide; };
  const auto offset_ok = [](int v) { return v >= -32768 && v <= 32767; };
  if (!side_ok(*w) || !side_ok(*h) || !offset_ok(*left) || !offset_ok(*top)) return std::nullopt;
  return WindowGeometry{*w, *h, *left, *top};
}

std::string window_geometry_text(const WindowGeometry& g) {
  // to_string writes the minus itself; only zero and above need a plus, so the parser finds its
  // separator.
  const auto offset = [](int v) { return (v < 0 ? "" : "+") + std::to_string(v); };
  return std::to_string(g.width) + "x" + std::to_string(g.height) + offset(g.left) + offset(g.top);
}

WindowGeometry place_on_screens(const WindowGeometry& wanted,
                                const std::vector<ScreenArea>& screens, const ScreenArea& primary) {
  constexpr int kShown = 32;
  const auto overlap = [](int a0, int a1, int b0, int b1) {
    return std::min(a1, b1) - std::max(a0, b0);
  };
  // The screen the window shows most on; it is moved wholly onto it.
  const ScreenArea* best = nullptr;
  long long best_area = 0;
  for (const ScreenArea& s : screens) {
    const int ox = overlap(wanted.left, wanted.left + wanted.width, s.left, s.left + s.width);
    const int oy = overlap(wanted.top, wanted.top + wanted.height, s.top, s.top + s.height);
    // Must precede the product: two negative overlaps would multiply to a positive area.
    if (ox < kShown || oy < kShown) continue;
    if (const long long area = 1LL * ox * oy; area > best_area) {
      best = &s;
      best_area = area;
    }
  }
  if (best) {
    WindowGeometry g{std::min(wanted.width, best->width), std::min(wanted.height, best->height), 0,
                     0};
    // The size was cut to the screen first, so clamp's upper bound can't fall below its lower. On
    // a 1920 wide screen at 0, an 800 wide window at 1800 moves to 1120.
    g.left = std::clamp(wanted.left, best->left, best->left + best->width - g.width);
    g.top = std::clamp(wanted.top, best->top, best->top + best->height - g.height);
    return g;
  }
  WindowGeometry g{std::min(wanted.width, primary.width), std::min(wanted.height, primary.height),
                   0, 0};
  constexpr int kMargin = 20;
  g.left = std::max(primary.left, primary.left + primary.width - g.width - kMargin);
  // On a 1080 high screen at 0, height 600 gives top 100, height 1000 gives 80.
  g.top =
      std::min(primary.top + 100, std::max(primary.top, primary.top + primary.height - g.height));
  return g;
}

}  // namespace mmt
