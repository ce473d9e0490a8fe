/*
 * Runs the anchor cache against a small generated map in a temporary folder, from the naming of
 * the file to its replacement. Most tests do a first start, which extracts anchors and saves them,
 * then alter the cache, the map or the settings, and look at whether the next load accepts the
 * file and what it prints. A cache that merely no longer fits is refused without a word, while a
 * malformed one is reported with its reason. The printed lines are compared as text, so changing a
 * message means changing it here too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <regex>

#include <opencv2/imgproc.hpp>
#include <sstream>

#include "core/errors.h"
#include "core/map/anchor_cache.h"
#include "core/map/map_data.h"
#include "core/map/map_mask.h"
#include "core/map/npz.h"
#include "core/os/file_time.h"
#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// ---- naming ---------------------------------------------------------------------

TEST(CachePath, AutomaticNameUsesTheStemWithoutTheLastExtension) {
  // The argument is the output folder, and the automatic name always lands there: only the file
  // name of the map counts, not its folder. Just the final ".png" is cut, so "map.hd.png" keeps
  // its "map.hd".
  Settings s = shipped_settings("/data/out");
  s.set("LOGIC_MAP_PATH", std::string("/maps/map.hd.png"));
  EXPECT_EQ(sift_anchors_cache_path(s), fs::path("/data/out/sift_anchors_map.hd.npz"));
  s.set("LOGIC_MAP_PATH", std::string("/data/out/milba_poi_overlay.png"));
  EXPECT_EQ(sift_anchors_cache_path(s), fs::path("/data/out/sift_anchors_milba_poi_overlay.npz"));
}

TEST(CachePath, WithoutAutomaticNameTheSettingDecides) {
  Settings s = shipped_settings("/data/out");
  // With automatic naming off the map path no longer matters, and a configured path is used as it
  // stands, including its extension. A blank text or no value falls back to the default name in
  // the output folder.
  s.set("SIFT_ANCHORS_AUTO_NAME", false);
  EXPECT_EQ(sift_anchors_cache_path(s), fs::path("/data/out/sift_anchors.npz"));
  s.set("SIFT_ANCHORS_PATH", std::string("/elsewhere/anchors.bin"));
  EXPECT_EQ(sift_anchors_cache_path(s), fs::path("/elsewhere/anchors.bin"));
  for (SettingValue empty : {SettingValue{std::string()}, SettingValue{std::monostate{}}}) {
    s.set("SIFT_ANCHORS_PATH", empty);
    EXPECT_EQ(sift_anchors_cache_path(s), fs::path("/data/out/sift_anchors.npz"));
  }
}

// ---- keypoint table -------------------------------------------------------------

TEST(KeypointTable, RoundTripKeepsEveryField) {
  // OpenCV packs octave, layer and sub-layer offset into this one integer, and the -1 gives an
  // octave byte of 255. The table stores it as a 32-bit float, which is exact for whole numbers up
  // to 2^24 = 16777216; the larger value here is 16712450, so it comes back unchanged.
  std::vector<cv::KeyPoint> kps = {
      cv::KeyPoint({12.25f, 7.5f}, 3.5f, 271.0f, 0.0125f, (5 << 16) + (2 << 8) - 1, -1),
      cv::KeyPoint({4095.75f, 0.0f}, 41.0f, 0.0f, 0.5f, (255 << 16) + (3 << 8) + 2, 7)};
  // The columns are x, y, size, angle, response, octave and class_id, in that order. Tests further
  // down edit cells by these indices.
  cv::Mat table = _kp_to_array(kps);
  ASSERT_EQ(table.type(), CV_32F);
  ASSERT_EQ(table.cols, 7);
  auto back = _array_to_kp(table);
  ASSERT_EQ(back.size(), kps.size());
  for (std::size_t i = 0; i < kps.size(); ++i) {
    EXPECT_EQ(back[i].pt, kps[i].pt);
    EXPECT_EQ(back[i].size, kps[i].size);
    EXPECT_EQ(back[i].angle, kps[i].angle);
    EXPECT_EQ(back[i].response, kps[i].response);
    EXPECT_EQ(back[i].octave, kps[i].octave);
    EXPECT_EQ(back[i].class_id, kps[i].class_id);
  }
  // An empty list still gives seven columns, so the table keeps its width even without rows.
  EXPECT_EQ(_kp_to_array({}).rows, 0);
  EXPECT_EQ(_kp_to_array({}).cols, 7);
}

TEST(KeypointTable, WholeNumberColumnsTruncateTowardZero) {
  // The reader also takes doubles and ignores columns past the seventh, here the 99. Rounding down
  // would turn -2.7 into -3, so the expected -2 pins truncation.
  cv::Mat t = (cv::Mat_<double>(1, 8) << 1, 2, 3, 4, 5, -2.7, 3.9, 99);
  auto kp = _array_to_kp(t);
  EXPECT_EQ(kp[0].octave, -2);
  EXPECT_EQ(kp[0].class_id, 3);
}

// ---- the cache on a real small map -----------------------------------------------

class AnchorCacheBase : public ::testing::Test {
 protected:
  // The map is 320 wide and 240 high. Converting to BGRA fills the alpha channel with 255, so the
  // whole logic map counts as valid area. Every test gets its own folder and starts without a
  // cache.
  void SetUp() override {
    cv::Mat bgr = test::textured_bgr({320, 240}, 11);
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    test::write_image(dir_ / "logic.png", bgra);
    test::write_image(dir_ / "display.png", bgr);
    settings_ = test::settings_in(dir_.path());
    settings_.set("SIFT_MAP_DETAIL_LEVELS", std::int64_t{2});  // the map and two coarser levels
  }

  // Runs the map and anchor lines; returns what they printed.
  std::string start(AnchorSet* anchors = nullptr) {
    // The map loader's lines go to a separate stream and are dropped, so tests compare only what
    // the anchor step prints. The maps are read from disk on every call, as in a fresh start, so
    // changes to files or settings between calls take effect.
    std::ostringstream out;
    MapPair m = load_map_pair(settings_, out);
    std::ostringstream lines;
    AnchorSet a = obtain_anchors(settings_, m, lines);
    if (anchors) *anchors = std::move(a);
    return lines.str();
  }

  fs::path cache() const { return sift_anchors_cache_path(settings_); }

  // The loader's verdict on the current file: printed text and whether anchors came back.
  std::pair<std::string, bool> load() {
    // The map size is passed as height, then width. Unlike start(), this neither extracts nor
    // saves, so a test can look at a damaged cache without replacing it.
    std::ostringstream out;
    auto got = try_load_sift_anchors(settings_, 240, 320, out);
    return {out.str(), got.has_value()};
  }

  // Rewrites the cache with `edit` applied to its entries (kept in writer order).
  using Entries = std::vector<std::pair<std::string, NpyArray>>;
  // Reads the whole file before writing it back to the same path. The edit works on a list, not a
  // map, so it can drop or replace entries while the rest keep their order.
  void rewrite(const std::function<void(Entries&)>& edit) {
    NpzEntries all = read_npz(cache());
    Entries e;
    for (const char* name :
         {"kp", "des", "map_h", "map_w", "logic_mtime", "mask_mtime", "clahe_limit", "nfeatures",
          "alpha_thr", "edge_shrink", "detail_levels", "detail_step"})
      e.emplace_back(name, all.at(name));
    edit(e);
    write_npz(cache(), e);
  }

  TempDir dir_;
  Settings settings_;
};

using AnchorCache = AnchorCacheBase;

TEST_F(AnchorCache, FirstStartExtractsAndSavesSecondStartLoads) {
  AnchorSet extracted, loaded;
  const std::string first = start(&extracted);
  // Guards the comparisons below, which would pass on an empty set without proving anything.
  ASSERT_GT(extracted.kp_big.size(), 20u);
  // The count is built into the expected text, so the printed number has to agree with the anchors
  // returned. The scales follow from one step applied twice: 0.67 * 0.67 is about 0.45.
  const std::string n = std::to_string(extracted.kp_big.size());
  // The map as it is, then at the two coarser levels of detail.
  const std::regex lines("正在提取逻辑地图 SIFT（仅有效区域，首次较慢）…\n✅ 锚点数量: " + n +
                         "（已按有效区域；大地图未做数量截断）\n"
                         "其中较粗细节层: 0.67 → [1-9][0-9]* 个 0.45 → [1-9][0-9]* 个\n"
                         "锚点已保存: .*\n");
  EXPECT_TRUE(std::regex_match(first, lines)) << first;
  const std::string second = start(&loaded);
  EXPECT_EQ(second, "已载入锚点缓存: " + cache().string() + "（" + n +
                        " 个）\n✅ 使用缓存锚点: " + n + " 个\n");
  // A largest difference of 0 means that no element changed, so matching with loaded anchors can't
  // differ from matching with freshly extracted ones.
  EXPECT_EQ(cv::norm(extracted._kp_xy, loaded._kp_xy, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(extracted.des_big, loaded.des_big, cv::NORM_INF), 0.0);
  EXPECT_EQ(extracted._kp_xy.type(), CV_32F);
  EXPECT_EQ(extracted._kp_xy.cols, 2);
  for (std::size_t i = 0; i < extracted.kp_big.size(); ++i) {
    EXPECT_EQ(extracted.kp_big[i].octave, loaded.kp_big[i].octave);
    EXPECT_EQ(extracted.kp_big[i].angle, loaded.kp_big[i].angle);
  }
}

// One edit to a valid cache and the way the loader must answer it. Silent is for a cache of
// another map or other settings, Printed for one that is malformed, Explained for one that differs
// only in its levels of detail.
struct EditCase {
  const char* name;
  std::function<void(std::vector<std::pair<std::string, NpyArray>>&)> edit;
  enum Verdict { Accepted, Silent, Printed, Explained } verdict;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name on failure instead of
// the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Returns a reference into the list, so an edit changes the entry in place; dropping entries
// afterwards would invalidate it. A misspelt name throws instead of letting the edit do nothing.
NpyArray& find_entry(std::vector<std::pair<std::string, NpyArray>>& e, const std::string& name) {
  for (auto& [n, a] : e)
    if (n == name) return a;
  throw std::runtime_error("no entry " + name);
}

double scalar(std::vector<std::pair<std::string, NpyArray>>& e, const std::string& name) {
  return find_entry(e, name).at(0);
}

void drop(std::vector<std::pair<std::string, NpyArray>>& e, const std::string& name) {
  std::erase_if(e, [&](const auto& p) { return p.first == name; });
}

class CacheValidation : public AnchorCache, public ::testing::WithParamInterface<EditCase> {};

// The cache is valid before the edit, so the verdict comes from the edit alone. Searching
// backwards from position 0 can match only at the start, which makes rfind(text, 0) == 0 a prefix
// test.
TEST_P(CacheValidation, RejectsSilentlyOrWithTheMessageInTheRightOrder) {
  start();
  rewrite(GetParam().edit);
  auto [printed, ok] = load();
  switch (GetParam().verdict) {
    case EditCase::Accepted:
      EXPECT_TRUE(ok);
      EXPECT_EQ(printed.rfind("已载入锚点缓存: ", 0), 0u) << printed;
      break;
    // Checking the empty output matters as much as the refusal: a message here would call an
    // ordinary change of map or settings a damaged file.
    case EditCase::Silent:
      EXPECT_FALSE(ok);
      EXPECT_EQ(printed, "");
      break;
    case EditCase::Printed:
      EXPECT_FALSE(ok);
      EXPECT_EQ(printed.rfind("锚点缓存无效，将重新计算: ", 0), 0u) << printed;
      break;
    case EditCase::Explained:  // valid, but taken at other levels of detail
      EXPECT_FALSE(ok);
      EXPECT_EQ(printed.rfind("锚点缓存的细节层与设置不同（缓存 ", 0), 0u) << printed;
      break;
  }
}

using E = std::vector<std::pair<std::string, NpyArray>>;
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheValidation,
    ::testing::Values(
        EditCase{"unchanged", [](E&) {}, EditCase::Accepted},
        EditCase{"map_h", [](E& e) { find_entry(e, "map_h") = npy_scalar_i4(241); },
                 EditCase::Silent},
        EditCase{"map_w", [](E& e) { find_entry(e, "map_w") = npy_scalar_i4(321); },
                 EditCase::Silent},
        // The size test comes before anything reads the tables.
        EditCase{"map_h_before_broken_des",
                 [](E& e) {
                   // Both entries are wrong at once: the height doesn't match and the descriptor
                   // table is a single 4-byte value. Reading the table first would print a
                   // message, so a silent refusal proves that the size is compared before.
                   find_entry(e, "map_h") = npy_scalar_i4(1);
                   find_entry(e, "des").shape = {1};
                   find_entry(e, "des").data.resize(4);
                 },
                 EditCase::Silent},
        EditCase{"logic_mtime_off_by_a_microsecond",
                 [](E& e) {
                   // Doubles near a present-day time in seconds lie about 2.4e-7 apart, so adding
                   // 1e-6 really changes the stored value. The logic map's time gets no such
                   // leeway, while the mask's time below may differ by a microsecond.
                   find_entry(e, "logic_mtime") = npy_scalar_f8(scalar(e, "logic_mtime") + 1e-6);
                 },
                 EditCase::Silent},
        EditCase{"mask_mtime_within_a_microsecond",
                 [](E& e) { find_entry(e, "mask_mtime") = npy_scalar_f8(1e-06); },
                 EditCase::Accepted},
        EditCase{"mask_mtime_beyond_a_microsecond",
                 [](E& e) { find_entry(e, "mask_mtime") = npy_scalar_f8(2e-06); },
                 EditCase::Silent},
        EditCase{"clahe_within_tolerance",
                 [](E& e) { find_entry(e, "clahe_limit") = npy_scalar_f8(3.0000005); },
                 EditCase::Accepted},
        EditCase{"clahe_changed", [](E& e) { find_entry(e, "clahe_limit") = npy_scalar_f8(3.1); },
                 EditCase::Silent},
        EditCase{"nfeatures", [](E& e) { find_entry(e, "nfeatures") = npy_scalar_i4(1000); },
                 EditCase::Silent},
        EditCase{"alpha_thr", [](E& e) { find_entry(e, "alpha_thr") = npy_scalar_i4(17); },
                 EditCase::Silent},
        EditCase{"edge_shrink", [](E& e) { find_entry(e, "edge_shrink") = npy_scalar_i4(3); },
                 EditCase::Silent},
        EditCase{"detail_levels", [](E& e) { find_entry(e, "detail_levels") = npy_scalar_i4(1); },
                 EditCase::Explained},
        EditCase{"detail_step", [](E& e) { find_entry(e, "detail_step") = npy_scalar_f8(0.5); },
                 EditCase::Explained},
        // A cache written before levels of detail existed holds the map as it is only.
        EditCase{"from_before_detail_levels",
                 [](E& e) {
                   // The two missing entries don't make the cache malformed. It is taken to hold
                   // no coarser levels, which differs from the two that the fixture asks for, so
                   // the loader explains instead of reporting damage.
                   drop(e, "detail_levels");
                   drop(e, "detail_step");
                 },
                 EditCase::Explained},
        EditCase{"no_optional_entries",
                 [](E& e) {
                   // An absent entry from this list is not compared at all. The map size,
                   // logic_mtime and both tables are not optional, as the cases for missing
                   // entries below show for logic_mtime and kp.
                   for (const char* n :
                        {"mask_mtime", "clahe_limit", "nfeatures", "alpha_thr", "edge_shrink"})
                     drop(e, n);
                 },
                 EditCase::Accepted},
        EditCase{"scalars_of_other_types_and_shapes",
                 [](E& e) {
                   // 240.9 is cut to 240 and so matches the map height. The 1x1 shape still holds
                   // exactly one value, which is enough to count as a scalar.
                   NpyArray h = npy_scalar_f8(240.9);  // a real whole-number entry truncates
                   h.shape = {1, 1};
                   find_entry(e, "map_h") = h;
                 },
                 EditCase::Accepted},
        EditCase{"scalar_with_two_values",
                 [](E& e) {
                   NpyArray h = npy_scalar_i4(240);
                   h.shape = {2};
                   h.data.insert(h.data.end(), h.data.begin(), h.data.end());
                   find_entry(e, "map_h") = h;
                 },
                 EditCase::Printed},
        EditCase{"logic_mtime_missing", [](E& e) { drop(e, "logic_mtime"); }, EditCase::Printed},
        EditCase{"kp_missing", [](E& e) { drop(e, "kp"); }, EditCase::Printed},
        EditCase{"des_not_128_wide",
                 [](E& e) {
                   // Shape and data are halved together, so the array itself stays consistent and
                   // only its width is wrong.
                   auto& d = find_entry(e, "des");
                   d.shape[1] = 64;
                   d.data.resize(d.data.size() / 2);
                 },
                 EditCase::Printed},
        EditCase{"kp_and_des_rows_differ",
                 [](E& e) {
                   // Takes off one row of seven 4-byte floats. Keypoints and descriptors belong
                   // together by row number, so differing counts would leave a descriptor without
                   // a position.
                   auto& k = find_entry(e, "kp");
                   k.shape[0] -= 1;
                   k.data.resize(k.data.size() - 7 * 4);
                 },
                 EditCase::Printed},
        EditCase{"no_rows",
                 [](E& e) {
                   // Both tables have the right widths and agree on their row count, so the
                   // refusal rests on there being no anchors at all.
                   find_entry(e, "kp") = npy_f4_matrix(nullptr, 0, 7);
                   find_entry(e, "des") = npy_f4_matrix(nullptr, 0, 128);
                 },
                 EditCase::Printed},
        EditCase{"kp_too_narrow",
                 [](E& e) {
                   // The row count still matches the descriptors; only the seventh column,
                   // class_id, is gone.
                   auto& k = find_entry(e, "kp");
                   std::vector<float> six(static_cast<std::size_t>(k.shape[0]) * 6, 1.f);
                   k = npy_f4_matrix(six.data(), k.shape[0], 6);
                 },
                 EditCase::Printed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AnchorCache, OverlappedStartPrintsTheSameLinesInTheSameOrder) {
  // The order of the passes matters. The first has to extract, and the cache its last step leaves
  // behind is what the second one loads.
  for (bool cached : {false, true}) {
    if (!cached) fs::remove(cache());
    std::ostringstream sequential, overlapped;
    MapPair m = load_map_pair(settings_, sequential);
    AnchorSet a = obtain_anchors(settings_, m, sequential);
    // The sequential run has just saved a cache, which would turn the overlapped run into a cache
    // hit, so it is removed once more.
    if (!cached) fs::remove(cache());
    MapData d = load_map_data(settings_, overlapped);
    EXPECT_EQ(overlapped.str(), sequential.str()) << (cached ? "cache hit" : "extraction");
    EXPECT_EQ(d.anchors.kp_big.size(), a.kp_big.size());
    EXPECT_EQ(cv::norm(d.anchors._kp_xy, a._kp_xy, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(d.maps.logic_map_tpl, m.logic_map_tpl, cv::NORM_INF), 0.0);
  }
}

TEST_F(AnchorCache, OverlappedStartStillFailsWithTheMapMessages) {
  // The logic map is still there, so anchor work could go ahead on its own. The failure shown must
  // nevertheless be that of the missing display map, with no anchor lines printed.
  fs::remove(dir_ / "display.png");
  std::ostringstream out;
  try {
    load_map_data(settings_, out);
    FAIL() << "expected a start-up failure";
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()),
              "找不到显示地图文件: " + (dir_ / "display.png").string() + "，请检查路径！");
  }
  EXPECT_EQ(out.str().find("锚点"), std::string::npos);  // no anchor lines after a map failure
}

TEST_F(AnchorCache, ADamagedCacheIsReportedThenReplaced) {
  start();
  const auto size = fs::file_size(cache());
  {  // a truncated archive
    std::ifstream in(cache(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An npz file is a zip archive, whose directory sits at its end, so keeping the first half
    // loses the list of entries.
    test::write_text(cache(), bytes.substr(0, bytes.size() / 2));
  }
  EXPECT_EQ(load().first.rfind("锚点缓存无效，将重新计算: ", 0), 0u);
  const std::string lines = start();
  EXPECT_NE(lines.find("正在提取逻辑地图 SIFT"), std::string::npos);
  EXPECT_NE(lines.find("锚点已保存: "), std::string::npos);
  // Extracting from the unchanged map gives a file of the same size, which shows that the damaged
  // one was replaced as a whole.
  EXPECT_EQ(fs::file_size(cache()), size);
  EXPECT_TRUE(load().second);
}

TEST_F(AnchorCache, ResavedLogicMapIsRejectedSilentlyAndExtractedAgain) {
  start();
  // The pixels stay the same and only the file time moves. The cache goes by the time, not the
  // content, so saving an identical map again costs one new extraction.
  fs::last_write_time(dir_ / "logic.png",
                      fs::last_write_time(dir_ / "logic.png") + std::chrono::seconds(3));
  const std::string lines = start();
  EXPECT_EQ(lines.rfind("正在提取逻辑地图 SIFT（仅有效区域，首次较慢）…\n", 0), 0u) << lines;
  EXPECT_TRUE(load().second);
}

TEST_F(AnchorCache, NewlyConfiguredExternalMaskInvalidatesTheCache) {
  start();
  // The mask is white all over and as large as the map, so it excludes nothing. The cache is
  // refused all the same, because it was recorded without this mask.
  test::write_image(dir_ / "mask.png", cv::Mat(240, 320, CV_8U, cv::Scalar(255)));
  settings_.set("LOGIC_MAP_MASK_PATH", (dir_ / "mask.png").string());
  auto [printed, ok] = load();
  EXPECT_FALSE(ok);
  EXPECT_EQ(printed, "");
}

TEST_F(AnchorCache, FeatureLimitOfZeroAndNoValueAreTheSame) {
  // Saved without a limit and loaded with a limit of 0: both have to compare as equal, or
  // switching between them would force a needless extraction.
  settings_.set("SIFT_MAP_NFEATURES", std::monostate{});
  start();
  settings_.set("SIFT_MAP_NFEATURES", std::int64_t{0});
  EXPECT_TRUE(load().second);
}

TEST_F(AnchorCache, UnwritableCacheIsReportedAndTheAnchorsStayInUse) {
  // A plain file stands where the cache folder would have to be, so the folder can't be made and
  // saving must fail. That may cost the cache but not the start: the anchors just extracted are
  // still returned, with one coordinate row for each keypoint.
  test::write_text(dir_ / "blocker", "a file where a folder should be");
  settings_.set("SIFT_ANCHORS_AUTO_NAME", false);
  settings_.set("SIFT_ANCHORS_PATH", (dir_ / "blocker" / "anchors.npz").string());
  AnchorSet a;
  const std::string lines = start(&a);
  EXPECT_NE(lines.find("锚点保存失败（不影响运行）: "), std::string::npos) << lines;
  EXPECT_GT(a.kp_big.size(), 0u);
  EXPECT_EQ(a._kp_xy.rows, static_cast<int>(a.kp_big.size()));
}

TEST_F(AnchorCache, EmptyRegionMaskFailsStartUp) {
  // Alpha is 0 in every pixel, so no part of the map is valid and no descriptor can be found. The
  // start has to stop here, and must not leave an empty cache behind for the next one.
  test::write_image(dir_ / "logic.png", cv::Mat(240, 320, CV_8UC4, cv::Scalar(50, 90, 130, 0)));
  try {
    start();
    FAIL() << "expected a start-up failure";
  } catch (const StartupError& e) {
    EXPECT_STREQ(e.what(),
                 "有效区域内未得到 SIFT 描述子：请检查掩膜/alpha 是否过严，或略放宽区域。");
  }
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace mmt

namespace mmt {
namespace {

// ---- what a cache holds is checked, and its size bounds what is read --------------

NpyArray f4(const cv::Mat& m) {
  // A matrix that is a view into a larger one has gaps between its rows. The npy data is copied as
  // one packed block, so such a matrix is cloned first.
  cv::Mat c = m.isContinuous() ? m : m.clone();
  return npy_f4_matrix(c.ptr<float>(), c.rows, c.cols);
}

struct ContentCase {
  const char* name;
  std::function<void(std::vector<std::pair<std::string, NpyArray>>&)> edit;
  const char* reason;  // part of the printed line
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

// Applies `change` to the float table of entry `name`.
std::function<void(std::vector<std::pair<std::string, NpyArray>>&)> edit_table(
    const char* name, std::function<void(cv::Mat&)> change) {
  // The returned function runs long after this call has ended, so it captures by value. The name
  // is kept as a pointer, which holds for the string literals passed here.
  return [name, change](std::vector<std::pair<std::string, NpyArray>>& e) {
    for (auto& [entry, array] : e) {
      if (entry != name) continue;
      // This matrix only wraps the bytes of the entry. The change is made on a clone, because
      // assigning to the entry replaces the very storage the wrapper points to.
      cv::Mat m(static_cast<int>(array.shape[0]), static_cast<int>(array.shape[1]), CV_32F,
                array.data.data());
      cv::Mat copy = m.clone();
      change(copy);
      array = f4(copy);
    }
  };
}

std::function<void(std::vector<std::pair<std::string, NpyArray>>&)> replace_entry(const char* name,
                                                                                  NpyArray with) {
  return [name, with](std::vector<std::pair<std::string, NpyArray>>& e) {
    for (auto& [entry, array] : e)
      if (entry == name) array = with;
  };
}

// Builds a table of one-byte zeros, which compresses to almost nothing: a small file can thus
// claim a very large table.
NpyArray zeros_u1(std::int64_t rows, std::int64_t cols) {
  NpyArray a;
  a.kind = 'u';
  a.itemsize = 1;
  a.shape = {rows, cols};
  a.data.assign(static_cast<std::size_t>(rows * cols), 0);
  return a;
}

class CacheContents : public AnchorCacheBase, public ::testing::WithParamInterface<ContentCase> {};

// Every case here must name its reason in the printed line. The start that follows finds the same
// bad file, extracts again and overwrites it, so a doubtful cache costs one slow start and not one
// each time.
TEST_P(CacheContents, ADoubtfulCacheIsReportedAndExtractedAgain) {
  start();
  rewrite(GetParam().edit);
  const auto [lines, loaded] = load();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(lines.rfind("锚点缓存无效，将重新计算: ", 0), 0u) << lines;
  EXPECT_NE(lines.find(GetParam().reason), std::string::npos) << lines;
  const std::string again = start();  // and the next start replaces it
  EXPECT_NE(again.find("锚点已保存: "), std::string::npos) << again;
  EXPECT_TRUE(load().second);
}

// Every ordered comparison with NaN is false, so a check that only refuses values below 0 or above
// 255 would let it pass. It therefore gets its own cases, for descriptors and for positions.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The kp cases address columns by index: 0 is x, 1 is y, 2 is size and 3 is angle. An x of 320 is
// already off the map, since the 320 columns run from 0 to 319. The last two cases are stopped by
// the amount of data claimed, before their content matters.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheContents,
    ::testing::Values(
        ContentCase{"nan_descriptor",
                    edit_table("des", [](cv::Mat& d) { d.at<float>(0, 5) = kNaN; }),
                    "not a whole number from 0 to 255"},
        ContentCase{"huge_descriptor",
                    edit_table("des", [](cv::Mat& d) { d.at<float>(1, 0) = 1e30f; }),
                    "not a whole number from 0 to 255"},
        ContentCase{"fractional_descriptor",
                    edit_table("des", [](cv::Mat& d) { d.at<float>(2, 9) = 0.5f; }),
                    "not a whole number from 0 to 255"},
        ContentCase{"negative_descriptor",
                    edit_table("des", [](cv::Mat& d) { d.at<float>(0, 0) = -1.0f; }),
                    "not a whole number from 0 to 255"},
        ContentCase{"anchor_off_the_map",
                    edit_table("kp", [](cv::Mat& k) { k.at<float>(3, 0) = 320.0f; }),
                    "lies off the 320x240 map"},
        ContentCase{"nan_position", edit_table("kp", [](cv::Mat& k) { k.at<float>(0, 1) = kNaN; }),
                    "not finite"},
        ContentCase{"infinite_angle",
                    edit_table("kp", [](cv::Mat& k) { k.at<float>(0, 3) = INFINITY; }),
                    "not finite"},
        ContentCase{"no_size", edit_table("kp", [](cv::Mat& k) { k.at<float>(1, 2) = 0.0f; }),
                    "has no size"},
        // 40 MB of zeros packs into a few dozen kilobytes: no cache packs like that.
        ContentCase{"table_beyond_what_the_file_justifies",
                    replace_entry("kp", zeros_u1(1, 40'000'000)),
                    "more than a cache of this size can hold"},
        ContentCase{"scalar_that_is_a_big_table", replace_entry("map_h", zeros_u1(2000, 2000)),
                    "more than a cache of this size can hold"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the writer never replaces a file that is not a cache of ours ------------------

struct ForeignCase {
  // What stands at the cache path before the start, and whether the writer may put a cache in its
  // place.
  const char* name;
  std::function<void(const fs::path&)> make;
  bool replaced;
};

void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class CacheWriter : public AnchorCacheBase, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(CacheWriter, WritesOnlyOverItsOwnFiles) {
  settings_.set("SIFT_ANCHORS_AUTO_NAME", false);
  settings_.set("SIFT_ANCHORS_PATH", (dir_ / "anchors.npz").string());
  GetParam().make(cache());
  // A folder or a missing path has no file size to ask for, so 0 stands in for it.
  const auto before = fs::is_regular_file(cache()) ? fs::file_size(cache()) : 0;
  const std::string lines = start();
  if (GetParam().replaced) {
    EXPECT_NE(lines.find("锚点已保存: "), std::string::npos) << lines;
    EXPECT_TRUE(load().second);
  } else {
    EXPECT_NE(lines.find("is not an anchor cache; it is left as it is"), std::string::npos)
        << lines;
    // The size is compared only for regular files; in the folder case the message is the only
    // evidence.
    if (fs::is_regular_file(cache())) {
      EXPECT_EQ(fs::file_size(cache()), before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheWriter,
    ::testing::Values(
        ForeignCase{"display_map",
                    [](const fs::path& p) {
                      // The picture is written under a .png name and then renamed, so real image
                      // data ends up at a path that looks like a cache.
                      test::write_image(p.string() + ".png", test::textured_bgr({64, 48}, 1));
                      fs::rename(p.string() + ".png", p);
                    },
                    false},
        ForeignCase{"text_file", [](const fs::path& p) { test::write_text(p, "notes\n"); }, false},
        ForeignCase{"folder", [](const fs::path& p) { fs::create_directories(p); }, false},
        ForeignCase{"another_archive",
                    [](const fs::path& p) {
                      // A readable archive with other entries. The extension and the format aren't
                      // enough for a file to count as a cache; its entries have to fit as well.
                      write_npz(p, {{"weights", npy_scalar_f8(1.0)}});
                    },
                    false},
        ForeignCase{"empty_file", [](const fs::path& p) { test::write_text(p, ""); }, true},
        ForeignCase{"nothing_there", [](const fs::path&) {}, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Only the writer's own leftovers go: a user's files beside the cache, named
// like it, are never touched, however old.
TEST_F(AnchorCacheBase, TemporariesOfAnInterruptedWriteAreRemovedWhenOld) {
  start();
  const std::string hidden = (dir_ / ("." + cache().filename().string())).string();
  // Leftovers carry the cache's name with a leading dot, then ".mmt-partial-" and a number, in one
  // case with a further suffix. The third stays recent, as if another writer were still at work on
  // it.
  const fs::path stale = hidden + ".mmt-partial-123", stale_zip = hidden + ".mmt-partial-9.Ab3dEf",
                 fresh = hidden + ".mmt-partial-456";
  const std::vector<fs::path> users = {cache().string() + ".backup", cache().string() + ".a1b2c3",
                                       hidden + ".tmp-1", dir_ / "notes.txt"};
  for (const auto& p : {stale, stale_zip, fresh}) test::write_text(p, "half an archive");
  for (const auto& p : users) test::write_text(p, "the user's");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The user's files are made just as old as the stale leftovers, so only their names can protect
  // them. Times are set after writing, because writing would reset them.
  for (const auto& p : users) fs::last_write_time(p, hour_ago);
  fs::last_write_time(stale, hour_ago);
  fs::last_write_time(stale_zip, hour_ago);
  // Without a cache the next start has to extract and save, and it is on saving that old leftovers
  // are cleared. A start that loads the cache writes nothing.
  fs::remove(cache());
  start();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(stale_zip));
  EXPECT_TRUE(fs::exists(fresh));
  for (const auto& p : users) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(load().second);
}

TEST_F(AnchorCacheBase, TheCacheRecordsTheMapTimesFromBeforeTheMapsWereRead) {
  std::ostringstream quiet;
  MapPair m = load_map_pair(settings_, quiet);
  // The time as it was when the maps were read, kept for comparison because the file is touched
  // next.
  const double before = file_mtime_seconds(dir_ / "logic.png");
  // The map is saved again while its anchors are being extracted.
  fs::last_write_time(dir_ / "logic.png",
                      fs::last_write_time(dir_ / "logic.png") + std::chrono::seconds(5));
  obtain_anchors(settings_, m, quiet);
  // Recording the time at the moment of saving would make the cache match the newer file although
  // its anchors come from the older pixels, and later starts would go on using them.
  EXPECT_EQ(read_npz(cache()).at("logic_mtime").at(0), before);
  EXPECT_FALSE(load().second);  // so the next start extracts again
}

}  // namespace
}  // namespace mmt

namespace mmt {
namespace {

TEST_F(AnchorCacheBase, TheCacheFolderIsMadeWhenMissing) {
  settings_.set("SIFT_ANCHORS_AUTO_NAME", false);
  // Two folder levels are missing here, and both have to be made. Compare the blocked path above,
  // where a plain file is in the way and saving fails.
  settings_.set("SIFT_ANCHORS_PATH", (dir_ / "new" / "cache" / "anchors.npz").string());
  const std::string lines = start();
  EXPECT_NE(lines.find("锚点已保存: "), std::string::npos) << lines;
  EXPECT_TRUE(load().second);
}

}  // namespace
}  // namespace mmt
