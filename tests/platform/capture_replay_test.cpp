/*
 * Checks that a folder of images or a video replays frame by frame, and that a slot-backed capture
 * hands out whatever its shared cv::Mat holds. The replay tests write their input into a temporary
 * directory, open it with ReplaySource::open and call next() until it yields nothing. Bad input
 * must surface as CaptureError, either from open() or from the next() that reaches the offending
 * frame.
 */
#include "platform/capture_replay.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

TEST(ReplaySource, FolderFramesComeInNameOrderAndSkipOtherFiles) {
  test::TempDir dir;
  // Written out of alphabetical order, so creation order can't pass for name order.
  for (const char* name : {"b.png", "a.jpg", "c.bmp"}) {
    cv::Mat img(20, 30, CV_8UC3, cv::Scalar(name[0], 0, 0));
    test::write_image(dir / name, img);
  }
  // Four channels: a frame with alpha must be counted and replayed like the three-channel ones.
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
  // Opening succeeds even though the only image is single-channel; the error is expected from
  // next(), once the frame is read.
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
    cv::VideoWriter w(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                      cv::Size(64, 48));
    ASSERT_TRUE(w.isOpened()) << "no MJPEG writer in this OpenCV build";
    // Blue steps through 0, 40, 80, 120, 160, so the tolerance of 8 used below absorbs JPEG loss
    // yet can't confuse two neighbouring frames.
    for (int i = 0; i < 5; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(40 * i, 100, 200)));
  }
  // The writer went out of scope above, which finishes the file before it is opened for reading.
  auto src = ReplaySource::open(video);
  int n = 0;
  while (auto f = src->next()) {
    EXPECT_EQ(f->size(), cv::Size(64, 48));
    EXPECT_NEAR(f->at<cv::Vec3b>(10, 10)[0], 40 * n, 8) << n;  // lossy, but in order
    ++n;
  }
  EXPECT_EQ(n, 5);
}

fs::path write_video(const fs::path& file, int frames) {
  cv::VideoWriter w(file.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30,
                    cv::Size(64, 48));
  for (int i = 0; i < frames; ++i) w.write(test::textured_bgr({64, 48}, unsigned(i + 1)));
  return file;
}

// A recording cut short still replays what it has, but says so.
TEST(ReplaySource, AVideoCutShortSaysSoAtTheEnd) {
  test::TempDir dir;
  const fs::path whole = write_video(dir / "whole.avi", 40);
  const fs::path cut = dir / "cut.avi";
  const std::string bytes = test::read_text(whole);
  // Half the bytes keeps the header and early frames but loses the tail, including the index at
  // the end.
  test::write_text(cut, bytes.substr(0, bytes.size() / 2));
  for (const auto& [file, short_expected] : {std::pair{whole, false}, std::pair{cut, true}}) {
    // OpenCV's own AVI reader (builds without FFmpeg) needs the index at
    // the end, so it refuses a cut file outright: a clear message too.
    if (short_expected && !cv::videoio_registry::hasBackend(cv::CAP_FFMPEG)) {
      EXPECT_THROW(ReplaySource::open(file), CaptureError);
      continue;
    }
    auto src = ReplaySource::open(file);
    int n = 0;
    while (src->next()) ++n;
    // Checked only after next() has run dry, since the shortfall is expected at the end of the
    // replay.
    EXPECT_EQ(src->shortfall().empty(), !short_expected) << file << " " << n << " frames";
    if (short_expected) {
      EXPECT_NE(src->shortfall().find("cut short"), std::string::npos);
    }
  }
}

TEST(ReplaySource, RefusesWhatIsNoRecording) {
  test::TempDir dir;
  if (test::make_fifo(dir / "fifo")) {  // opening it would wait for a writer
    try {
      ReplaySource::open(dir / "fifo");
      ADD_FAILURE() << "a FIFO was opened";
    } catch (const CaptureError& e) {
      EXPECT_NE(std::string(e.what()).find("neither a video file nor a folder"), std::string::npos);
    }
  }
  fs::create_directories(dir / "mixed");
  test::write_image(dir / "mixed" / "a.png", cv::Mat(20, 30, CV_8UC3, cv::Scalar(1, 2, 3)));
  // One row taller than a.png: cv::Mat takes rows first, while the message gives width first,
  // hence 30x21 against 30x20.
  test::write_image(dir / "mixed" / "b.png", cv::Mat(21, 30, CV_8UC3, cv::Scalar(1, 2, 3)));
  auto src = ReplaySource::open(dir / "mixed");
  ASSERT_TRUE(src->next());
  try {
    src->next();
    FAIL() << "frames of two sizes were accepted";
  } catch (const CaptureError& e) {
    EXPECT_NE(std::string(e.what()).find("b.png is 30x21 but the first frame is 30x20"),
              std::string::npos)
        << e.what();
  }
}

TEST(SlotCapture, ReturnsTheLoadedFrameOrFails) {
  // Test and capture share this cv::Mat, so assigning through the pointer later changes what
  // grab() returns; while it is empty, grab() must throw.
  auto slot = std::make_shared<cv::Mat>();
  SlotCapture cap(slot);
  EXPECT_THROW(cap.grab({}), CaptureError);
  *slot = cv::Mat(5, 6, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(cap.grab({}).size(), cv::Size(6, 5));
}

}  // namespace
}  // namespace mmt
