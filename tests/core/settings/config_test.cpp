/*
 * Checks the settings record from its built-in values to its printed form. shipped_settings fills
 * a record for an output folder, apply_settings_file lays a JSON file over it, and the read forms
 * convert the stored value when it is asked for. A later value replaces an earlier one, and the
 * record remembers whether a value came from the file. A file with an error in it must leave the
 * record as it was and say what is wrong. The last test ties the README to the table of known
 * keys.
 */
#include "core/settings/config.h"
#include "core/errors.h"
#include "core/os/executable_path.h"
#include "core/os/image_file.h"
#include "core/os/user_folders.h"
#include "core/settings/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// ---- read forms -------------------------------------------------------------

struct IntReadCase {
  const char* name;
  SettingValue stored;
  // False means that the key is never set, which differs from a key that is set to no value.
  bool present;
  std::int64_t fallback_read;  // int_or(key, 7)
  std::int64_t or_zero_read;   // int_or_zero(key)
  bool flag_read;              // flag(key, true)
};
void PrintTo(const IntReadCase& c, std::ostream* os) { *os << c.name; }

class IntReadForms : public ::testing::TestWithParam<IntReadCase> {};

// The three forms differ when the key is absent: int_or gives its fallback 7, int_or_zero gives 0
// and flag gives its own default. A stored value is converted and the fallbacks play no part. The
// flag looks at the value before truncation, so 0.9 reads as the integer 0 but as a true flag.
TEST_P(IntReadForms, EachFormGivesItsOwnAnswer) {
  const auto& c = GetParam();
  Settings s;
  if (c.present) s.set("K", c.stored);
  EXPECT_EQ(s.int_or("K", 7), c.fallback_read);
  EXPECT_EQ(s.int_or_zero("K"), c.or_zero_read);
  EXPECT_EQ(s.flag("K", true), c.flag_read);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntReadForms,
    ::testing::Values(IntReadCase{"absent", {}, false, 7, 0, true},
                      IntReadCase{"integer", std::int64_t{12}, true, 12, 12, true},
                      IntReadCase{"zero", std::int64_t{0}, true, 0, 0, false},
                      IntReadCase{"real_truncates", 0.9, true, 0, 0, true},
                      IntReadCase{"negative_real_truncates_toward_zero", -1.7, true, -1, -1, true},
                      IntReadCase{"false_flag", false, true, 0, 0, false},
                      IntReadCase{"true_flag", true, true, 1, 1, true}),
    [](const auto& p) { return std::string(p.param.name); });

// A key holding no value is present, so fallbacks do not apply: flag gives false although its
// default is true, and int_or throws instead of returning 5. Only the forms that name zero, empty
// or none in their contract accept it.
TEST(ReadForms, NoValueReadsAsZeroOrEmptyOrFalseButFailsAConversion) {
  Settings s;
  s.set("K", std::monostate{});
  EXPECT_EQ(s.int_or_zero("K"), 0);
  EXPECT_EQ(s.text_or_empty("K"), "");
  EXPECT_FALSE(s.flag("K", true));
  EXPECT_EQ(s.text_or_none("K"), std::nullopt);
  EXPECT_THROW(s.int_or("K", 5), SettingsError);
  EXPECT_THROW(s.required_real("K"), SettingsError);
}

TEST(ReadForms, RequiredKeyMissingFailsWithItsName) {
  Settings s;
  try {
    s.required_int("VIEW_SIZE");
    FAIL() << "expected a failure";
  } catch (const SettingsError& e) {
    // The message must name the key, as the user has nothing else to find the entry by.
    EXPECT_NE(std::string(e.what()).find("VIEW_SIZE"), std::string::npos);
  }
}

