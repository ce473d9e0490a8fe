// The map-set file, each map's data and cache, and the anchor atlas.

#include "core/map/map_set.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/errors.h"
#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

cv::Mat textured(cv::Size size, int seed) {
  cv::Mat img(size, CV_8UC3);
  // The seed makes the noise the same on each run, while different seeds give the fixture's files
  // different contents.
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 255);
  // Blurring turns single-pixel noise into soft blobs a few pixels wide, which gives the anchor
  // extraction structure to find. The zero kernel size lets OpenCV derive it from the sigma of 2.
  cv::GaussianBlur(img, img, cv::Size(0, 0), 2.0);
  return img;
}

// Builds a folder with two small maps and writes map-set files beside them. GoogleTest makes a new
// fixture object for each test, so each one starts with a folder of its own and no caches.
class MapSetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    // Both maps' files are called logic.png: their caches must still differ.
    test::write_image(dir_ / "a" / "logic.png", textured({160, 120}, 1));
    test::write_image(dir_ / "a" / "display.png", textured({160, 120}, 2));
    test::write_image(dir_ / "b" / "logic.png", textured({120, 100}, 3));
    test::write_image(dir_ / "b" / "display.png", textured({120, 100}, 4));
    // Half the size of b's logic map in each direction, for the test that a display map of another
    // size is refused.
    test::write_image(dir_ / "b" / "small.png", textured({60, 50}, 5));
  }
  // The name is fixed, so a second call in one test replaces the first set. The tests of refused
  // sets look for this name in the message.
  fs::path write_set(const std::string& json) {
    const fs::path file = dir_ / "maps.json";
    test::write_text(file, json);
    return file;
  }
  // The output folder lies inside the temporary one, so anchor caches written by a test stay out
  // of the real output folder.
  Settings settings(const fs::path& set_file) {
    Settings s = shipped_settings(dir_ / "out");
    s.set("SIFT_MAP_SET", set_file.string());
    return s;
  }
  test::TempDir dir_;
};

TEST_F(MapSetFile, ReadsMapsInOrderWithPathsBesideTheFile) {
  const auto entries = read_map_set(write_set(R"({"maps": [
      {"id": "over_world", "name": "Overworld", "logic": "a/logic.png", "display": "a/display.png"},
      {"id": "cave-1", "logic": "b/logic.png", "display": "b/display.png", "mask": ""}]})"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "over_world");
  EXPECT_EQ(entries[0].name, "Overworld");
  // The paths in the JSON are relative and resolve against the folder of maps.json, not the
  // working directory.
  EXPECT_EQ(entries[0].logic, (dir_ / "a" / "logic.png").lexically_normal());
  EXPECT_EQ(entries[1].name, "cave-1");  // the id when no name is given
  EXPECT_FALSE(entries[1].mask);         // blank: no mask
}

// One refused set: `name` becomes part of the test's name, so it may hold only letters, digits and
// underscores and must be unique.
struct BadSet {
  const char* name;
  const char* json;
  const char* said;  // part of the message
};

class BadMapSet : public MapSetFile, public ::testing::WithParamInterface<BadSet> {};

TEST_P(BadMapSet, IsRefusedWithAMessageNamingTheMap) {
  const BadSet& c = GetParam();
  // Only a StartupError counts as a refusal; another exception escapes the catch and fails the
  // test. Reaching FAIL means the set was accepted.
  try {
    read_map_set(write_set(c.json));
    FAIL() << "accepted " << c.json;
  } catch (const StartupError& e) {
    // The message must hold both the case's own words and, below, the file's name, so a user can
    // tell which file to mend and where.
    EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("maps.json"), std::string::npos) << e.what();
  }
}

