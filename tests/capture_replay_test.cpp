/*
 * Replays recorded frames in place of a live screen, from a folder of images or from a video, and
 * serves single frames from a shared slot. The replay tests write their own input to a temporary
 * directory, open it and call next() until it returns nothing. The slot test changes the shared
 * image between two grabs.
 */
#include "platform/capture_replay.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

TEST(ReplaySource, FolderFramesComeInNameOrderAndSkipOtherFiles) {
  test::TempDir dir;
  for (const char* name : {"b.png", "a.jpg", "c.bmp"}) {
    // cv::Mat takes rows before columns, so 20 by 30 here is the cv::Size(30, 20) expected below.
    cv::Mat img(20, 30, CV_8UC3, cv::Scalar(name[0], 0, 0));
    test::write_image(dir / name, img);
  }
  test::write_image(dir / "d.png", cv::Mat(20, 30, CV_8UC4, cv::Scalar(1, 2, 3, 4)));
  test::write_text(dir / "notes.txt", "not a frame");
  auto src = ReplaySource::open(dir.path());
  EXPECT_EQ(src->frame_count(), 4);
  std::vector<std::string> names;
  while (auto f = src->next()) {
    names.push_back(src->current_name());
    EXPECT_EQ(f->size(), cv::Size(30, 20));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "b.png", "c.bmp", "d.png"}));
}

TEST(ReplaySource, GreyFramesAreNamedAsUnreadable) {
  test::TempDir dir;
  test::write_image(dir / "grey.png", cv::Mat(20, 30, CV_8U, cv::Scalar(9)));
  auto src = ReplaySource::open(dir.path());
  try {
    src->next();
    FAIL() << "a grey frame was accepted";
  } catch (const CaptureError& e) {
    EXPECT_NE(std::string(e.what()).find("grey.png"), std::string::npos);
  }
}

TEST(ReplaySource, VideoFramesInOrder) {
  test::TempDir dir;
  const fs::path video = dir / "walk.avi";
  {
    // The inner scope destroys the writer, which finishes the file before it is opened for
    // reading.
    cv::VideoWriter w(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                      cv::Size(64, 48));
    ASSERT_TRUE(w.isOpened()) << "no MJPEG writer in this OpenCV build";
    for (int i = 0; i < 5; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 100, 200)));
  }
  auto src = ReplaySource::open(video);
  int n = 0;
  while (auto f = src->next()) {
    EXPECT_EQ(f->size(), cv::Size(64, 48));
    // Blue rises by 40 a frame, so frame 3 is near 120. A tolerance of 8 absorbs the compression
    // but not a swapped frame.
    EXPECT_NEAR(f->at<cv::Vec3b>(10, 10)[0], 40 * n, 8) << n;  // lossy, but in order
    ++n;
  }
  EXPECT_EQ(n, 5);
}

TEST(SlotCapture, ReturnsTheLoadedFrameOrFails) {
  auto slot = std::make_shared<cv::Mat>();
  SlotCapture cap(slot);
  // The slot still holds an empty image, which must raise an error instead of being returned as a
  // frame.
  EXPECT_THROW(cap.grab({}), CaptureError);
  *slot = cv::Mat(5, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(cap.grab({}).size(), cv::Size(6, 5));
}

}  // namespace
}  // namespace mmt
