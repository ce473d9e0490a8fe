#include "sample/sample_maps.h"

#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mmt::sample {
namespace fs = std::filesystem;

fs::path bundled_map_path() { return fs::path(MMT_SOURCE_DIR) / "data" / "world-map-rgba.png"; }

cv::Mat make_logic_map(const cv::Mat& rgba_source, cv::Size size) {
  cv::Mat src = rgba_source;
  if (src.channels() == 3) cv::cvtColor(src, src, cv::COLOR_BGR2BGRA);
  cv::Mat big;
  cv::resize(src, big, size, 0, 0, cv::INTER_CUBIC);
  // An uneven border band and one notch, both transparent, so the region
  // mask is neither full nor a plain rectangle.
  cv::Mat alpha(size, CV_8U, cv::Scalar(0));
  const int band = std::max(8, size.width / 40);
  std::vector<cv::Point> outline;
  const int steps = 64;
  for (int i = 0; i < steps; ++i) {
    double t = 2 * CV_PI * i / steps;
    double wobble = 0.5 + 0.5 * std::sin(5 * t);
    int b = band + static_cast<int>(band * wobble);
    double cx = size.width / 2.0, cy = size.height / 2.0;
    double ex = cx - b, ey = cy - b;
    // Points on a rounded rectangle.
    double c = std::cos(t), s = std::sin(t);
    double px = cx + ex * std::copysign(std::pow(std::fabs(c), 0.2), c);
    double py = cy + ey * std::copysign(std::pow(std::fabs(s), 0.2), s);
    outline.emplace_back(static_cast<int>(px), static_cast<int>(py));
  }
  cv::fillPoly(alpha, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255), cv::LINE_AA);
  cv::rectangle(alpha, cv::Rect(size.width * 3 / 4, 0, size.width / 4, size.height / 6),
                cv::Scalar(0), cv::FILLED);
  std::vector<cv::Mat> ch;
  cv::split(big, ch);
  cv::Mat a;
  cv::min(ch[3], alpha, a);
  ch[3] = a;
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

cv::Mat make_display_map(const cv::Mat& logic) {
  cv::Mat bgr;
  if (logic.channels() == 4) {
    cv::cvtColor(logic, bgr, cv::COLOR_BGRA2BGR);
  } else {
    bgr = logic.clone();
  }
  cv::Mat hsv;
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  for (int r = 0; r < hsv.rows; ++r) {
    auto* p = hsv.ptr<cv::Vec3b>(r);
    for (int c = 0; c < hsv.cols; ++c) {
      p[c][0] = static_cast<uchar>((p[c][0] + 25) % 180);
      p[c][2] = static_cast<uchar>((p[c][2] / 32) * 32 + 16);
    }
  }
  cv::Mat out;
  cv::cvtColor(hsv, out, cv::COLOR_HSV2BGR);
  const int step = std::max(32, out.cols / 32);
  for (int x = 0; x < out.cols; x += step)
    cv::line(out, {x, 0}, {x, out.rows - 1}, cv::Scalar(60, 60, 60), 1);
  for (int y = 0; y < out.rows; y += step)
    cv::line(out, {0, y}, {out.cols - 1, y}, cv::Scalar(60, 60, 60), 1);
  return out;
}

void write_sample_maps(const fs::path& dir, cv::Size size) {
  cv::Mat src = cv::imread(bundled_map_path().string(), cv::IMREAD_UNCHANGED);
  if (src.empty()) throw std::runtime_error("cannot read " + bundled_map_path().string());
  fs::create_directories(dir);
  cv::Mat logic = make_logic_map(src, size);
  cv::Mat display = make_display_map(logic);
  if (!cv::imwrite((dir / "logic.png").string(), logic) ||
      !cv::imwrite((dir / "display.png").string(), display))
    throw std::runtime_error("cannot write sample maps into " + dir.string());
}

}  // namespace mmt::sample