TEST(ReadForms, TextAndRealConversions) {
  Settings s;
  // An integer is accepted where a real is read, so 400 in a file need not be written as 400.0.
  s.set("R", std::int64_t{400});
  // Blanks count as text: they come back untrimmed and are not taken for none, but they do not
  // convert to a number.
  s.set("T", std::string("  "));
  s.set("E", std::string());
  EXPECT_DOUBLE_EQ(s.real_or("R", 720.0), 400.0);
  EXPECT_DOUBLE_EQ(s.real_or("MISSING", 720.0), 720.0);
  EXPECT_EQ(s.text_or_empty("T"), "  ");
  EXPECT_EQ(s.text_or_empty("E"), "");
  // Empty text is a present value that reads as false, so the default true is not used.
  EXPECT_FALSE(s.flag("E", true));
  EXPECT_EQ(s.text_or_none("T"), std::optional<std::string>("  "));
  EXPECT_THROW(s.required_int("T"), SettingsError);
}

// ---- shipped record ---------------------------------------------------------

TEST(ShippedRecord, HoldsShippedValuesAndPathsInTheOutputFolder) {
  const fs::path out = "/opt/tracker/out";
  Settings s = shipped_settings(out);
  EXPECT_EQ(s.required_text("_OUT"), out.string());
  EXPECT_EQ(s.required_text("LOGIC_MAP_PATH"), (out / "milba_poi_overlay.png").string());
  EXPECT_EQ(s.required_text("DISPLAY_MAP_PATH"), (out / "milba_caiji_overlay.png").string());
  EXPECT_EQ(s.text_or_none("SIFT_ANCHORS_PATH"), (out / "sift_anchors.npz").string());
  EXPECT_EQ(s.text_or_empty("SIFT_TRACK_PROFILE_LOG_PATH"),
            (out / "sift_track_profile.txt").string());
  // The fields are top, left, width and height, in that order.
  EXPECT_EQ(s.required_region("MINIMAP"), (MinimapRegion{292, 1853, 150, 150}));
  EXPECT_EQ(s.required_text("WINDOW_GEOMETRY"), "400x400+1500+100");
  EXPECT_EQ(s.text_or_none("LOGIC_MAP_MASK_PATH"), std::nullopt);
  // The fallback differs from the shipped value here, so the check passes only when the key is
  // really in the record. The search radius below works the same way, with 400 against 720.
  EXPECT_DOUBLE_EQ(s.real_or("SIFT_MATCH_RATIO", 0), 0.86);
  EXPECT_EQ(s.int_or_zero("SIFT_QUERY_NFEATURES"), 360);
  EXPECT_DOUBLE_EQ(s.real_or("SIFT_LOCAL_SEARCH_RADIUS", 720.0), 400.0);
  // The one key readers know that the shipped record leaves out.
  EXPECT_FALSE(s.contains("SIFT_TRACK_IN_BACKGROUND"));
  // Since the key is absent, the answer comes from the default given by the caller.
  EXPECT_TRUE(s.flag("SIFT_TRACK_IN_BACKGROUND", true));
}

