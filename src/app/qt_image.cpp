#include "app/qt_image.h"

#include <opencv2/imgproc.hpp>

namespace mmt {

// Qt's own pixel layout (0xffRRGGBB, bytes B G R 255 on the little-endian
// machines we build for): painting it needs no conversion per paint, which
// the three-byte RGB format costs on every one.
bool copy_bgr_into(QImage& target, const cv::Mat& bgr) {
  if (target.format() != QImage::Format_RGB32 || target.width() != bgr.cols ||
      target.height() != bgr.rows || bgr.type() != CV_8UC3)
    return false;
  // A Mat header over the QImage's own pixels: the conversion writes there.
  cv::Mat bgra(target.height(), target.width(), CV_8UC4, target.bits(),
               static_cast<std::size_t>(target.bytesPerLine()));
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  return true;
}

QImage to_qimage(const cv::Mat& bgr) {
  QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
  cv::Mat three = bgr;
  if (bgr.type() == CV_8UC4) cv::cvtColor(bgr, three, cv::COLOR_BGRA2BGR);
  copy_bgr_into(image, three);
  return image;
}

}  // namespace mmt
