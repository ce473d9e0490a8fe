/*
 * Composes the tracker's picture from the map, the layout and the player's marker. compose_view
 * takes one of two paths: the classic crop stretched to a square, or a view centred on the player,
 * cut or warped from a pyramid level that suits the zoom. map_to_view repeats the same geometry as
 * a matrix from map to view, so that other markers can be placed on the finished picture and
 * painted by draw_markers. The two must change together, or those markers drift from the map
 * beneath them. Apart from the pyramid, which builds its levels on demand, nothing is kept between
 * calls.
 */
#include "core/display/map_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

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

struct MarkerColours {
  cv::Scalar inner, ring;
};

// Red with a white ring for a fix, yellow with a dark yellow one while held.
MarkerColours classic_colours(bool is_inertial) {
  return is_inertial ? MarkerColours{{0, 255, 255}, {0, 150, 150}}
                     : MarkerColours{{0, 0, 255}, {255, 255, 255}};
}

void draw_dot(cv::Mat& view, cv::Point at, int r_in, int r_out, MarkerColours col) {
  cv::circle(view, at, r_in, col.inner, cv::FILLED);
  cv::circle(view, at, r_out, col.ring, 2);
}

// The classic view's crop of the map around (cx, cy): 2 x half across,
// clipped at the map's edges, not shifted (the marker moves off centre
// there); empty when it holds no pixel of the map.
cv::Rect classic_crop(const ViewOptions& o, double cx, double cy, cv::Size map) {
  // At least half the view, so a small map_half_size cannot magnify an unclipped crop: 100 with a
  // view_size of 400 gives 200, a crop 400 across.
  const int half = std::max(o.map_half_size, o.view_size / 2);
  const int cx_i = round_half_even_int(cx), cy_i = round_half_even_int(cy);
  const int x1 = std::max(0, cx_i - half), x2 = std::min(map.width, cx_i + half);
  const int y1 = std::max(0, cy_i - half), y2 = std::min(map.height, cy_i + half);
  // A centre far off the map makes the far edge fall before the near one: on a map 1000 wide, cx
  // 1300 with half 200 gives x1 1100 and x2 1000, which becomes width 0.
  return {x1, y1, std::max(0, x2 - x1), std::max(0, y2 - y1)};
}

}  // namespace

cv::Mat _compose_display_view(const ViewOptions& o, const cv::Mat& display_map_bgr,
                              std::optional<double> center_x, std::optional<double> center_y,
                              bool is_inertial) {
  const int vs = o.view_size;
  if (!center_x || !center_y) return searching_screen(vs);

  const double cx = *center_x, cy = *center_y;
  const cv::Rect crop = classic_crop(o, cx, cy, display_map_bgr.size());
  const int x1 = crop.x, y1 = crop.y, cw = crop.width, ch = crop.height;
  if (cw < 1 || ch < 1) return cv::Mat::zeros(vs, vs, CV_8UC3);

  cv::Mat view;
  cv::resize(display_map_bgr(cv::Rect(x1, y1, cw, ch)), view, cv::Size(vs, vs), 0, 0,
             cv::INTER_AREA);
  // A clipped crop is still stretched over the whole view, so each axis has its own scale. With cx
  // 100, half 200 and a 400 view, the crop is 0 to 300 and the marker lands at 100 * 400 / 300,
  // about 133. The clamp pins it to the border when the centre lies outside the map.
  const int lx_s = std::clamp(round_half_even_int((cx - x1) * vs / cw), 0, vs - 1);
  const int ly_s = std::clamp(round_half_even_int((cy - y1) * vs / ch), 0, vs - 1);
  // The longer side sets the marker's scale, so it shrinks as more map is shown: 800 map pixels in
  // a 400 view give radii 5 and 6. The minimums keep it visible.
  const double m = std::max(cw, ch);
  const int r_in = std::max(4, round_half_even_int(10.0 * vs / m));
  const int r_out = std::max(5, round_half_even_int(12.0 * vs / m));
  draw_dot(view, cv::Point(lx_s, ly_s), r_in, r_out, classic_colours(is_inertial));
  return view;
}

std::string fps_label_text(double fps_ema) {
  // Written as a negated comparison so that NaN also gives the placeholder.
  if (!(fps_ema > 0.15)) return "FPS ---";
  char text[64];
  std::snprintf(text, sizeof text, "FPS %.1f", fps_ema);
  return text;
}

