// Display smoothing and the location update rate, stepped with explicit clock readings.

#include "core/display/smoothing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mmt {
namespace {

// Fixes the three display settings to known values, so the expected numbers below don't hang on
// the shipped ones. Tau is in seconds, the teleport distance in map pixels.
Settings smoothing_settings(double tau = 0.11, double teleport_px = 200.0) {
  Settings s = shipped_settings("/nonexistent/out");
  s.set("SIFT_DISPLAY_SMOOTH_TAU", tau);
  s.set("SIFT_DISPLAY_TELEPORT_PX", teleport_px);
  s.set("SIFT_DISPLAY_INTERP_MS", std::int64_t{33});
  return s;
}

using P = DisplaySmoothing::Point;

TEST(UpdateRate, FirstOnlyRecordsThenTheIntervalThenTwelvePercentSteps) {
  UpdateRate r;
  // The first reading has no earlier one to measure an interval from, so the rate stays at 0.
  r._bump_track_fps_ema(10.0);
  EXPECT_EQ(r.fps(), 0.0);
  r._bump_track_fps_ema(10.1);
  EXPECT_NEAR(r.fps(), 10.0, 1e-9);
  // The interval is 0.05 s, so the new rate is 0.88 * 10 + 0.12 * 20 = 11.2.
  r._bump_track_fps_ema(10.15);  // instantaneous 20
  EXPECT_NEAR(r.fps(), 0.88 * 10.0 + 0.12 * 20.0, 1e-9);
  const double before = r.fps();
  r._bump_track_fps_ema(10.15);  // no time elapsed: the rate stays, the time is taken
  EXPECT_EQ(r.fps(), before);
}

TEST(Smoothing, TheFirstResultSnapsAndTheNextTickDrawsExactlyThere) {
  const Settings s = smoothing_settings();
  DisplaySmoothing d;
  // With no position held yet there is nothing to glide from, so the first result is taken as it
  // is. The tick then aims at the point already held, which is why exact equality can be asked
  // for.
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 500, 400);
  const auto p = d.tick(ViewOptions::from_settings(s), P{500, 400}, 1.0, 33);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 500.0);
  EXPECT_EQ(p->y, 400.0);
}

TEST(Smoothing, SnapsOnlyBeyondTheTeleportDistance) {
  const Settings s = smoothing_settings();
  DisplaySmoothing d;
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 0, 0);
  // Only a distance above the limit snaps. A glide leaves the held position where it was until a
  // tick moves it, hence x is still 0.
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 200, 0);  // exactly 200: glides
  EXPECT_EQ(d.position()->x, 0.0);
  DisplaySmoothing e;
  e._snap_smooth_on_teleport(ViewOptions::from_settings(s), 0, 0);
  e._snap_smooth_on_teleport(ViewOptions::from_settings(s), 120, 160);  // 200 again (3-4-5)
  EXPECT_EQ(e.position()->x, 0.0);
  e.tick(ViewOptions::from_settings(s), P{0, 0}, 0.0, 33);
  DisplaySmoothing f;
  f._snap_smooth_on_teleport(ViewOptions::from_settings(s), 0, 0);
  f._snap_smooth_on_teleport(ViewOptions::from_settings(s), 200, 1);  // 200.0025: snaps
  EXPECT_EQ(f.position()->x, 200.0);
  EXPECT_EQ(f.position()->y, 1.0);
}

TEST(Smoothing, FirstTickUsesTheNominalPeriodThenTheElapsedTime) {
  const Settings s = smoothing_settings();
  DisplaySmoothing d;
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 0, 0);
  // Each tick covers the share 1 - exp(-dt / tau) of the remaining distance. No earlier tick
  // exists, so dt is the nominal 33 ms and x goes from 0 to about 25.9.
  const double k1 = 1.0 - std::exp(-0.033 / 0.11);  // about 0.259
  auto p = d.tick(ViewOptions::from_settings(s), P{100, 0}, 50.0, 33);
  EXPECT_NEAR(p->x, 100 * k1, 1e-9);
  const double x1 = p->x;
  // Now dt is the 0.2 s between the clock readings, not the nominal period: about 84% of the
  // remaining 74.1 is covered, giving x of about 88.
  p = d.tick(ViewOptions::from_settings(s), P{100, 0}, 50.2, 33);  // a late tick moves further
  EXPECT_NEAR(p->x, x1 + (100 - x1) * (1.0 - std::exp(-0.2 / 0.11)), 1e-9);
  const double x2 = p->x;
  p = d.tick(ViewOptions::from_settings(s), P{100, 0}, 50.2, 33);  // no time: dt = 0.0001 s
  EXPECT_NEAR(p->x, x2 + (100 - x2) * (1.0 - std::exp(-0.0001 / 0.11)), 1e-9);
}

TEST(Smoothing, ATinyTauShowsTheTargetExactly) {
  // A 33 ms step spans 330000 such time constants, so nothing of the old position is left in the
  // result.
  const Settings s = smoothing_settings(1e-7);
  DisplaySmoothing d;
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 0, 0);
  const auto p = d.tick(ViewOptions::from_settings(s), P{80, 90}, 1.0, 33);
  EXPECT_EQ(p->x, 80.0);
  EXPECT_EQ(p->y, 90.0);
}

TEST(Smoothing, NoTargetClearsAndTheNextPositionSnaps) {
  const Settings s = smoothing_settings();
  DisplaySmoothing d;
  d._snap_smooth_on_teleport(ViewOptions::from_settings(s), 10, 10);
  // Losing the target must also drop the held position. Otherwise the next tick would glide from
  // (10, 10) and show x near 85 instead of 300.
  EXPECT_FALSE(d.tick(ViewOptions::from_settings(s), std::nullopt, 1.0, 33));
  EXPECT_FALSE(d.position());
  const auto p = d.tick(ViewOptions::from_settings(s), P{300, 300}, 1.033,
                        33);  // a tick that finds a position sets it
  EXPECT_EQ(p->x, 300.0);
}

TEST(Smoothing, InterpolationIsOnOnlyAboveZero) {
  Settings s = smoothing_settings();
  EXPECT_EQ(display_interp_ms(ViewOptions::from_settings(s)), 33);
  // A fractional period is cut to whole milliseconds, not rounded, and a setting without a value
  // gives 0, which means off.
  s.set("SIFT_DISPLAY_INTERP_MS", 33.9);
  EXPECT_EQ(display_interp_ms(ViewOptions::from_settings(s)), 33);
  s.set("SIFT_DISPLAY_INTERP_MS", std::monostate{});
  EXPECT_EQ(display_interp_ms(ViewOptions::from_settings(s)), 0);
}

}  // namespace
}  // namespace mmt
