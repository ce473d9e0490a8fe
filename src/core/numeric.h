#pragma once

// Rounding and angle conventions shared by the tracker.

#include <cmath>

namespace mmt {

// Rounds to the nearest whole number, ties to even (a 150-pixel capture has
// its centre at 74, not 75). Relies on the default FE_TONEAREST mode.
inline double round_half_even(double v) { return std::nearbyint(v); }
inline int round_half_even_int(double v) { return static_cast<int>(std::nearbyint(v)); }

// Degrees in [-180, 180): add 180, take the remainder in [0, 360), subtract 180.
inline double _normalize_angle_deg(double a) {
  double r = std::fmod(a + 180.0, 360.0);
  if (r < 0.0) r += 360.0;
  if (r >= 360.0) r -= 360.0;  // fmod of a tiny negative can round up to 360
  return r - 180.0;
}

}  // namespace mmt
