/*
 * Composes a synthetic game screenshot in two steps. game_screen paints generated terrain with six
 * text panels, and draw_minimap_on then renders a minimap from a logic map and pastes it into that
 * picture in place.
 */
#include "sample/game_screen.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "sample/minimap_render.h"
#include "sample/sample_maps.h"

namespace mmt::sample {

cv::Mat game_screen(cv::Size size, unsigned seed) {
  cv::Mat terrain = make_terrain_map(size, seed + 100);
  cv::Mat screen;
  cv::cvtColor(terrain, screen, cv::COLOR_BGRA2BGR);
  cv::RNG rng(seed);
  for (int i = 0; i < 6; ++i) {
    // Panels are at most 299 by 119, so these ranges keep each one wholly on a screen larger than
    // 300 by 120.
    const cv::Rect panel(rng.uniform(0, size.width - 300), rng.uniform(0, size.height - 120),
                         rng.uniform(120, 300), rng.uniform(40, 120));
    cv::rectangle(screen, panel, cv::Scalar(40, 36, 30), cv::FILLED);
    cv::putText(screen, "Quest log 12/40", panel.tl() + cv::Point(8, 30), cv::FONT_HERSHEY_SIMPLEX,
                0.7, cv::Scalar(220, 220, 220), 2);
  }
  return screen;
}

void draw_minimap_on(cv::Mat& screen, const cv::Mat& logic_bgr, const MinimapOnScreen& m) {
  const cv::Rect box(m.at, cv::Size(m.side, m.side));
  if (m.frame > 0) {
    const auto around = [&](int d) {
      return cv::Rect(box.x - d, box.y - d, box.width + 2 * d, box.height + 2 * d);
    };
    cv::rectangle(screen, around(m.frame + 5), cv::Scalar(34, 30, 27), cv::FILLED);
    cv::rectangle(screen, around(m.frame + 1), cv::Scalar(90, 90, 90), 2);
  }
  MinimapStyle style;
  style.map_per_pixel = m.scale;
  // The disc must span the square's diagonal, about 1.414 sides, plus its rim: side 150 renders at
  // 218 and is cropped from offset 34.
  style.size = m.square ? static_cast<int>(std::ceil(m.side * 1.45)) : m.side;
  cv::Mat shown = render_minimap(logic_bgr, m.centre, m.heading, style, 7);
  if (m.square) {
    const int off = (shown.cols - m.side) / 2;
    shown = shown(cv::Rect(off, off, m.side, m.side));
  }
  // The view shares the screen's pixels, so box must lie inside it or OpenCV throws.
  shown.copyTo(screen(box));
}

}  // namespace mmt::sample
