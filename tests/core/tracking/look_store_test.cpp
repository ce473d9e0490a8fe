// The learnt look kept between runs beside the anchor cache.

#include <gtest/gtest.h>

#include <sstream>

#include "core/tracking/look_store.h"
#include "core/tracking/tracker.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// Each test works in a temporary directory of its own process, emptied before and removed after,
// so a look file found there was written by the test itself.
class LookStore : public ::testing::Test {
 protected:
  LookStore() : fx_(test::textured_bgr(cv::Size(400, 300), 5), AnchorSet{}) {
    dir_ = fs::temp_directory_path() / ("mmt_look_store_" + std::to_string(test::process_id()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With automatic naming off, the anchor path set next decides where the look file goes:
    // sift_anchors_logic.npz gives sift_anchors_logic.look.json in the same directory.
    fx_.settings.set("SIFT_ANCHORS_AUTO_NAME", false);
    fx_.settings.set("SIFT_ANCHORS_PATH", (dir_ / "sift_anchors_logic.npz").string());
    set_ = map_set_of(MapData{fx_.maps, fx_.anchors});
  }
  ~LookStore() override { fs::remove_all(dir_); }

  // The frame queue is empty, so a tracker's look changes here only through restore_look or
  // restore_looks. All trackers of a test write to the same log_.
  std::unique_ptr<Tracker> tracker() {
    return test::make_tracker(fx_, std::make_shared<std::deque<cv::Mat>>(), log_);
  }
  // Differs from a default LookState, so a restored look can be told from an untouched one.
  static LookState some_look() {
    LookState s;
    s.xtx[0] = 1.0;
    s.xty[0] = 0.5;
    s.yty = 0.3;
    s.lessons = 1.0;
    s.taken = 3;
    return s;
  }

  fs::path dir_;
  test::MapFixture fx_;
  MapSet set_;
  std::ostringstream log_;
};

TEST_F(LookStore, ALookSavedIsWhereTheNextRunStarts) {
  EXPECT_EQ(look_file_path(fx_.settings, "main"), dir_ / "sift_anchors_logic.look.json");
  auto first = tracker();
  // Saving an untouched look writes no file, so the file checked for further down must come from
  // the second save.
  save_looks(*first, fx_.settings, set_, log_);
  EXPECT_FALSE(fs::exists(look_file_path(fx_.settings, "main"))) << "nothing learnt yet";
  ASSERT_TRUE(first->restore_look(0, some_look()));
  save_looks(*first, fx_.settings, set_, log_);
  ASSERT_TRUE(fs::exists(look_file_path(fx_.settings, "main")));

  // A second tracker shares no look with the first; what it holds after restore_looks came from
  // the file.
  auto next = tracker();
  restore_looks(*next, fx_.settings, set_, log_);
  EXPECT_EQ(next->look(0).state(), some_look());
  EXPECT_NE(log_.str().find("已读取上次学到的小地图外观"), std::string::npos) << log_.str();
}

TEST_F(LookStore, ABadFileIsNamedAndLeftAsItIs) {
  const fs::path file = look_file_path(fx_.settings, "main");
  // The JSON breaks off inside an array, so parsing fails.
  test::write_text(file, "{\"version\": 1, \"xtx\": [");
  auto t = tracker();
  restore_looks(*t, fx_.settings, set_, log_);
  EXPECT_EQ(t->look(0).state(), LookState{});
  EXPECT_NE(log_.str().find("小地图外观文件无法读取，已忽略: " + file.string()), std::string::npos)
      << log_.str();
  EXPECT_EQ(test::read_text(file), "{\"version\": 1, \"xtx\": [");
}

TEST_F(LookStore, ALookOfAnotherMapImageIsNotUsed) {
  auto first = tracker();
  ASSERT_TRUE(first->restore_look(0, some_look()));
  save_looks(*first, fx_.settings, set_, log_);
  // Changed only after the save, so the file was written under the earlier times and is restored
  // under different ones.
  set_.maps[0].maps.file_times = MapFileTimes{12345.0, 0.0};  // the image was replaced since
  auto next = tracker();
  restore_looks(*next, fx_.settings, set_, log_);
  EXPECT_EQ(next->look(0).state(), LookState{});
  EXPECT_NE(log_.str().find("地图图片已更换"), std::string::npos) << log_.str();
}

TEST_F(LookStore, AFailedSaveIsNamedNotFatal) {
  // The directory "missing" is never created, so the look file cannot be opened for writing.
  fx_.settings.set("SIFT_ANCHORS_PATH", (dir_ / "missing" / "sift_anchors_logic.npz").string());
  auto t = tracker();
  ASSERT_TRUE(t->restore_look(0, some_look()));
  EXPECT_NO_THROW(save_looks(*t, fx_.settings, set_, log_));
  EXPECT_NE(log_.str().find("小地图外观无法保存"), std::string::npos) << log_.str();
}

TEST_F(LookStore, SwitchedOffNothingIsReadOrWritten) {
  fx_.settings.set("SIFT_LOOK_LEARN", false);
  auto t = tracker();
  // The tracker accepts a look even with learning off, so there is something to save and only the
  // setting keeps the file from appearing.
  ASSERT_TRUE(t->restore_look(0, some_look()));
  save_looks(*t, fx_.settings, set_, log_);
  EXPECT_FALSE(fs::exists(look_file_path(fx_.settings, "main")));
  // Reading this text would log a complaint, so the empty log below shows that the file was passed
  // over.
  test::write_text(look_file_path(fx_.settings, "main"), "not json");
  restore_looks(*t, fx_.settings, set_, log_);
  EXPECT_EQ(log_.str(), "");
}

}  // namespace
}  // namespace mmt