TEST(ShippedRecord, EveryRequiredKeyIsPresent) {
  Settings s = shipped_settings("/x/out");
  // These are keys read through the required forms, which throw when a key is absent. Dropping one
  // from the shipped record would make a start without a settings file fail.
  for (const char* key :
       {"_OUT", "MINIMAP", "WINDOW_GEOMETRY", "VIEW_SIZE", "LOGIC_MAP_PATH", "DISPLAY_MAP_PATH",
        "MAX_LOST_FRAMES", "SIFT_REFRESH_RATE", "SIFT_CLAHE_LIMIT", "SIFT_MATCH_RATIO",
        "SIFT_MIN_MATCH_COUNT", "SIFT_RANSAC_THRESHOLD"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
}

// A development build keeps its run-time folders beside the settings sources;
// a packaged one (as the Windows build is) beside the executable.
TEST(RuntimeFolders, DevelopmentBuildUsesTheSettingsSourceFolderWhateverTheWorkingFolder) {
#if defined(MMT_PACKAGED)
  const fs::path expected = executable_path().parent_path();
#else
  const fs::path expected = fs::path(MMT_SOURCE_DIR) / "src" / "core" / "settings";
#endif
  // The working folder belongs to the whole process. It is put back before the checks, so that a
  // failure cannot leave later tests in the temporary folder, and before that folder is removed.
  const fs::path before = fs::current_path();
  TempDir elsewhere;
  fs::current_path(elsewhere.path());
  const fs::path base = _runtime_base_dir();
  const fs::path out = _resolve_out_dir();
  fs::current_path(before);
  // Both sides are resolved first, so that symbolic links or ".." parts in either spelling do not
  // matter.
  EXPECT_EQ(fs::weakly_canonical(base), fs::weakly_canonical(expected));
  EXPECT_EQ(out, base / "out");
  EXPECT_EQ(shipped_settings().required_text("_OUT"), out.string());
}

// ---- settings file ----------------------------------------------------------

std::string load_error(const std::string& json) {
  // Returns the message of the failure, or an empty string when the file is accepted. Each call
  // has its own folder and a fresh record, so the cases cannot affect each other.
  TempDir dir;
  test::write_text(dir / "settings.json", json);
  Settings s = shipped_settings(dir.path());
  try {
    apply_settings_file(s, dir / "settings.json");
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "";
}

TEST(SettingsFile, OverridesKeysAndResolvesRelativePathsBesideTheFile) {
  TempDir dir;
  test::write_text(dir / "s.json", R"({
    "SIFT_MATCH_RATIO": 0.8,
    "PICK_SCREEN_COUNTDOWN_SEC": 0.9,
    "SIFT_QUERY_NFEATURES": null,
    "MINIMAP": {"top": 10, "left": 20, "width": 160, "height": 140},
    "LOGIC_MAP_PATH": "maps/logic.png",
    "DISPLAY_MAP_PATH": "/abs/display.png",
    "SIFT_TRACK_IN_BACKGROUND": false,
    "SIFT_SHOW_FPS": 0
  })");
  Settings s = shipped_settings(dir.path());
  apply_settings_file(s, dir / "s.json");
  EXPECT_DOUBLE_EQ(s.required_real("SIFT_MATCH_RATIO"), 0.8);
  // The real 0.9 is kept as given and cut to 0 only by the integer read. The fallback 5 is not
  // used because the key is present.
  EXPECT_EQ(s.int_or("PICK_SCREEN_COUNTDOWN_SEC", 5), 0);
  // The null replaces the shipped 360 with no value and does not remove the key, so it reads as 0
  // and contains still finds it.
  EXPECT_EQ(s.int_or_zero("SIFT_QUERY_NFEATURES"), 0);
  EXPECT_TRUE(s.contains("SIFT_QUERY_NFEATURES"));
  EXPECT_EQ(s.required_region("MINIMAP"), (MinimapRegion{10, 20, 160, 140}));
  // The relative path is joined to the folder of the settings file, not to the working folder.
  EXPECT_EQ(s.required_text("LOGIC_MAP_PATH"), (dir.path() / "maps" / "logic.png").string());
  // Absolute; on Windows, on the settings file's drive.
  EXPECT_EQ(s.required_text("DISPLAY_MAP_PATH"),
            (dir.path() / "/abs/display.png").lexically_normal().string());
  EXPECT_FALSE(s.flag("SIFT_TRACK_IN_BACKGROUND", true));
  // A flag may be given as a number: 0 turns it off, although the text "false" is refused.
  EXPECT_FALSE(s.flag("SIFT_SHOW_FPS", true));
  EXPECT_DOUBLE_EQ(s.required_real("SIFT_RANSAC_THRESHOLD"), 8.0);  // untouched
}

struct BadFileCase {
  const char* name;
  const char* json;
  // Every part must occur in the message: usually the key, and the offending value or the accepted
  // range.
  std::vector<const char*> must_mention;
};
void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class SettingsFileErrors : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(SettingsFileErrors, NameWhatIsWrong) {
  const auto& c = GetParam();
  std::string err = load_error(c.json);
  // Stops here when the file was accepted, since searching an empty message would only add
  // misleading failures.
  ASSERT_FALSE(err.empty()) << "accepted: " << c.json;
  for (const char* part : c.must_mention) EXPECT_NE(err.find(part), std::string::npos) << err;
}

// The number cases sit at different limits. 1e400 is beyond a double, which ends near 1.8e308;
// 1e19 is beyond a 64-bit integer, which ends near 9.2e18; 3000000000 exceeds 2147483647 and would
// wrap in 32 bits. A region can be wrong through its sum alone: left 32700 is allowed, but with
// width 150 it ends at 32850, beyond 32768. In the last case the JSON parser turns the escape into
// a real NUL, which would cut the path short in a C call.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileErrors,
    ::testing::Values(
        BadFileCase{"malformed_json_says_where",
                    "{\n  \"VIEW_SIZE\": 400,\n  oops\n}",
                    {"not valid JSON", "line 3"}},
        BadFileCase{"unknown_key_names_closest",
                    R"({"SIFT_MATCH_RATO": 0.8})",
                    {"SIFT_MATCH_RATO", "SIFT_MATCH_RATIO"}},
        BadFileCase{
            "number_expected", R"({"SIFT_MATCH_RATIO": "0.8"})", {"SIFT_MATCH_RATIO", "a number"}},
        BadFileCase{
            "flag_expected", R"({"SIFT_SHOW_FPS": "false"})", {"SIFT_SHOW_FPS", "true or false"}},
        BadFileCase{"text_expected", R"({"LOGIC_MAP_PATH": 3})", {"LOGIC_MAP_PATH", "string"}},
        BadFileCase{"null_for_a_required_key", R"({"VIEW_SIZE": null})", {"VIEW_SIZE", "not null"}},
        BadFileCase{"region_field_missing",
                    R"({"MINIMAP": {"top": 1, "left": 2, "width": 3}})",
                    {"MINIMAP", "height"}},
        BadFileCase{"region_too_small",
                    R"({"MINIMAP": {"top":1,"left":2,"width":0,"height":3}})",
                    {"MINIMAP", "\"width\" from 1 to 16384"}},
        // X11 coordinates are 16 bits: 66056 would capture at 520.
        BadFileCase{"region_that_wraps",
                    R"({"MINIMAP": {"top":1,"left":66056,"width":150,"height":150}})",
                    {"MINIMAP", "\"left\" from -32768 to 32767"}},
        BadFileCase{"region_that_ends_beyond_the_coordinates",
                    R"({"MINIMAP": {"top":1,"left":32700,"width":150,"height":150}})",
                    {"MINIMAP", "32768"}},
        BadFileCase{"window_of_gigabytes",
                    R"({"WINDOW_GEOMETRY": "30000x30000+0+0"})",
                    {"WINDOW_GEOMETRY", "30000x30000+0+0", "32 to 8192"}},
        BadFileCase{"window_geometry_garbage",
                    R"({"WINDOW_GEOMETRY": "big"})",
                    {"WINDOW_GEOMETRY", "WIDTHxHEIGHT+LEFT+TOP"}},
        BadFileCase{"map_pixel_limit_of_zero",
                    R"({"SIFT_MAP_MAX_MEGAPIXELS": 0})",
                    {"SIFT_MAP_MAX_MEGAPIXELS"}},
        BadFileCase{"a_key_twice",
                    R"({"SIFT_MATCH_RATIO": 0.5, "VIEW_SIZE": 300, "SIFT_MATCH_RATIO": 0.7})",
                    {"\"SIFT_MATCH_RATIO\" is given more than once"}},
        BadFileCase{"a_region_field_twice",
                    R"({"MINIMAP": {"top":1,"left":2,"width":50,"height":50,"top":9}})",
                    {"\"top\" is given more than once"}},
        BadFileCase{"computed_folder", R"({"_OUT": "/tmp"})", {"_OUT"}},
        BadFileCase{"not_an_object", R"([1, 2])", {"JSON object"}},
        // Numbers that used to abort, wrap or allocate without bound.
        BadFileCase{"beyond_a_double", R"({"SIFT_MATCH_RATIO": 1e400})", {"out of range", "1e400"}},
        BadFileCase{"integer_that_wraps_at_32_bits",
                    R"({"MAX_LOST_FRAMES": 3000000000})",
                    {"MAX_LOST_FRAMES", "3000000000", "range 0 to 1000000"}},
        BadFileCase{"integer_as_a_huge_real",
                    R"({"SIFT_FLANN_CHECKS": 1e19})",
                    {"SIFT_FLANN_CHECKS", "1e+19"}},
        BadFileCase{
            "pose_model_not_one_of_the_forms",
            R"({"SIFT_POSE_MODEL": "projective"})",
            {"SIFT_POSE_MODEL", "\"projective\"", "\"similarity\", \"affine\", \"homography\""}},
        BadFileCase{"tiny_angle_step",
                    R"({"SIFT_TEMPLATE_LOCAL_ANGLE_STEP": 1e-9})",
                    {"SIFT_TEMPLATE_LOCAL_ANGLE_STEP", "(or 0)"}},
        BadFileCase{
            "huge_template_radius", R"({"SIFT_TEMPLATE_RADIUS": 1e300})", {"SIFT_TEMPLATE_RADIUS"}},
        BadFileCase{"global_scale_that_allocates_gigabytes",
                    R"({"SIFT_TEMPLATE_GLOBAL_SCALE": 40})",
                    {"SIFT_TEMPLATE_GLOBAL_SCALE", "0.01 to 1"}},
        BadFileCase{"negative_refresh", R"({"SIFT_REFRESH_RATE": -5})", {"SIFT_REFRESH_RATE"}},
        BadFileCase{"path_with_a_nul",
                    R"({"LOGIC_MAP_PATH": "maps\u0000.png"})",
                    {"LOGIC_MAP_PATH", "NUL"}}),
    [](const auto& p) { return std::string(p.param.name); });

// --print-settings: every key once, each saying where its value comes from.
TEST(SettingsFile, TheEffectiveSettingsSayWhereEachValueComesFrom) {
  TempDir dir;
  test::write_text(dir / "s.json", R"({"SIFT_MATCH_RATIO": 0.8, "SIFT_FEED_PORT": 8765})");
  Settings s = shipped_settings(dir.path());
  apply_settings_file(s, dir / "s.json");
  const std::string text = effective_settings_text(s);
  // The newlines on both sides pin the whole line, so a key that merely ends in this name cannot
  // match. This works for the first key too, because a header line comes before it.
  EXPECT_NE(text.find("\nSIFT_MATCH_RATIO = 0.8  (settings file)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nSIFT_FEED_PORT = 8765  (settings file)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nVIEW_SIZE = 400  (built in)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("s.json"), std::string::npos);
  std::size_t lines = 0;
  // Adds one for each newline, as the comparison counts as 0 or 1.
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, known_setting_keys().size() + 1);  // the header, then one per key
  // A value the program sets afterwards is no longer the file's.
  s.set("SIFT_MATCH_RATIO", 0.7);
  EXPECT_NE(effective_settings_text(s).find("SIFT_MATCH_RATIO = 0.7  (built in)"),
            std::string::npos);
}

TEST(SettingsFile, ABadFileChangesNothing) {
  TempDir dir;
  // The valid ratio comes before the invalid size. If values were stored while the file is being
  // read, 0.5 would already be in the record when the second key fails.
  test::write_text(dir / "s.json", R"({"SIFT_MATCH_RATIO": 0.5, "VIEW_SIZE": "big"})");
  Settings s = shipped_settings(dir.path());
  EXPECT_THROW(apply_settings_file(s, dir / "s.json"), SettingsError);
  EXPECT_DOUBLE_EQ(s.required_real("SIFT_MATCH_RATIO"), 0.86);
}

TEST(SettingsFile, EdgesOfTheRangesAndZeroWhereItSwitchesOffAreAccepted) {
  TempDir dir;
  // Takes both ends of ranges: 1000000 is the most lost frames allowed and 0.01 the smallest
  // global scale. The angle step 0 lies outside the usual range, where 1e-9 is refused, but is
  // accepted as a special value.
  test::write_text(dir / "s.json", R"({"MAX_LOST_FRAMES": 1000000, "SIFT_MATCH_RATIO": 1,
      "SIFT_TEMPLATE_LOCAL_ANGLE_STEP": 0, "SIFT_TEMPLATE_GLOBAL_SCALE": 0.01,
      "SIFT_DISPLAY_INTERP_MS": -1, "PICK_SCREEN_COUNTDOWN_SEC": 0})");
  Settings s = shipped_settings(dir.path());
  EXPECT_NO_THROW(apply_settings_file(s, dir / "s.json"));
  EXPECT_EQ(s.required_int("MAX_LOST_FRAMES"), 1000000);
}

TEST(SettingsFile, WhatIsNoSettingsFileIsRefusedWithoutReadingIt) {
  TempDir dir;
  {
    // Valid JSON padded with two MiB of blanks, so only its size can be the reason for refusal.
    // The inner scope closes the stream, which puts the whole text on disk before the file is
    // examined.
    std::ofstream big(dir / "big.json", std::ios::binary);
    big << "{\"VIEW_SIZE\": " << std::string(2 << 20, ' ') << "400}";
  }
  struct Case {
    fs::path file;
    const char* says;
  };
  // A read of /dev/zero never reaches an end, so the kind of file has to be checked before its
  // content is read.
  for (const Case& c :
       {Case{dir.path(), "is not a regular file"}, Case{"/dev/zero", "is not a regular file"},
        Case{dir / "big.json", "a settings file has at most"}}) {
    if (c.file == "/dev/zero" && !fs::exists(c.file)) continue;  // no such device on Windows
    Settings s = shipped_settings(dir.path());
    try {
      apply_settings_file(s, c.file);
      // Records the failure without leaving the test, so the remaining files are still tried.
      ADD_FAILURE() << c.file << " accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Settings keep paths as UTF-8 text: a folder with a non-ASCII name (a
// Chinese user name, a portable copy unpacked anywhere) must come back as the
// same folder, on Windows too.
TEST(SettingsFile, PathsInFoldersWithNonAsciiNamesComeBackAsTheSameFiles) {
  TempDir dir;
  // Built from UTF-8 explicitly, because on Windows a path made from plain char text is read in
  // the local code page and would name another folder.
  const fs::path folder = dir.path() / path_from_utf8("地图 跟点");
  fs::create_directories(folder);
  // The file has to exist, as the test below opens the stored text as a path and asks whether it
  // leads to a regular file.
  test::write_text(folder / "logic.png", "x");
  test::write_text(folder / "s.json", R"({"LOGIC_MAP_PATH": "logic.png"})");
  // The output folder is not created: the record only derives paths from it.
  Settings s = shipped_settings(folder / "out");
  apply_settings_file(s, folder / "s.json");
  EXPECT_TRUE(fs::is_regular_file(path_from_utf8(s.required_text("LOGIC_MAP_PATH"))))
      << s.required_text("LOGIC_MAP_PATH");
  EXPECT_EQ(path_from_utf8(s.required_text("_OUT")), folder / "out");
  EXPECT_EQ(path_from_utf8(s.required_text("DISPLAY_MAP_PATH")),
            folder / "out" / "milba_caiji_overlay.png");
}

TEST(SettingsFile, MissingFileIsAnError) {
  // A file that was asked for by name must not be replaced silently by the built-in values.
  EXPECT_THROW(load_settings(fs::path("/nonexistent/settings.json")), SettingsError);
}

}  // namespace
}  // namespace mmt

namespace mmt {
namespace {

// The README's settings reference is made from the table: a key added,
// changed or explained in the table must reach the README too.
TEST(SettingsReference, TheReadmeShowsTheTableAsItIs) {
  const std::string readme = test::read_text(std::filesystem::path(MMT_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- settings reference: begin -->\n";
  const auto from = readme.find(begin);
  const auto to = readme.find("<!-- settings reference: end -->");
  // Both markers must be found before the arithmetic below, as npos would wrap around in the
  // offset and the length.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // Takes the text strictly between the markers. The begin marker is 35 characters long with its
  // newline, so with from at 100 and to at 200 the text starts at 135 and has 65 characters. The
  // comparison is exact, down to blanks and line ends.
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()),
            settings_reference_markdown())
      << "update README.md with: build/bin/minimap-anchors --settings-reference";
  // Every key has a meaning.
  for (const char* key : known_setting_keys())
    EXPECT_NE(readme.find(std::string("| `") + key + "` |"), std::string::npos) << key;
}

}  // namespace
}  // namespace mmt