cv::Mat& _overlay_fps_on(const ViewOptions& o, cv::Mat& display_bgr, double fps_ema) {
  if (!o.show_fps) return display_bgr;
  const std::string label = fps_label_text(fps_ema);
  // Follows the picture's width between the limits: 300 pixels give about 0.58, while 234 or fewer
  // give 0.45 and 375 or more give 0.72.
  const double scale = std::clamp(display_bgr.cols / 520.0, 0.45, 0.72);
  const int thickness = std::max(1, round_half_even_int(2.0 * scale));
  int baseline = 0;
  const cv::Size size =
      cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  // putText takes the left end of the baseline, so the text height is added to the top margin and
  // the text width is taken off the right.
  const cv::Point origin(display_bgr.cols - size.width - 6, 6 + size.height);
  cv::putText(display_bgr, label, origin, cv::FONT_HERSHEY_SIMPLEX, scale,
              cv::Scalar(160, 255, 200), thickness, cv::LINE_AA);
  return display_bgr;
}

namespace {

const cv::Scalar kBackground(0x2b, 0x2b, 0x2b);  // the canvas's colour

// With the status line the colour says the state; otherwise the classic two.
MarkerColours colours_for(const ViewOptions& o, const ViewMarker& m) {
  if (!o.status) return classic_colours(m.inertial);
  switch (m.state) {
    case TrackState::tracking:
      return {{0, 0, 255}, {255, 255, 255}};
    case TrackState::relocating:
      return {{255, 180, 40}, {120, 60, 0}};
    case TrackState::ambiguous:
      return {{220, 120, 210}, {90, 30, 90}};
    // These states share the held colours, whatever m.inertial says.
    case TrackState::held:
    case TrackState::lost:
    case TrackState::waiting:
      break;
  }
  return classic_colours(true);
}

// An arrowhead at `c` pointing along the unit vector `d`.
void draw_arrow(cv::Mat& view, cv::Point2d c, cv::Point2d d, double size, MarkerColours col) {
  // The arrow's own right-hand side: with y pointing down, d = (0, -1) (up) gives n = (1, 0).
  const cv::Point2d n(-d.y, d.x);
  const auto at = [&](double along, double across) {
    const cv::Point2d p = c + d * (along * size) + n * (across * size);
    return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16));  // 4 fractional bits
  };
  // Tip, one rear corner, the notch between them, the other rear corner; the notch at -0.35 lies
  // ahead of the corners at -0.7 and gives the arrow its tail.
  const std::vector<cv::Point> shape = {at(1.0, 0), at(-0.7, 0.65), at(-0.35, 0), at(-0.7, -0.65)};
  cv::fillPoly(view, std::vector<std::vector<cv::Point>>{shape}, col.inner, cv::LINE_AA, 4);
  cv::polylines(view, shape, true, col.ring, 2, cv::LINE_AA, 4);
}

// North up, a crop resized: two to three times cheaper than the general
// warp. View pixel (u, v) shows level pixel first + (u, v) * step; the crop
// starts on whole level pixels, so the map may sit up to half a level pixel
// off (under one view pixel) while the marker stays centred.
cv::Mat scaled_crop(const cv::Mat& src, cv::Point2d first, double step, cv::Size size) {
  cv::Mat view(size, CV_8UC3, kBackground);
  // The source range is cut to the map, and the matching view range is worked out from it below.
  // With first.x -50, step 1, a view 400 wide and a map 1000 wide, source columns 0 to 350 fill
  // view columns 50 to 400, and the first 50 keep the background.
  const int xa = std::max(0, static_cast<int>(std::floor(first.x)));
  const int ya = std::max(0, static_cast<int>(std::floor(first.y)));
  const int xb = std::min(src.cols, static_cast<int>(std::ceil(first.x + step * size.width)));
  const int yb = std::min(src.rows, static_cast<int>(std::ceil(first.y + step * size.height)));
  if (xb <= xa || yb <= ya) return view;
  const int ua = std::clamp(cvRound((xa - first.x) / step), 0, size.width);
  const int va = std::clamp(cvRound((ya - first.y) / step), 0, size.height);
  const int ub = std::clamp(cvRound((xb - first.x) / step), 0, size.width);
  const int vb = std::clamp(cvRound((yb - first.y) / step), 0, size.height);
  // A thin sliver of map can round to no view pixels at all, and resize does not accept an empty
  // target.
  if (ub <= ua || vb <= va) return view;
  // A window onto view's own pixels. resize writes through it only because size and type already
  // match, so src has to be 8-bit with three channels; otherwise it would allocate a new image and
  // leave view unchanged.
  cv::Mat part = view(cv::Rect(ua, va, ub - ua, vb - va));
  cv::resize(src(cv::Rect(xa, ya, xb - xa, yb - ya)), part, part.size(), 0, 0,
             step > 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return view;
}

// Centred by the measured text size, unlike searching_screen with its fixed origin.
cv::Mat searching_view(cv::Size size) {
  cv::Mat view(size, CV_8UC3, cv::Scalar(0, 0, 0));
  const std::string text = "SIFT Searching...";
  int baseline = 0;
  const cv::Size t = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.8, 2, &baseline);
  cv::putText(view, text, {(size.width - t.width) / 2, (size.height + t.height) / 2},
              cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 255, 255), 2);
  return view;
}

}  // namespace

