/*
 * Draws synthetic minimap captures from a map at a known position, heading and scale, and makes
 * the sequences of frames to draw. walk produces plain TruthFrames, which degrade_walk,
 * zoom_in_steps and swing_camera then edit in place. render_frame turns one of them into a
 * picture, going through render_minimap unless the frame's kind hides the map altogether. Random
 * choices come from generators seeded by the caller and no state is kept between calls, so equal
 * arguments give equal results.
 */
#include "sample/minimap_render.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mmt::sample {

namespace {

// Encodes and decodes the capture as a lossy stream would.
cv::Mat jpeg_round_trip(const cv::Mat& img, int quality) {
  std::vector<uchar> bytes;
  cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

// Hue, saturation and tone in HSV with float channels (H in degrees, S and V
// in 0..1), so that small turns do not band.
cv::Mat recolour(const cv::Mat& bgr, const MinimapStyle& style) {
  cv::Mat f, hsv;
  // For float input OpenCV's HSV conversion expects channels in 0..1, hence the division by 255.
  bgr.convertTo(f, CV_32FC3, 1.0 / 255.0);
  cv::cvtColor(f, hsv, cv::COLOR_BGR2HSV);
  for (int r = 0; r < hsv.rows; ++r) {
    auto* p = hsv.ptr<cv::Vec3f>(r);
    for (int c = 0; c < hsv.cols; ++c) {
      // Taking the floor wraps turns in both directions into one circle: 350 + 30 = 380 becomes
      // 20, and 10 - 30 = -20 becomes 340.
      float h = p[c][0] + static_cast<float>(style.hue_deg);
      p[c][0] = h - 360.0f * std::floor(h / 360.0f);
      p[c][1] = std::min(1.0f, p[c][1] * static_cast<float>(style.saturation));
      // A positive tone leaves 0 and 1 in place and bends what lies between: 0.25 with tone 0.5
      // becomes 0.5.
      p[c][2] = std::pow(p[c][2], static_cast<float>(style.tone));
    }
  }
  cv::cvtColor(hsv, f, cv::COLOR_HSV2BGR);
  cv::Mat out;
  f.convertTo(out, CV_8UC3, 255.0);
  return out;
}

// One marker of `kind`, `r` pixels in radius, centred on `at`: bright
// shapes with dark outlines, as games draw them to stand out on any ground.
void draw_icon(cv::Mat& view, cv::Point at, int r, int kind) {
  const cv::Scalar outline(30, 30, 30);
  // The remainder lets kinds past the last look start over (4 is drawn as 0); a negative remainder
  // lands in the default look.
  switch (kind % kIconKinds) {
    case 0:  // a quest: a yellow disc with an exclamation mark
      cv::circle(view, at, r, outline, cv::FILLED, cv::LINE_AA);
      cv::circle(view, at, r - 1, cv::Scalar(40, 210, 250), cv::FILLED, cv::LINE_AA);
      // At r = 5 the stroke runs from 2 pixels above the middle to 1 below, and the dot sits 2
      // below; the lower bounds of 1 keep both visible on small icons.
      cv::line(view, at + cv::Point(0, -r / 2), at + cv::Point(0, r / 5), outline,
               std::max(1, r / 4));
      cv::circle(view, at + cv::Point(0, r / 2), std::max(1, r / 6), outline, cv::FILLED);
      break;
    case 1: {  // a blue diamond
      const std::vector<cv::Point> d = {at + cv::Point(0, -r), at + cv::Point(r, 0),
                                        at + cv::Point(0, r), at + cv::Point(-r, 0)};
      cv::fillConvexPoly(view, d, cv::Scalar(230, 140, 40), cv::LINE_AA);
      cv::polylines(view, d, true, cv::Scalar(250, 250, 250), 1, cv::LINE_AA);
      break;
    }
    case 2:  // a waypoint: a white ring around a red dot
      cv::circle(view, at, r, cv::Scalar(245, 245, 245), std::max(1, r / 3), cv::LINE_AA);
      cv::circle(view, at, std::max(1, r / 3), cv::Scalar(40, 40, 220), cv::FILLED, cv::LINE_AA);
      break;
    default:  // a chest: a brown box with a gold band
      cv::rectangle(view, at - cv::Point(r, r * 3 / 4), at + cv::Point(r, r * 3 / 4), outline,
                    cv::FILLED);
      // One pixel smaller on every side than the box beneath, which leaves that box showing as the
      // outline.
      cv::rectangle(view, at - cv::Point(r - 1, r * 3 / 4 - 1),
                    at + cv::Point(r - 1, r * 3 / 4 - 1), cv::Scalar(40, 80, 140), cv::FILLED);
      cv::line(view, at - cv::Point(r - 1, 0), at + cv::Point(r - 1, 0), cv::Scalar(60, 200, 240),
               std::max(1, r / 4));
      break;
  }
}

// The markers whose places the minimap shows, where they land on it.
void draw_icons(cv::Mat& view, const MinimapStyle& style, cv::Point2d centre, double heading_deg) {
  if (style.icons.empty()) return;
  const double h = heading_deg * CV_PI / 180.0, s = style.map_per_pixel;
  const double half = style.size / 2.0;
  // A side of 150 gives a radius of 5. The floor of 3 keeps the shapes recognisable on a small
  // minimap.
  const int r = std::max(3, style.size / 28);
  for (const MapIcon& icon : style.icons) {
    // The inverse of render_minimap's mapping, so both must change together. With heading 90 and s
    // = 2, a marker 20 map pixels to the right of the centre gives d = (20, 0) and lands 10 pixels
    // above the middle.
    const cv::Point2d d = icon.pos - centre;
    // Minimap point p shows the map at centre + s R(h) (p - half): turned back.
    const cv::Point2d p(half + (std::cos(h) * d.x + std::sin(h) * d.y) / s,
                        half + (-std::sin(h) * d.x + std::cos(h) * d.y) / s);
    // The slack of r keeps markers whose centre is just outside but whose edge still reaches into
    // the picture.
    if (p.x < -r || p.y < -r || p.x > style.size + r || p.y > style.size + r) continue;
    draw_icon(view,
              cv::Point(static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))), r,
              icon.kind);
  }
}

}  // namespace

