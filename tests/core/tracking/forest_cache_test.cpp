/*
 * Checks what cached_kd_forest does with the file it is given, using SIFT descriptors of the
 * bundled map as anchors. The returned note tells the tests which way a call went: index saved,
 * index loaded, old file unusable, or save failed. The returned forest is then judged by its
 * search results, compared with those of a forest built with an empty path, which involves no
 * file. Tests that start from a valid file call cached_kd_forest once to write it, then change the
 * file or the request and call again.
 */
#include "core/tracking/forest_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <opencv2/features2d.hpp>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// The OtherTrees case asks for 4 trees, so this must stay different from 4 for that request to
// mismatch the saved file.
constexpr int kTrees = 5;

// SIFT anchors of the bundled world map, as the tracker indexes them.
const cv::Mat& anchors() {
  // Detected once and shared by every test in the process. cv::Mat copies share their pixels, so a
  // test that edits descriptors must clone them first.
  static const cv::Mat des = [] {
    std::vector<cv::KeyPoint> kps;
    cv::Mat d;
    cv::SIFT::create(3000)->detectAndCompute(test::bundled_logic_bgr({1024, 768}), cv::noArray(),
                                             kps, d);
    return d;
  }();
  return des;
}

// The descriptors need at least 300 rows, or rowRange throws. With only 64 checks the search is
// approximate, so its answers depend on how the trees were split and a differently built forest
// can show up as a difference.
std::vector<std::vector<Neighbour>> nearest(const AnchorKdForest& forest, const cv::Mat& des) {
  return forest.k_nearest(des.rowRange(0, 300), 5, 64);
}

// Distances are compared exactly, with no tolerance, because equal trees searched with equal
// queries repeat the same arithmetic. A failed ASSERT leaves only this helper; the calling test
// goes on.
void expect_same_neighbours(const std::vector<std::vector<Neighbour>>& a,
                            const std::vector<std::vector<Neighbour>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t j = 0; j < a.size(); ++j) {
    ASSERT_EQ(a[j].size(), b[j].size()) << j;
    for (std::size_t n = 0; n < a[j].size(); ++n) {
      EXPECT_EQ(a[j][n].index, b[j][n].index) << j;
      EXPECT_EQ(a[j][n].distance, b[j][n].distance) << j;
    }
  }
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string file_text(const fs::path& file) { return test::read_text(file); }

TEST(ForestCache, AForestReadBackSearchesAsTheBuiltOneDoes) {
  ASSERT_GT(anchors().rows, 1000);
  test::TempDir dir;
  const fs::path file = dir / "anchors.npz.kdforest";
  const CachedForest built = cached_kd_forest(anchors(), kTrees, file);
  EXPECT_TRUE(contains(built.note, "搜索索引已保存")) << built.note;
  ASSERT_TRUE(fs::exists(file));
  const CachedForest read = cached_kd_forest(anchors(), kTrees, file);
  EXPECT_TRUE(contains(read.note, "已载入搜索索引缓存")) << read.note;
  // The same trees as a build without any cache, whatever this thread drew
  // before: tracks do not change.
  for (int i = 0; i < 5; ++i) cv::theRNG().next();
  // An empty path means no cache: nothing is loaded or saved, and the note stays empty.
  const CachedForest plain = cached_kd_forest(anchors(), kTrees, {});
  EXPECT_TRUE(plain.note.empty());
  const auto want = nearest(*plain.forest, anchors());
  expect_same_neighbours(nearest(*built.forest, anchors()), want);
  expect_same_neighbours(nearest(*read.forest, anchors()), want);
  EXPECT_EQ(read.forest->rows(), anchors().rows);
}