// Apart from its one fault each row is meant to be valid, and its other paths name files that
// SetUp wrote. The duplicate row, for example, points at four real files, so only the repeated id
// can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMapSet,
    ::testing::Values(
        BadSet{"not_json", "{\"maps\": [", "not valid JSON"},
        BadSet{"no_list", "{\"map\": []}", "wants {\"maps\""},
        BadSet{"empty", "{\"maps\": []}", "lists no map"},
        BadSet{"no_id", R"({"maps": [{"logic": "a/logic.png", "display": "a/display.png"}]})",
               "map 1 has no \"id\""},
        // The id names a cache file: nothing that leaves the cache folder.
        BadSet{"path_in_id",
               R"({"maps": [{"id": "../x", "logic": "a/logic.png", "display": "a/display.png"}]})",
               "id \"../x\""},
        BadSet{"duplicate",
               R"({"maps": [{"id": "a", "logic": "a/logic.png", "display": "a/display.png"},
                            {"id": "a", "logic": "b/logic.png", "display": "b/display.png"}]})",
               "\"a\" is used twice"},
        BadSet{"missing_file",
               R"({"maps": [{"id": "cave", "logic": "a/nope.png", "display": "a/display.png"}]})",
               "map \"cave\": logic file not found"},
        BadSet{"no_display", R"({"maps": [{"id": "cave", "logic": "a/logic.png"}]})",
               "map \"cave\" has no \"display\""},
        BadSet{"wrong_type",
               R"({"maps": [{"id": "cave", "logic": 5, "display": "a/display.png"}]})",
               "map \"cave\": \"logic\" must be a string"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MapSetFile, LoadsEachMapWithItsOwnCacheNamedByItsId) {
  const Settings s = settings(write_set(R"({"maps": [
      {"id": "top", "logic": "a/logic.png", "display": "a/display.png"},
      {"id": "cave", "logic": "b/logic.png", "display": "b/display.png"}]})"));
  std::ostringstream out;
  const MapSet set = load_map_set(s, out);
  ASSERT_EQ(set.maps.size(), 2u);
  EXPECT_EQ(set.maps[0].maps.id, "top");
  // 120 is the width of b/logic.png, so the second entry really loaded its own picture and not the
  // other file called logic.png.
  EXPECT_EQ(set.maps[1].maps.map_width, 120);
  EXPECT_TRUE(fs::exists(dir_ / "out" / "sift_anchors_top.npz"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "sift_anchors_cave.npz"));
  // Every line of a map's loading names the map (the loading window shows one).
  EXPECT_NE(out.str().find("[cave] ✅ 锚点数量"), std::string::npos) << out.str();
  // The index is the map's position in the file, counted from 0; an unknown id gives no value
  // rather than an exception.
  EXPECT_EQ(set.index_of("cave"), 1);
  EXPECT_FALSE(set.index_of("nowhere"));
  // One search index over both maps, named by both.
  EXPECT_EQ(set.atlas.forest_cache, dir_ / "out" / "sift_anchors_top+cave.kdforest");

  // The second start reads both caches and gets the same anchors.
  std::ostringstream again;
  // The settings and output folder are those of the first load, so the caches it wrote are found
  // again. A separate log stream keeps the first load's lines out of the check below.
  const MapSet cached = load_map_set(s, again);
  EXPECT_EQ(cached.maps[1].anchors.kp_big.size(), set.maps[1].anchors.kp_big.size());
  // Equal anchor counts alone would also follow from extracting afresh; the log line about using
  // cached anchors shows that the cache was read.
  EXPECT_NE(again.str().find("使用缓存锚点"), std::string::npos) << again.str();
}

TEST_F(MapSetFile, ADisplayMapOfAnotherSizeIsRefusedNamingTheMap) {
  const Settings s = settings(write_set(R"({"maps": [
      {"id": "top", "logic": "a/logic.png", "display": "a/display.png"},
      {"id": "cave", "logic": "b/logic.png", "display": "b/small.png"}]})"));
  std::ostringstream out;
  try {
    load_map_set(s, out);
    FAIL() << "loaded a display map of another size";
  } catch (const StartupError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the map's name.
    EXPECT_EQ(std::string(e.what()).rfind("map \"cave\": ", 0), 0u) << e.what();
  }
}

TEST_F(MapSetFile, TheSetsFilesAreAmongTheRunsInputs) {
  const fs::path file = write_set(R"({"maps": [
      {"id": "top", "logic": "a/logic.png", "display": "a/display.png"}]})");
  // No map has been loaded here, so the two cache paths are listed by name even though neither
  // file exists yet.
  const auto inputs = run_input_files(settings(file));
  for (const fs::path& p :
       {file, (dir_ / "a" / "display.png").lexically_normal(),
        dir_ / "out" / "sift_anchors_top.npz", dir_ / "out" / "sift_anchors_top.kdforest"})
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), p), inputs.end()) << p;
}