std::vector<MapIcon> scatter_icons(cv::Size size, double per_megapixel, unsigned seed) {
  cv::RNG rng(seed);
  // Rounded to the nearest whole icon: 10 per megapixel on a 1024 x 768 map is 7.86, so 8 icons.
  const auto count = static_cast<int>(std::lround(per_megapixel * size.area() / 1e6));
  std::vector<MapIcon> icons;
  for (int i = 0; i < count; ++i)
    icons.push_back({{rng.uniform(0.0, double(size.width)), rng.uniform(0.0, double(size.height))},
                     rng.uniform(0, kIconKinds)});
  return icons;
}

cv::Mat restyle(const cv::Mat& bgr, const MinimapStyle& style) {
  cv::Mat out = bgr;
  if (style.detail < 1.0) {
    cv::Mat coarse;
    // A detail of 0.25 takes 150 pixels down to 38 and back up, which loses whatever is finer than
    // about four pixels. The lower bound of 1 keeps the small image from being empty.
    const cv::Size small(std::max(1, static_cast<int>(std::lround(bgr.cols * style.detail))),
                         std::max(1, static_cast<int>(std::lround(bgr.rows * style.detail))));
    cv::resize(bgr, coarse, small, 0, 0, cv::INTER_AREA);
    cv::resize(coarse, out, bgr.size(), 0, 0, cv::INTER_CUBIC);
  }
  if (style.smooth_sigma > 0) {
    cv::Mat smoothed;
    // The filter cannot work in place, so it needs its own output. A diameter of -1 makes OpenCV
    // derive the neighbourhood from smooth_sigma.
    cv::bilateralFilter(out, smoothed, -1, 40.0, style.smooth_sigma);
    out = smoothed;
  }
  // Neutral colours skip the trip through HSV, so its rounding cannot alter the picture.
  if (style.hue_deg != 0.0 || style.saturation != 1.0 || style.tone != 1.0)
    out = recolour(out, style);
  return out;
}

const char* kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Black:
      return "black";
    case FrameKind::Covered:
      return "covered";
    case FrameKind::Flat:
      return "flat";
    case FrameKind::Normal:
      break;
  }
  return "normal";
}

cv::Mat render_frame(const cv::Mat& logic_bgr, const TruthFrame& t, const MinimapStyle& style,
                     unsigned seed) {
  if (t.kind == FrameKind::Black) return cv::Mat::zeros(style.size, style.size, CV_8UC3);
  if (t.kind == FrameKind::Covered) return covered_minimap(style);
  MinimapStyle s = style;
  // Changes the local copy only. The frame's scale multiplies the style's: 1.5 map pixels per
  // pixel at scale 1.1 shows 1.65.
  s.map_per_pixel *= t.scale;
  return render_minimap(logic_bgr, t.pos, t.heading, s, seed, t.kind == FrameKind::Flat);
}

// Sets each frame's scale outright, while zoom_in_steps multiplies it, so this has to run first or
// the zoom steps are lost.
void degrade_walk(std::vector<TruthFrame>& frames, double scale_drift, int flat_frames,
                  unsigned seed) {
  cv::RNG rng(seed);
  const double phase = rng.uniform(0.0, 2 * CV_PI);
  const double period = rng.uniform(90.0, 160.0);  // frames per cycle of the zoom
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i].scale = 1.0 + scale_drift * std::sin(phase + 2 * CV_PI * i / period);
  const std::size_t first = frames.size() / 3;
  // With 300 frames and flat_frames = 30, frames 100 to 129 are affected. Black and covered frames
  // in that stretch keep their kind, and a short recording cuts the stretch off at its end.
  for (std::size_t i = first; i < std::min(frames.size(), first + flat_frames); ++i)
    if (frames[i].kind == FrameKind::Normal) frames[i].kind = FrameKind::Flat;
}

