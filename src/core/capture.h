#pragma once

// The one small interface between the tracker and where minimap pixels come
// from: the screen (one backend per platform) or a recording (replay).

#include <functional>
#include <memory>

#include <opencv2/core.hpp>

#include "core/errors.h"
#include "core/settings/config.h"
#include "core/types.h"

namespace mmt {

// A capture handle. Used only by the thread that created it.
class MinimapCapture {
 public:
  virtual ~MinimapCapture() = default;
  // The region's pixels as 8-bit BGRA or BGR, region.height x region.width.
  // Throws CaptureError when nothing can be captured.
  virtual cv::Mat grab(const MinimapRegion& region) = 0;
};

// Makes a capture handle for the calling thread.
using CaptureFactory = std::function<std::unique_ptr<MinimapCapture>()>;

}  // namespace mmt
