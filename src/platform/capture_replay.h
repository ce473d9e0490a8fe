#pragma once

// Replay capture: minimap frames from a recording instead of the screen,
// either a video file (OpenCV videoio) or a folder of images in name order.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/capture.h"

namespace mmt {

class ReplaySource {
 public:
  virtual ~ReplaySource() = default;
  // Opens a video file or a folder of images. Throws CaptureError with a
  // message naming what is wrong (unreadable input, empty folder, a FIFO or
  // device, which would block or never end). The frames of a folder must all
  // have one size: they are one minimap region.
  static std::unique_ptr<ReplaySource> open(const std::filesystem::path& input);

  // The next frame (3 or 4 channels as stored), or nullopt at the end.
  // Throws CaptureError naming a frame that cannot be read.
  virtual std::optional<cv::Mat> next() = 0;
  // Number of frames when known in advance, else -1.
  virtual int frame_count() const = 0;
  // A name for the frame last returned (file name or frame number).
  virtual std::string current_name() const = 0;
  // After the end: why the recording may have been cut short, or empty.
  virtual std::string shortfall() const { return {}; }
};

// A capture handle that returns whatever frame the replay loop put into the
// shared slot, so that the tracker's per-thread handles all see the same feed.
class SlotCapture : public MinimapCapture {
 public:
  explicit SlotCapture(std::shared_ptr<const cv::Mat> slot) : slot_(std::move(slot)) {}
  cv::Mat grab(const MinimapRegion& region) override;

 private:
  std::shared_ptr<const cv::Mat> slot_;
};

}  // namespace mmt