void zoom_in_steps(std::vector<TruthFrame>& frames, double factor, unsigned seed) {
  // Written as a negation so that NaN is turned away along with zero and negative factors.
  if (!(factor > 0) || factor == 1.0) return;
  cv::RNG rng(seed ^ 0x200du);
  bool zoomed = false;
  for (std::size_t i = 0; i < frames.size();) {
    // The upper bound is exclusive, so a run lasts 60 to 140 frames. The inner loop is what
    // advances i, and the first run stays unzoomed.
    const std::size_t run = static_cast<std::size_t>(rng.uniform(60, 141));
    for (std::size_t k = 0; k < run && i < frames.size(); ++k, ++i)
      if (zoomed) frames[i].scale *= factor;
    zoomed = !zoomed;
  }
}

void swing_camera(std::vector<TruthFrame>& frames, double deg_per_frame, unsigned seed) {
  if (!(deg_per_frame > 0)) return;
  cv::RNG rng(seed ^ 0x5eed5u);
  double offset = 0.0;
  std::size_t i = 0;
  while (i < frames.size()) {
    const std::size_t still = static_cast<std::size_t>(rng.uniform(20, 61));
    // The offset of earlier swings stays in force while the camera rests; it is never reset, so
    // swings add up.
    for (std::size_t k = 0; k < still && i < frames.size(); ++k) frames[i++].heading += offset;
    const double turn = rng.uniform(45.0, 180.0) * (rng.uniform(0, 2) ? 1.0 : -1.0);
    // Rounding up keeps each step within deg_per_frame while the steps still add up to the whole
    // turn: 100 degrees at 30 per frame becomes 4 steps of 25.
    const int steps = static_cast<int>(std::ceil(std::abs(turn) / deg_per_frame));
    for (int k = 0; k < steps && i < frames.size(); ++k) {
      offset += turn / steps;
      frames[i++].heading += offset;
    }
  }
  // Brings the sums back into -180..180: 270 becomes -90.
  for (TruthFrame& f : frames) f.heading -= 360.0 * std::round(f.heading / 360.0);
}

cv::Mat render_minimap(const cv::Mat& logic_bgr, cv::Point2d centre, double heading_deg,
                       const MinimapStyle& style, unsigned seed, bool flat) {
  const int n = style.size;
  const double h = heading_deg * CV_PI / 180.0;
  const double s = style.map_per_pixel;
  // Minimap point p maps to centre + s R(h) (p - (n/2, n/2)).
  const double a = s * std::cos(h), b = -s * std::sin(h), c = s * std::sin(h), d = s * std::cos(h);
  const double half = n / 2.0;
  // The last column is chosen so that the middle (half, half) maps to centre. At heading 90 and s
  // = 1, the point 10 pixels above the middle reads the map 10 pixels to the right of centre.
  cv::Mat M = (cv::Mat_<double>(2, 3) << a, b, centre.x - (a * half + b * half), c, d,
               centre.y - (c * half + d * half));
  cv::Mat view;
  // M already leads from minimap to map; without WARP_INVERSE_MAP OpenCV would invert it first.
  // Places beyond the map's edge come out black.
  cv::warpAffine(logic_bgr, view, M, cv::Size(n, n), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));

  // Blurring comes before the markers are drawn, so they stay distinct even over flat ground.
  if (flat) cv::GaussianBlur(view, view, cv::Size(), n / 4.0);
  view = restyle(view, style);
  draw_icons(view, style, centre, heading_deg);
  // Softens map and markers together, but precedes the noise, whose grain would otherwise be
  // smoothed away.
  if (style.blur_sigma > 0) cv::GaussianBlur(view, view, cv::Size(), style.blur_sigma);

  // Noise goes below zero, so the sum is made in signed 16 bits; converting back clamps it, and
  // 250 + 10 ends at 255 instead of wrapping.
  cv::Mat noise(view.size(), CV_16SC3);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0, style.noise_sigma);
  cv::Mat noisy;
  view.convertTo(noisy, CV_16SC3);
  noisy += noise;
  noisy.convertTo(view, CV_8UC3);

  // Round frame, dark corners, and the player arrow in the middle.
  cv::Mat out(n, n, CV_8UC3, cv::Scalar(28, 30, 34));
  cv::Mat disc = cv::Mat::zeros(n, n, CV_8U);
  cv::circle(disc, cv::Point(n / 2, n / 2), n / 2 - 2, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
  // The mask copies every pixel where it is not zero, so the disc's edge is hard; the ring drawn
  // next at the same radius covers it.
  view.copyTo(out, disc);
  cv::circle(out, cv::Point(n / 2, n / 2), n / 2 - 2, cv::Scalar(170, 190, 200), 2, cv::LINE_AA);
  const int r = std::max(4, n / 20);
  // The arrow needs no turning, because the map has been turned to put the heading at the top. For
  // n = 150, r is 7 and the corners are (75, 68), (71, 79) and (79, 79).
  std::vector<cv::Point> arrow = {{n / 2, n / 2 - r},
                                  {n / 2 - r * 2 / 3, n / 2 + r * 2 / 3},
                                  {n / 2 + r * 2 / 3, n / 2 + r * 2 / 3}};
  cv::fillConvexPoly(out, arrow, cv::Scalar(40, 40, 230), cv::LINE_AA);
  if (style.panel_share > 0) {
    // The cap at 1 keeps the rectangle inside the picture. A share of 0.3 of 150 pixels covers
    // columns 105 to 149, over the frame and anything else already drawn there.
    const int w = static_cast<int>(std::lround(n * std::min(1.0, style.panel_share)));
    out(cv::Rect(n - w, 0, w, n)).setTo(cv::Scalar(96, 92, 88));
  }
  if (style.jpeg_quality_max > 0) {
    // A minimum left at 0 becomes 1, and one above the maximum becomes the maximum. The draw below
    // adds 1 because its upper bound is exclusive.
    const int lo = std::clamp(style.jpeg_quality_min, 1, style.jpeg_quality_max);
    out = jpeg_round_trip(out, rng.uniform(lo, style.jpeg_quality_max + 1));
  }
  return out;
}

