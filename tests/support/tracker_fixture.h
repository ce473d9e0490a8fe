#pragma once

// A tracker over a map built in memory, fed by a scripted capture: each grab
// returns the next queued frame, or fails when the queue is empty.

#include <deque>
#include <memory>

#include <opencv2/core.hpp>

#include "map_data.h"
#include "tracker.h"

namespace mmt::test {

class ScriptedCapture : public MinimapCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<std::deque<cv::Mat>> frames)
      : frames_(std::move(frames)) {}
  cv::Mat grab(const MinimapRegion&) override {
    if (frames_->empty()) throw CaptureError("scripted capture: no frame queued");
    cv::Mat f = frames_->front();
    frames_->pop_front();
    return f;
  }

 private:
  std::shared_ptr<std::deque<cv::Mat>> frames_;
};

// Map data made from a BGR image (region mask full unless given), with
// anchors extracted in memory.
struct MapFixture {
  Settings settings;
  MapPair maps;
  AnchorSet anchors;

  explicit MapFixture(const cv::Mat& logic_bgr, const cv::Mat& region_mask = {});
  MapFixture(const MapFixture&) = delete;
};

// A tracker over `fx` that captures from `frames`.
std::unique_ptr<Tracker> make_tracker(const MapFixture& fx,
                                      std::shared_ptr<std::deque<cv::Mat>> frames,
                                      std::ostream& log);

}  // namespace mmt::test
