#include "core/display/map_view.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "core/numeric.h"

namespace mmt {
namespace {

cv::Mat searching_screen(int vs) {
  cv::Mat view = cv::Mat::zeros(vs, vs, CV_8UC3);
  // The origin is fixed: it does not follow VIEW_SIZE.
  cv::putText(view, "SIFT Searching...", cv::Point(70, 200), cv::FONT_HERSHEY_SIMPLEX, 0.8,
              cv::Scalar(0, 255, 255), 2);
  return view;
}

void draw_marker(cv::Mat& view, cv::Point at, int r_in, int r_out, bool is_inertial) {
  const cv::Scalar inner = is_inertial ? cv::Scalar(0, 255, 255) : cv::Scalar(0, 0, 255);
  const cv::Scalar ring = is_inertial ? cv::Scalar(0, 150, 150) : cv::Scalar(255, 255, 255);
  cv::circle(view, at, r_in, inner, cv::FILLED);
  cv::circle(view, at, r_out, ring, 2);
}

}  // namespace

cv::Mat _compose_display_view(const ViewOptions& o, const cv::Mat& display_map_bgr,
                              std::optional<double> center_x, std::optional<double> center_y,
                              bool is_inertial) {
  const int vs = o.view_size;
  const int half = std::max(o.map_half_size, vs / 2);
  if (!center_x || !center_y) return searching_screen(vs);

  const double cx = *center_x, cy = *center_y;
  const int cx_i = round_half_even_int(cx), cy_i = round_half_even_int(cy);
  // Clipped at the map's edges, not shifted: the marker moves off centre there.
  const int x1 = std::max(0, cx_i - half), x2 = std::min(display_map_bgr.cols, cx_i + half);
  const int y1 = std::max(0, cy_i - half), y2 = std::min(display_map_bgr.rows, cy_i + half);
  const int cw = x2 - x1, ch = y2 - y1;
  if (cw < 1 || ch < 1) return cv::Mat::zeros(vs, vs, CV_8UC3);

  cv::Mat view;
  cv::resize(display_map_bgr(cv::Rect(x1, y1, cw, ch)), view, cv::Size(vs, vs), 0, 0,
             cv::INTER_AREA);
  const int lx_s = std::clamp(round_half_even_int((cx - x1) * vs / cw), 0, vs - 1);
  const int ly_s = std::clamp(round_half_even_int((cy - y1) * vs / ch), 0, vs - 1);
  const double m = std::max(cw, ch);
  const int r_in = std::max(4, round_half_even_int(10.0 * vs / m));
  const int r_out = std::max(5, round_half_even_int(12.0 * vs / m));
  draw_marker(view, cv::Point(lx_s, ly_s), r_in, r_out, is_inertial);
  return view;
}

std::string fps_label_text(double fps_ema) {
  if (!(fps_ema > 0.15)) return "FPS ---";
  char text[64];
  std::snprintf(text, sizeof text, "FPS %.1f", fps_ema);
  return text;
}

cv::Mat& _overlay_fps_on(const ViewOptions& o, cv::Mat& display_bgr, double fps_ema) {
  if (!o.show_fps) return display_bgr;
  const std::string label = fps_label_text(fps_ema);
  const double scale = std::clamp(display_bgr.cols / 520.0, 0.45, 0.72);
  const int thickness = std::max(1, round_half_even_int(2.0 * scale));
  int baseline = 0;
  const cv::Size size =
      cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const cv::Point origin(display_bgr.cols - size.width - 6, 6 + size.height);
  cv::putText(display_bgr, label, origin, cv::FONT_HERSHEY_SIMPLEX, scale,
              cv::Scalar(160, 255, 200), thickness, cv::LINE_AA);
  return display_bgr;
}

}  // namespace mmt