// A file that cannot serve these anchors is never read (FLANN trusts its
// file: a damaged tree sends searches outside the anchors); a new one is
// built and takes its place.
struct BadFile {
  const char* name;
  // Runs after a valid file was written, and may alter that file, the descriptors or the tree
  // count of the second request.
  std::function<void(const fs::path& file, cv::Mat& des, int& trees)> spoil;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

// The whole file is read before the stream truncates it. The stream is a temporary, so it is
// flushed and closed when the statement ends, before the cache opens the file again.
void rewrite(const fs::path& file, const std::function<void(std::string&)>& edit) {
  std::string bytes = file_text(file);
  edit(bytes);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class ForestCacheRefuses : public ::testing::TestWithParam<BadFile> {};

TEST_P(ForestCacheRefuses, AFileThatDoesNotFitAndBuildsAnew) {
  test::TempDir dir;
  const fs::path file = dir / "anchors.npz.kdforest";
  cached_kd_forest(anchors(), kTrees, file);
  // A deep copy, since a case may write into it and the shared anchors must stay intact for other
  // tests.
  cv::Mat des = anchors().clone();
  int trees = kTrees;
  GetParam().spoil(file, des, trees);
  const CachedForest again = cached_kd_forest(des, trees, file);
  EXPECT_TRUE(contains(again.note, "搜索索引已保存")) << again.note;
  EXPECT_TRUE(contains(again.note, "原文件不可用")) << again.note;
  // The reference is built from the altered request, so results left over from the old file's
  // anchors or tree count would differ from it.
  const CachedForest plain = cached_kd_forest(des, trees, {});
  expect_same_neighbours(nearest(*again.forest, des), nearest(*plain.forest, des));
  // What took its place serves the next start.
  EXPECT_TRUE(contains(cached_kd_forest(des, trees, file).note, "已载入搜索索引缓存"));
}

// The first three cases leave the file intact and change the request; the last two keep the
// request and damage the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForestCacheRefuses,
    ::testing::Values(
        BadFile{"OneAnchorChanged",
                [](const fs::path&, cv::Mat& des, int&) { des.at<float>(des.rows / 2, 7) += 1.f; }},
        BadFile{"AnAnchorFewer",
                [](const fs::path&, cv::Mat& des, int&) { des = des.rowRange(1, des.rows); }},
        BadFile{"OtherTrees", [](const fs::path&, cv::Mat&, int& trees) { trees = 4; }},
        BadFile{"AByteOfTheTreesFlipped",
                [](const fs::path& file, cv::Mat&, int&) {
                  // XOR with a nonzero mask is sure to change the byte, while the file's length
                  // stays the same.
                  rewrite(file, [](std::string& b) { b[b.size() / 2] ^= 0x10; });
                }},
        BadFile{"CutShort",
                [](const fs::path& file, cv::Mat&, int&) {
                  // Removes up to 4096 bytes from a third of the way in, not from the end, so the
                  // file's last bytes survive and it is still taken for a search index, only a
                  // shorter one.
                  rewrite(file, [](std::string& b) { b.erase(b.size() / 3, 4096); });
                }}),
    [](const auto& p) { return std::string(p.param.name); });

// By its content: a file without the trailer may be anyone's.
struct NotOurs {
  const char* name;
  // Receives the bytes of a valid file and returns what is to stand in its place.
  std::function<std::string(const std::string& ours)> content;
};

void PrintTo(const NotOurs& c, std::ostream* os) { *os << c.name; }

class ForestCacheLeaves : public ::testing::TestWithParam<NotOurs> {};

TEST_P(ForestCacheLeaves, AFileThatIsNotOneAsItIs) {
  test::TempDir dir;
  const fs::path file = dir / "anchors.npz.kdforest";
  cached_kd_forest(anchors(), kTrees, file);
  const std::string content = GetParam().content(file_text(file));
  rewrite(file, [&](std::string& b) { b = content; });
  const CachedForest c = cached_kd_forest(anchors(), kTrees, file);
  ASSERT_TRUE(c.forest);
  EXPECT_EQ(c.forest->rows(), anchors().rows);
  EXPECT_TRUE(contains(c.note, "搜索索引保存失败（不影响运行）")) << c.note;
  EXPECT_TRUE(contains(c.note, "not a search index file")) << c.note;
  // Compared inside EXPECT_TRUE, so a mismatch does not print the binary contents.
  EXPECT_TRUE(file_text(file) == content);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForestCacheLeaves,
                         ::testing::Values(NotOurs{"NotesOfMyOwn",
                                                   [](const std::string&) { return "my notes\n"; }},
                                           NotOurs{"Empty", [](const std::string&) { return ""; }},
                                           NotOurs{"FlannsPartAlone",
                                                   [](const std::string& ours) {
                                                     // Drops the trailer, the last 48 bytes. The file
                                                     // must be at least that long, or the unsigned
                                                     // subtraction wraps and substr returns everything.
                                                     return ours.substr(0, ours.size() - 48);
                                                   }}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ForestCache, AFolderThatCannotBeWrittenIsToldAndTheForestServes) {
  test::TempDir dir;
  test::write_text(dir / "plain-file", "x");
  // A regular file stands where the parent folder should be, so the path cannot be created
  // whatever the user's permissions.
  const fs::path file = dir / "plain-file" / "anchors.npz.kdforest";  // under a file
  const CachedForest c = cached_kd_forest(anchors(), kTrees, file);
  ASSERT_TRUE(c.forest);
  EXPECT_TRUE(contains(c.note, "搜索索引保存失败（不影响运行）")) << c.note;
  EXPECT_FALSE(nearest(*c.forest, anchors()).front().empty());
}

}  // namespace
}  // namespace mmt
