/*
 * Turns text such as "800x600+10-20" into width 800, height 600, left 10 and top -20, or nullopt.
 * One position moves through four number reads, each ending on the separator checked next; an
 * offset's sign is left in place, since it serves as both separator and part of the number.
 */
#include "core/display/window_geometry.h"

#include <charconv>

namespace mmt {
namespace {

// Reads an integer at `pos`, optionally signed; advances `pos`.
std::optional<int> read_int(std::string_view s, std::size_t& pos, bool allow_sign) {
  std::size_t start = pos;
  // The sign is stepped over here because from_chars accepts no leading '+'.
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
  if (!h || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const auto left = read_int(s, pos, true);
  if (!left || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const auto top = read_int(s, pos, true);
  // Trailing text is refused, as is a size below 1: from_chars takes a minus itself, so
  // "-5x10+0+0" gets this far.
  if (!top || pos != s.size() || *w < 1 || *h < 1) return std::nullopt;
  return WindowGeometry{*w, *h, *left, *top};
}

}  // namespace mmt
