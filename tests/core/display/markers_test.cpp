// The player's markers: read from CSV or JSON (or refused with the line and
// reason), and placed in the view or pinned to its edge.

#include "core/display/markers.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mmt {
namespace {

// Each call gets its own temporary folder, so no case can see a file another one left. The file
// name is the caller's, with its extension, and `error` is filled in place for the test to check.
std::optional<std::vector<Marker>> read(const std::string& name, const std::string& text,
                                        std::string& error) {
  test::TempDir dir;
  test::write_text(dir / name, text);
  return read_markers(dir / name, error);
}

TEST(Markers, CsvColumnsInAnyOrderWithQuotesCommentsAndABom) {
  std::string error;
  // The header puts y before x, so a reader that went by position would swap the coordinates. The
  // rows end in CRLF except the last, which ends in a bare LF.
  const auto m = read("m.csv",
                      "\xEF\xBB\xBF"
                      "label,y,x,category,map\r\n"
                      "# chests first\r\n"
                      "\"Chest, north\",200,100,chest,\r\n"
                      "\r\n"
                      "\"The \"\"old\"\" well\",20.5,10,,cave\r\n"
                      "瞭望塔,5,6,tower,overworld\n",
                      error);
  ASSERT_TRUE(m) << error;
  // Five lines follow the header, but the `#` line and the blank one yield no marker.
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0], (Marker{100, 200, "Chest, north", "chest", ""}));
  // A doubled quote inside a quoted field stands for one quote, and the empty category between two
  // commas stays an empty string.
  EXPECT_EQ((*m)[1], (Marker{10, 20.5, "The \"old\" well", "", "cave"}));
  EXPECT_EQ((*m)[2], (Marker{6, 5, "瞭望塔", "tower", "overworld"}));
}

TEST(Markers, JsonAsAnObjectOrAList) {
  std::string error;
  auto m =
      read("m.json",
           R"({"markers": [{"x": 1, "y": 2, "label": "a", "category": null}, {"x": 3, "y": 4}]})",
           error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(*m, (std::vector<Marker>{{1, 2, "a", "", ""}, {3, 4, "", "", ""}}));
  // The list may also stand alone at the top level, without the object around it.
  m = read("m.json", R"([{"x": 5, "y": 6, "map": "cave"}])", error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->at(0).map, "cave");
}

TEST(Markers, ABadFileIsRefusedWithTheLineAndTheReason) {
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"m.csv", "label,y\nA,1\n", "line 1: the header names no column \"x\""},
      {"m.csv", "x,y,label\n1,2,a\n3,4\n", "line 3: 2 fields where the header has 3"},
      {"m.csv", "x,y\n1,2\n1e999,3\n", "line 3: x is not a number: \"1e999\""},
      {"m.csv", "x,y\n1,two\n", "line 2: y is not a number: \"two\""},
      {"m.csv", "x,y,label\n1,2,\"open\n", "line 2: a quote is not closed"},
      {"m.csv", "\n# nothing\n", "no header line (x,y,label,category,map)"},
      {"m.json", "{\"markers\": [", "not valid JSON"},
      {"m.json", R"({"points": []})", "no \"markers\" list"},
      {"m.json", R"([{"x": 1, "y": 2}, {"x": 1}])", "marker 2: \"y\" missing or not a number"},
      {"m.json", R"([{"x": 1, "y": 2, "label": 7}])", "marker 1: \"label\" is not a string"},
  };
  for (const auto& c : cases) {
    // A fresh string for each case keeps the message of the case before from passing for this one.
    std::string error;
    EXPECT_FALSE(read(c.name, c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  std::string error;
  // This calls the reader directly, because the helper above would create the file first.
  EXPECT_FALSE(read_markers("/nonexistent/markers.csv", error));
  EXPECT_EQ(error, "no such file");
}

// A 200 x 100 view at one map px per view px with the player at its centre.
TEST(Markers, InsideTheViewWhereTheyAreOutsideTheNearestPinnedToTheEdge) {
  const cv::Point2d player(1000, 500);
  // A shift only: view x = map x - 900 and view y = map y - 450, so (1010, 510) lands on (110,
  // 60).
  const cv::Matx23d to_view(1, 0, 100 - player.x, 0, 1, 50 - player.y);
  const std::vector<Marker> markers = {
      {1010, 510, "in", "", ""},        // inside
      {1000, 200, "north", "", ""},     // 300 up: pinned to the top edge
      {1400, 500, "east", "", ""},      // 400 right
      {3000, 500, "far", "", ""},       // too far to be among the 2 nearest
      {1005, 505, "cave", "", "cave"},  // on another map
  };
  const auto placed = place_markers(markers, "main", player, to_view, {200, 100}, 2, 10);
  // The limit of 2 counts only markers outside the view: "in" comes on top of "north" and "east".
  // "cave" would fall inside at (105, 55), but its map is not "main"; an empty map name does not
  // exclude a marker.
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].marker->label, "in");
  EXPECT_TRUE(placed[0].inside);
  EXPECT_NEAR(placed[0].at.x, 110, 1e-9);
  EXPECT_EQ(placed[1].marker->label, "north");
  EXPECT_FALSE(placed[1].inside);
  EXPECT_NEAR(placed[1].at.x, 100, 1e-9);
  EXPECT_NEAR(placed[1].at.y, 10, 1e-9);  // the top edge less the margin
  // Directions are in radians, 0 pointing up the view and growing clockwise, so east below is a
  // quarter turn.
  EXPECT_NEAR(placed[1].direction, 0.0, 1e-9);
  EXPECT_NEAR(placed[1].distance, 300, 1e-9);
  EXPECT_EQ(placed[2].marker->label, "east");
  // Unclamped, "east" would be at x = 500; the right edge at 200 less the margin of 10 gives 190.
  EXPECT_NEAR(placed[2].at.x, 190, 1e-9);
  EXPECT_NEAR(placed[2].direction, CV_PI / 2, 1e-9);
}

TEST(Markers, DistancesKeepTwoSignificantDigits) {
  // Rounding may carry into another digit: 995 becomes 1000. Below 100 the text is a whole number,
  // so 0.4 gives 0, and a negative distance also reads 0.
  const std::pair<double, const char*> cases[] = {{0.4, "0"},       {87.4, "87"},  {99.6, "100"},
                                                  {134, "130"},     {995, "1000"}, {1234, "1200"},
                                                  {15678, "16000"}, {-3, "0"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(distance_text(d), text) << d;
}

TEST(Markers, EachCategoryKeepsItsColour) {
  EXPECT_EQ(category_colour("chest"), category_colour("chest"));
  // This holds for these two names; it does not promise that two arbitrary categories differ.
  EXPECT_NE(category_colour("chest"), category_colour("tower"));
}

}  // namespace
}  // namespace mmt
