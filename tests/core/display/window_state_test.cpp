// The tracker window's kept state: written whole, read back the same, and a
// file that is not one of ours (or out of range) refused with its reason.

#include "core/display/window_state.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mmt {
namespace {

TEST(WindowState, RoundTripsThroughAFolderMadeOnTheWay) {
  test::TempDir dir;
  // Only the temporary folder exists at this point; the two folders below it have to be made by
  // the write.
  const auto path = dir / "config" / "minimap-tracker" / "tracker-window.json";
  std::string error;
  // A missing file gives no state and leaves the reason empty, which lets a caller tell a first
  // run from a refused file.
  EXPECT_FALSE(read_window_state(path, error));
  EXPECT_EQ(error, "") << "no file yet is not an error";

  // The geometry includes a negative offset, whose sign has to survive being written as text and
  // read back.
  const WindowState kept{{700, 650, -1200, 40}, 2.5, 0.6, ViewMode::heading_up, true};
  write_window_state(path, kept);
  const auto back = read_window_state(path, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, kept);
}

TEST(WindowState, AFileThatIsNotAKeptStateIsRefusedAndLeftAlone) {
  test::TempDir dir;
  const auto path = dir / "tracker-window.json";
  // The accepted baseline. Most cases below copy it and change one value, so a refusal can only
  // come from that value.
  const std::string good =
      R"({"geometry": "400x400+10+10", "zoom": 1, "opacity": 1, "mode": "north-up", )"
      R"("click_through": false})";
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"{not json", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"geometry": "400x400+10+10"})", "missing"},
      {std::string(good).replace(good.find("\"zoom\": 1"), 9, "\"zoom\": 50"), "out of range"},
      {std::string(good).replace(good.find("\"opacity\": 1"), 12, "\"opacity\": 0"),
       "out of range"},
      {std::string(good).replace(good.find("north-up"), 8, "sideways"), "out of range"},
      {std::string(good).replace(good.find("400x400"), 7, "1x1"), "out of range"},
  };
  for (const auto& c : cases) {
    test::write_text(path, c.text);
    // Declared afresh for each case, so a reason left by the previous one can't satisfy the check.
    std::string error;
    EXPECT_FALSE(read_window_state(path, error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
    // Reading must not repair, rewrite or delete a file it refuses.
    EXPECT_EQ(test::read_text(path), c.text);
  }
  // The unedited text is accepted from the same path, which shows that the edits caused the
  // refusals above.
  test::write_text(path, good);
  std::string error;
  EXPECT_TRUE(read_window_state(path, error)) << error;
}

TEST(KeptRegion, RoundTripsAndABadFileIsRefused) {
  test::TempDir dir;
  const auto path = dir / "config" / "minimap-region.json";
  std::string error;
  EXPECT_FALSE(read_kept_region(path, error));
  EXPECT_EQ(error, "");
  // A region without a window must come back without one, not with an empty window entry.
  const KeptRegion on_screen{{80, 1700, 220, 200}, std::nullopt};
  write_kept_region(path, on_screen);
  auto back = read_kept_region(path, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, on_screen);
  // In a followed game window: relative to its client area, with its size.
  const KeptRegion in_window{{40, 600, 150, 150}, KeptRegion::Window{"Some Game", 800, 600}};
  write_kept_region(path, in_window);
  back = read_kept_region(path, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, in_window);

  // Refused in turn: a width of 3, a fractional width, a missing width, an array instead of an
  // object, a window without its pattern, a window without its client height, and a region that
  // leaves its window, since 790 + 30 = 820 is beyond the client width of 800.
  for (const std::string text :
       {R"({"left": 1, "top": 2, "width": 3, "height": 40})",
        R"({"left": 1, "top": 2, "width": 30.5, "height": 40})",
        R"({"left": 1, "top": 2, "height": 40})", "[]",
        R"({"left": 1, "top": 2, "width": 30, "height": 40, "window": {"client_width": 800,
            "client_height": 600}})",
        R"({"left": 1, "top": 2, "width": 30, "height": 40, "window": {"pattern": "Game",
            "client_width": 800}})",
        R"({"left": 790, "top": 2, "width": 30, "height": 40, "window": {"pattern": "Game",
            "client_width": 800, "client_height": 600}})"}) {
    test::write_text(path, text);
    EXPECT_FALSE(read_kept_region(path, error)) << text;
    EXPECT_NE(error, "") << text;
  }
}

}  // namespace
}  // namespace mmt