// Each missing level is made from the one before it and kept, so a first request for level 2
// builds 1 and then 2, and later ones reuse them. levels_ must already hold level 0, because the
// loop starts from its last entry.
const cv::Mat& DisplayPyramid::level(int i) {
  i = std::clamp(i, 0, kMaxLevel);
  while (static_cast<int>(levels_.size()) <= i) {
    const cv::Mat& finer = levels_.back();
    cv::Mat coarser;
    if (finer.cols >= 2 && finer.rows >= 2) {
      cv::pyrDown(finer, coarser);
    } else {
      // Too small to halve: the level repeats the finer one, sharing its pixels.
      coarser = finer;
    }
    levels_.push_back(coarser);
  }
  return levels_[static_cast<std::size_t>(i)];
}

ViewLayout initial_layout(const ViewOptions& o) {
  return {cv::Size(o.view_size, o.view_size), o.zoom, o.mode};
}

// The zoom is compared exactly, which works because WindowControls::zoom_by snaps values close to
// 1 to exactly 1.0.
bool is_classic_view(const ViewOptions& o, const ViewLayout& l) {
  return l.size == cv::Size(o.view_size, o.view_size) && l.zoom == 1.0 &&
         l.mode == ViewMode::north_up && !o.arrow && !o.status;
}

// Based on view_size rather than the canvas's present size, so enlarging the window shows more map
// instead of magnifying it. With a half of 400 and a view_size of 400, zoom 1 gives 2 map pixels
// per view pixel.
double map_px_per_view_px(const ViewOptions& o, double zoom) {
  const int half = std::max(o.map_half_size, o.view_size / 2);
  return 2.0 * half / o.view_size / std::clamp(zoom, kMinViewZoom, kMaxViewZoom);
}

cv::Mat compose_view(const ViewOptions& o, DisplayPyramid& map, const ViewLayout& l,
                     const ViewMarker& m) {
  if (is_classic_view(o, l)) {
    std::optional<double> x, y;
    if (m.at) {
      x = m.at->x;
      y = m.at->y;
    }
    return _compose_display_view(o, map.level(0), x, y, m.inertial);
  }
  // A canvas without area still yields a one-pixel picture, so callers never get an empty Mat.
  if (l.size.width < 1 || l.size.height < 1) return cv::Mat(1, 1, CV_8UC3, kBackground);
  if (!m.at) return searching_view(l.size);

  const double s = map_px_per_view_px(o, l.zoom);
  // Picks the coarsest level that is still at least as fine as the view: s = 5 gives level 2,
  // leaving a step of 1.25 level pixels. Zoomed in, the logarithm is negative and level 0 is used.
  // The small addition keeps an exact power of two from rounding down a level.
  const int lv =
      std::clamp(static_cast<int>(std::floor(std::log2(s) + 1e-9)), 0, DisplayPyramid::kMaxLevel);
  const cv::Mat& src = map.level(lv);
  const double f = std::ldexp(1.0, -lv);  // level pixels per map pixel
  // Without a known heading, the heading-up mode is drawn north up.
  const bool turned = l.mode == ViewMode::heading_up && m.heading;
  const double h = turned ? *m.heading * CV_PI / 180.0 : 0.0;
  // View pixel (u, v) shows map point at + R(h) (u - W/2, v - H/2) s: the
  // view's up is the map direction `heading`.
  const double a = s * f * std::cos(h), b = s * f * std::sin(h);
  // Scales about pixel edges, with pixel centres at whole coordinates: map x 10 at f = 0.5 becomes
  // 4.75. At level 0 the shifts cancel.
  const cv::Point2d c((m.at->x + 0.5) * f - 0.5, (m.at->y + 0.5) * f - 0.5);
  const double cu = l.size.width / 2.0, cv_ = l.size.height / 2.0;
  // The last column is chosen so that the view's centre (cu, cv_) maps exactly to c, whatever the
  // rotation.
  cv::Matx23d to_map(a, -b, c.x - a * cu + b * cv_, b, a, c.y - b * cu - a * cv_);
  cv::Mat view;
  if (turned) {
    view = warp_view_bgr(src, to_map, l.size, kBackground, map.warp_buffer());
  } else {
    // Here h is 0, so b vanishes, a is the plain step, and the last column is the level position
    // of view pixel (0, 0).
    view = scaled_crop(src, {to_map(0, 2), to_map(1, 2)}, a, l.size);
  }

  const MarkerColours col = colours_for(o, m);
  const cv::Point2d centre(cu, cv_);
  // The classic radii at this scale, kept readable when zoomed in.
  const int r_in = std::clamp(round_half_even_int(10.0 / s), 4, 10);
  const int r_out = std::clamp(round_half_even_int(12.0 / s), 5, 12);
  const bool arrow = (o.arrow || l.mode == ViewMode::heading_up) && m.heading;
  if (arrow) {
    // A turned view already has the heading at its top, so the arrow points straight up. Otherwise
    // it turns clockwise from north: 90 degrees gives (1, 0), to the right.
    const double g = turned ? 0.0 : *m.heading * CV_PI / 180.0;
    draw_arrow(view, centre, {std::sin(g), -std::cos(g)}, std::max(12.0, 1.6 * r_out), col);
  } else {
    draw_dot(view, cv::Point(cvRound(cu), cvRound(cv_)), r_in, r_out, col);
  }
  return view;
}

}  // namespace mmt

