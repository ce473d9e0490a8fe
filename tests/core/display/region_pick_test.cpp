// The picker's geometry: overlay size, the drag mapped back to screen pixels,
// the countdown window's place and text.

#include "core/display/region_pick.h"

#include <gtest/gtest.h>

namespace mmt {
namespace {

// The brace lists below follow the field order of each type: monitors are left, top, width,
// height, overlays are scale, width, height, but regions start with top before left. A press at x
// 100, y 200 therefore gives a region beginning {200, 100}.
struct DragCase {
  const char* name;
  ScreenRect monitor;
  double px, py, rx, ry;  // press and release on the overlay
  OverlaySize overlay;
  MinimapRegion region;
  bool large_enough;
};

// GoogleTest finds this overload by argument lookup and prints the case name on a failure instead
// of the raw bytes of the struct.
void PrintTo(const DragCase& c, std::ostream* os) { *os << c.name; }

class Drag : public ::testing::TestWithParam<DragCase> {};

TEST_P(Drag, MapsToScreenPixels) {
  const DragCase& c = GetParam();
  // No display scaling is passed here, so only the monitor's size decides the overlay. 3840 x 2160
  // is shown at 0.625 as 2400 x 1350, and 1920 x 1080 keeps its full size.
  const OverlaySize overlay = pick_overlay_size(c.monitor.width, c.monitor.height);
  EXPECT_EQ(overlay.width, c.overlay.width);
  EXPECT_EQ(overlay.height, c.overlay.height);
  EXPECT_DOUBLE_EQ(overlay.scale, c.overlay.scale);
  // Overlay positions are divided by the scale and then moved by the monitor's origin. In the
  // shrunk case x 100 becomes 100 / 0.625 = 160, and on the monitor at left -1920 it becomes
  // -1820.
  const MinimapRegion r = canvas_to_screen(c.px, c.py, c.rx, c.ry, overlay, c.monitor.width,
                                           c.monitor.height, c.monitor.left, c.monitor.top);
  EXPECT_EQ(r, c.region);
  EXPECT_EQ(region_large_enough(r), c.large_enough);
}

// The drag may run in any direction, so the region starts at the smaller coordinate of each axis.
// Points outside the overlay are clamped to it: releasing at (2500, -40) counts as (1920, 0),
// which leaves a width of 1920 - 1800 = 120 and a height of 1000. A click still gives a region of
// 1 x 1 instead of an empty one, and the size check then refuses it. One short side is enough for
// refusal, as 31 x 190 shows.
INSTANTIATE_TEST_SUITE_P(Cases, Drag,
                         ::testing::Values(DragCase{"full_hd_at_origin",
                                                    {0, 0, 1920, 1080},
                                                    100,
                                                    200,
                                                    250,
                                                    350,
                                                    {1.0, 1920, 1080},
                                                    {200, 100, 150, 150},
                                                    true},
                                           // 96 x 1.6 = 153.6: the width is rounded on its own.
                                           DragCase{"4k_shown_shrunk",
                                                    {0, 0, 3840, 2160},
                                                    100,
                                                    200,
                                                    196,
                                                    296,
                                                    {0.625, 2400, 1350},
                                                    {320, 160, 154, 154},
                                                    true},
                                           DragCase{"monitor_not_at_origin",
                                                    {-1920, 200, 1920, 1080},
                                                    100,
                                                    200,
                                                    250,
                                                    350,
                                                    {1.0, 1920, 1080},
                                                    {400, -1820, 150, 150},
                                                    true},
                                           DragCase{"dragged_up_and_left",
                                                    {0, 0, 1920, 1080},
                                                    250,
                                                    350,
                                                    100,
                                                    200,
                                                    {1.0, 1920, 1080},
                                                    {200, 100, 150, 150},
                                                    true},
                                           DragCase{"released_outside_the_overlay",
                                                    {0, 0, 1920, 1080},
                                                    1800,
                                                    1000,
                                                    2500,
                                                    -40,
                                                    {1.0, 1920, 1080},
                                                    {0, 1800, 120, 1000},
                                                    true},
                                           DragCase{"a_click_without_movement",
                                                    {0, 0, 1920, 1080},
                                                    500,
                                                    500,
                                                    500,
                                                    500,
                                                    {1.0, 1920, 1080},
                                                    {500, 500, 1, 1},
                                                    false},
                                           DragCase{"thirty_one_pixels",
                                                    {0, 0, 1920, 1080},
                                                    10,
                                                    10,
                                                    41,
                                                    200,
                                                    {1.0, 1920, 1080},
                                                    {10, 10, 31, 190},
                                                    false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Countdown, LowerRightOfThePrimaryMonitorNeverBeyondItsOrigin) {
  // The window's corner lies 500 left of the monitor's right edge and 174 above its bottom edge:
  // 1920 - 500 = 1420 and 1080 - 174 = 906.
  EXPECT_EQ(countdown_window_position({0, 0, 1920, 1080}), (ScreenPoint{1420, 906}));
  // The monitor's own origin counts: 1920 + 1280 - 500 = 2700 and -300 + 1024 - 174 = 550.
  EXPECT_EQ(countdown_window_position({1920, -300, 1280, 1024}), (ScreenPoint{2700, 550}));
  // This monitor is smaller than those offsets. The sums would give (-100, -24), so each
  // coordinate is held at the monitor's origin.
  EXPECT_EQ(countdown_window_position({100, 50, 300, 100}), (ScreenPoint{100, 50}));
  EXPECT_EQ(
      countdown_text(3),
      "请在此时间内切换到游戏窗口（Alt+Tab）\n结束后将截取屏幕并拖拽框选小地图。\n\n剩余 3 秒…");
}

// A MINIMAP that the capture cannot read whole is refused at start: off the
// screen it would fail every frame, and on X11 a left of 66056 wraps to 520.
TEST(RegionOnScreen, OnlyARegionWhollyOnTheScreenPasses) {
  // The screen spans x from -1920 up to 1920 and y from 0 up to 1080, so a negative left can be
  // valid while a negative top can't.
  const ScreenRect screen{-1920, 0, 3840, 1080};  // a monitor left of the primary
  struct Case {
    MinimapRegion region;
    bool on;
  };
  // Regions are top, left, width, height. The far edges may touch the screen's: 930 + 150 = 1080
  // and 1770 + 150 = 1920 pass, while a top of 931 ends one pixel too low. A width of zero is
  // refused even though its corner is on the screen.
  for (const Case& c : {Case{{292, 1600, 150, 150}, true}, Case{{0, -1920, 150, 150}, true},
                        Case{{930, 1770, 150, 150}, true}, Case{{931, 1770, 150, 150}, false},
                        Case{{292, 1853, 150, 150}, false}, Case{{292, 66056, 150, 150}, false},
                        Case{{-1, 0, 150, 150}, false}, Case{{0, 0, 0, 150}, false}}) {
    // An empty reason means that the region is accepted. Otherwise the text has to quote the left
    // value, so that the user can find the wrong setting.
    const std::string why = region_off_screen_reason(c.region, screen);
    EXPECT_EQ(why.empty(), c.on) << c.region.left << "," << c.region.top;
    if (!c.on) {
      EXPECT_NE(why.find("left " + std::to_string(c.region.left)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace mmt

namespace mmt {
namespace {

// At 150 % display scaling a 1920 x 1080 monitor is 1280 x 720 logical
// pixels: the overlay must be that size, and a drag on it must still land on
// the monitor's physical pixels.
TEST(Scaling, TheOverlayCoversTheMonitorAndADragMapsToPhysicalPixels) {
  struct Case {
    double dpr;
    OverlaySize overlay;
  };
  // The overlay is the physical size divided by the display scaling, and its scale is the inverse:
  // at 1.5, 1920 becomes 1280 and 1080 becomes 720.
  for (const Case& c : {Case{1.0, {1.0, 1920, 1080}}, Case{1.5, {1.0 / 1.5, 1280, 720}},
                        Case{2.0, {0.5, 960, 540}}}) {
    const OverlaySize o = pick_overlay_size(1920, 1080, c.dpr);
    EXPECT_EQ(o.width, c.overlay.width) << c.dpr;
    EXPECT_EQ(o.height, c.overlay.height) << c.dpr;
    EXPECT_DOUBLE_EQ(o.scale, c.overlay.scale) << c.dpr;
    // The minimap at the top right, 1600..1800 x 40..240 physical.
    const MinimapRegion r = canvas_to_screen(1600 * o.scale, 40 * o.scale, 1800 * o.scale,
                                             240 * o.scale, o, 1920, 1080, 1920, 0);
    // At 1.5 the press is at 1600 / 1.5 = 1066.67 on the overlay and maps back to 1600, to which
    // the monitor's left of 1920 is added. One pixel is allowed for rounding.
    EXPECT_NEAR(r.left, 1920 + 1600, 1) << c.dpr;
    EXPECT_NEAR(r.top, 40, 1) << c.dpr;
    EXPECT_NEAR(r.width, 200, 1) << c.dpr;
  }
}

TEST(Monitors, ThePickerShowsTheMonitorUnderThePointer) {
  // The first entry spans all the others, from -1280 to 1920, so it contains nearly every point.
  // It must not be chosen while single monitors follow it in the list.
  const std::vector<ScreenRect> monitors{
      {-1280, 0, 3200, 1080}, {0, 0, 1920, 1080}, {-1280, 56, 1280, 1024}};
  EXPECT_EQ(monitor_at(monitors, ScreenPoint{100, 100}), monitors[1]);
  EXPECT_EQ(monitor_at(monitors, ScreenPoint{-5, 600}), monitors[2]);
  // The third monitor begins at y 56, so this point is inside the spanning entry but on no single
  // monitor. The choice then falls back to the entry after the spanning one.
  EXPECT_EQ(monitor_at(monitors, ScreenPoint{-5, 20}), monitors[1]) << "off every monitor";
  EXPECT_EQ(monitor_at(monitors, std::nullopt), monitors[1]) << "no pointer known";
  // With one entry there is nothing after it to fall back to, so that entry itself is the answer.
  EXPECT_EQ(monitor_at({{0, 0, 800, 600}}, ScreenPoint{5, 5}), (ScreenRect{0, 0, 800, 600}));
}

}  // namespace
}  // namespace mmt