cv::Mat covered_minimap(const MinimapStyle& style) {
  return cv::Mat(style.size, style.size, CV_8UC3, cv::Scalar(96, 92, 88));
}

std::vector<TruthFrame> walk(const cv::Mat& region_mask, int frames, double step, double margin,
                             bool turning, unsigned seed) {
  cv::RNG rng(seed);
  const double W = region_mask.cols, H = region_mask.rows;
  auto inside = [&](cv::Point2d p) {
    // This test must come first: the points sampled below lie half a margin away, so it keeps them
    // within the mask.
    if (p.x < margin || p.y < margin || p.x >= W - margin || p.y >= H - margin) return false;
    // The whole neighbourhood the minimap shows should be map, not border.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = static_cast<int>(p.x + dx * margin * 0.5);
        const int y = static_cast<int>(p.y + dy * margin * 0.5);
        if (region_mask.at<std::uint8_t>(y, x) == 0) return false;
      }
    return true;
  };
  // A map smaller than the minimap's view (or a large --scale) has no place
  // to start: say so instead of searching forever.
  const auto no_room = std::invalid_argument(
      "the map has no place for a walk that keeps " + std::to_string(static_cast<int>(margin)) +
      " map pixels of map around the player (a larger map or a smaller scale is needed)");
  if (W - 2 * margin < 1 || H - 2 * margin < 1) throw no_room;
  cv::Point2d pos;
  int starts = 0;
  do {
    // The size check cannot tell whether the mask leaves room, so the random search for a start is
    // bounded too.
    if (++starts > 100000) throw no_room;
    pos = {rng.uniform(margin, W - margin), rng.uniform(margin, H - margin)};
  } while (!inside(pos));
  double dir = rng.uniform(0.0, 2 * CV_PI);
  std::vector<TruthFrame> out;
  out.reserve(frames);
  for (int i = 0; i < frames; ++i) {
    // Map y grows downwards, so the angle clockwise from up is atan2(dx, -dy): dir = 0, to the
    // right, gives 90, and a quarter turn more, downwards, gives 180.
    const double heading =
        turning ? std::atan2(std::cos(dir), -std::sin(dir)) * 180.0 / CV_PI : 0.0;
    out.push_back({pos, heading, FrameKind::Normal});
    // Turn gently, and turn away from edges.
    dir += rng.gaussian(0.06);
    cv::Point2d next = pos + step * cv::Point2d(std::cos(dir), std::sin(dir));
    // Steps of 0.35 radians, about 20 degrees, go round more than three times in 64 tries, each
    // round at slightly different angles.
    for (int tries = 0; tries < 64 && !inside(next); ++tries) {
      dir += 0.35;
      next = pos + step * cv::Point2d(std::cos(dir), std::sin(dir));
    }
    // When no direction is free the player stands still for this frame, so positions can repeat
    // but never leave the allowed area.
    if (inside(next)) pos = next;
  }
  return out;
}

}  // namespace mmt::sample
