#pragma once

// The one adapter between OpenCV images and Qt's.

#include <QImage>

#include <opencv2/core.hpp>

namespace mmt {

// Copies an 8-bit BGR image into `target` (RGB32 of the same size), in
// place: no new Qt image is made. Returns false when the sizes differ.
bool copy_bgr_into(QImage& target, const cv::Mat& bgr);

// A new RGB32 QImage holding a copy of an 8-bit BGR or BGRA image.
QImage to_qimage(const cv::Mat& bgr);

}  // namespace mmt