namespace mmt {

// Takes the classic test, the scale and the condition for turning from the same rules as
// compose_view.
cv::Matx23d map_to_view(const ViewOptions& o, const ViewLayout& l, const ViewMarker& m,
                        cv::Size map_size) {
  if (!m.at) return cv::Matx23d(0, 0, -1e9, 0, 0, -1e9);  // nothing is in view
  if (is_classic_view(o, l)) {
    // The classic crop, stretched to the view.
    const cv::Rect c = classic_crop(o, m.at->x, m.at->y, map_size);
    // One scale per axis, as the clipped crop is stretched unevenly. A crop from x 300, 800 wide,
    // in a 400 view gives 0.5, so map x 700 lands at 200. An empty crop gets scale 0 instead of a
    // division by zero.
    const double sx = c.width > 0 ? double(o.view_size) / c.width : 0.0;
    const double sy = c.height > 0 ? double(o.view_size) / c.height : 0.0;
    return {sx, 0, -c.x * sx, 0, sy, -c.y * sy};
  }
  const double s = map_px_per_view_px(o, l.zoom);
  const bool turned = l.mode == ViewMode::heading_up && m.heading;
  const double h = turned ? *m.heading * CV_PI / 180.0 : 0.0;
  // The inverse of the view's map-from-view rotation and scale, about the player.
  const double a = std::cos(h) / s, b = std::sin(h) / s;
  const double cu = l.size.width / 2.0, cv_ = l.size.height / 2.0;
  // The offsets put the player at the view's centre. With heading 90 and s = 1, a is 0 and b is 1,
  // so a point 10 map pixels east of the player appears 10 pixels above the centre.
  return {a, b, cu - a * m.at->x - b * m.at->y, -b, a, cv_ + b * m.at->x - a * m.at->y};
}

void draw_markers(cv::Mat& view, const std::vector<PlacedMarker>& placed) {
  const cv::Scalar outline(30, 30, 30);
  for (const PlacedMarker& p : placed) {
    // p.marker is dereferenced unchecked, so it must point to a live marker for the whole call.
    const cv::Scalar colour = category_colour(p.marker->category);
    const auto at = [&](double dx, double dy) {
      return cv::Point(cvRound((p.at.x + dx) * 16), cvRound((p.at.y + dy) * 16));
    };
    std::vector<cv::Point> shape;
    // A marker inside the view is a diamond centred on its place; the others become a triangle
    // pointing along p.direction.
    if (p.inside) {
      shape = {at(0, -7), at(6, 0), at(0, 7), at(-6, 0)};
    } else {
      // The direction is in radians, clockwise from up: pi / 2 gives (1, 0), a tip 8 pixels to the
      // right and rear corners 6 behind and 6 to either side.
      const double sx = std::sin(p.direction), sy = -std::cos(p.direction);
      const double nx = -sy, ny = sx;
      shape = {at(8 * sx, 8 * sy), at(-6 * sx + 6 * nx, -6 * sy + 6 * ny),
               at(-6 * sx - 6 * nx, -6 * sy - 6 * ny)};
    }
    cv::fillPoly(view, std::vector<std::vector<cv::Point>>{shape}, colour, cv::LINE_AA, 4);
    cv::polylines(view, shape, true, outline, 1, cv::LINE_AA, 4);
  }
}

}  // namespace mmt