// `map_set` and `cache` choose the settings, and `ids` are the maps whose shared search index is
// to be named.
struct ForestPathCase {
  const char* name;
  bool map_set, cache;
  std::vector<std::string> ids;
  std::string want;  // under the output folder; empty: none
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name instead of
// the struct's raw bytes.
void PrintTo(const ForestPathCase& c, std::ostream* os) { *os << c.name; }

class ForestCachePath : public ::testing::TestWithParam<ForestPathCase> {};

TEST_P(ForestCachePath, SitsBesideTheAnchorCaches) {
  const ForestPathCase& c = GetParam();
  const test::TempDir dir;
  Settings s = shipped_settings(dir / "out");
  // The file is never written: the path follows from the settings and the ids alone, without
  // reading the set.
  if (c.map_set) s.set("SIFT_MAP_SET", (dir / "maps.json").string());
  s.set("SIFT_FOREST_CACHE", c.cache);
  const fs::path want = c.want.empty() ? fs::path() : dir / "out" / c.want;
  EXPECT_EQ(forest_cache_path(s, c.ids), want);
}

// Without a set the name is the single map's anchor cache plus `.kdforest`. A set joins its ids
// with `+`, but 30 ids of 17 letters would make a name of over 500 characters, too long for common
// file systems, so it becomes the first id and `+29`. With the cache switched off the path is
// empty in both modes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForestCachePath,
    ::testing::Values(
        ForestPathCase{
            "OneMap", false, true, {"main"}, "sift_anchors_milba_poi_overlay.npz.kdforest"},
        ForestPathCase{"ASet", true, true, {"top", "cave"}, "sift_anchors_top+cave.kdforest"},
        ForestPathCase{"ManyMaps", true, true, std::vector<std::string>(30, "underground_layer"),
                       "sift_anchors_underground_layer+29.kdforest"},
        ForestPathCase{"Off", false, false, {"main"}, ""},
        ForestPathCase{"OffForASet", true, false, {"top"}, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(AnchorAtlas, KeepsMapsApartAndFindsEachPlacesMap) {
  // Makes an anchor set from bare positions. The descriptors are all alike, since these checks
  // look only at rows, offsets and shared storage.
  const auto set_of = [](std::vector<cv::Point2f> at) {
    std::vector<cv::KeyPoint> kps;
    for (auto p : at) kps.emplace_back(p, 4.f);
    return anchor_set(kps, cv::Mat(static_cast<int>(at.size()), 128, CV_32F, cv::Scalar(1)));
  };
  const AnchorSet a = set_of({{0, 0}, {999, 10}}), b = set_of({{5, 5}});
  const AnchorAtlas atlas = anchor_atlas({&a, &b}, {1000, 300}, {800, 200});
  ASSERT_EQ(atlas.spans.size(), 2u);
  EXPECT_EQ(atlas.anchors.des_big.rows, 3);
  // Rows are appended map by map: the first map holds rows 0 and 1, so the second starts at 2.
  EXPECT_EQ(atlas.spans[1].first_row, 2);
  // The gap between the maps is wider than either map.
  EXPECT_GE(atlas.spans[1].x_offset, 1000 + 1000);
  // Anchor 2 is the second map's point at x = 5, moved right by that map's offset so the two maps
  // cannot overlap.
  EXPECT_FLOAT_EQ(atlas.anchors.kp_big[2].pt.x, 5.f + float(atlas.spans[1].x_offset));
  struct Case {
    double x;
    int map;
  };
  // Each x belongs to some map, even off both. The gap runs from 1000 to at least 2000, so 1400 is
  // nearer the first map and 400 before the offset is nearer the second; positions beyond either
  // end go to the map at that end.
  for (const Case c :
       {Case{-300, 0}, Case{0, 0}, Case{1400, 0}, Case{atlas.spans[1].x_offset - 400, 1},
        Case{atlas.spans[1].x_offset + 5, 1}, Case{atlas.spans[1].x_offset + 9000, 1}})
    EXPECT_EQ(atlas.map_at(c.x), c.map) << c.x;

  // One map: the atlas is that map, sharing its descriptors.
  const AnchorAtlas one = anchor_atlas({&a}, {1000}, {800});
  // Equal data pointers mean that the descriptor matrix was not copied.
  EXPECT_EQ(one.anchors.des_big.data, a.des_big.data);
  EXPECT_EQ(one.map_at(5000), 0);
}

}  // namespace
}  // namespace mmt
