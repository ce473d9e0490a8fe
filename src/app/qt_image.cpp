#include "app/qt_image.h"

#include <opencv2/imgproc.hpp>

namespace mmt {

bool copy_bgr_into(QImage& target, const cv::Mat& bgr) {
  if (target.format() != QImage::Format_RGB888 || target.width() != bgr.cols ||
      target.height() != bgr.rows || bgr.type() != CV_8UC3)
    return false;
  // A Mat header over the QImage's own pixels: the conversion writes there.
  cv::Mat rgb(target.height(), target.width(), CV_8UC3, target.bits(),
              static_cast<std::size_t>(target.bytesPerLine()));
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return true;
}

QImage to_qimage(const cv::Mat& bgr) {
  QImage image(bgr.cols, bgr.rows, QImage::Format_RGB888);
  cv::Mat three = bgr;
  if (bgr.type() == CV_8UC4) cv::cvtColor(bgr, three, cv::COLOR_BGRA2BGR);
  copy_bgr_into(image, three);
  return image;
}

}  // namespace mmt
