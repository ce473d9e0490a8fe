/*
 * Makes the map pictures used as sample data and writes them to disk. A logic map comes from the
 * bundled picture or from seeded random terrain, and either way with_border gives it an irregular
 * transparent edge. make_display_map derives a recoloured picture with grid lines from it at the
 * same size, so the pair shares coordinates. The write functions save such pairs, for one map or
 * for an overworld and a smaller underground, with fixed seeds so that repeated runs draw the same
 * maps. They throw when a picture cannot be read or written.
 */
#include "sample/sample_maps.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mmt::sample {
namespace fs = std::filesystem;

fs::path bundled_map_path() { return fs::path(MMT_SOURCE_DIR) / "data" / "world-map-rgba.png"; }

namespace {

// An uneven border band and one notch, both transparent, so the region mask
// is neither full nor a plain rectangle.
cv::Mat with_border(const cv::Mat& big) {
  const cv::Size size = big.size();
  cv::Mat alpha(size, CV_8U, cv::Scalar(0));
  const int band = std::max(8, size.width / 40);
  std::vector<cv::Point> outline;
  const int steps = 64;
  for (int i = 0; i < steps; ++i) {
    double t = 2 * CV_PI * i / steps;
    // Five waves run round the outline, moving the inset between one and two bands: a width of
    // 3072 gives a band of 76 and insets from 76 to 152.
    double wobble = 0.5 + 0.5 * std::sin(5 * t);
    int b = band + static_cast<int>(band * wobble);
    double cx = size.width / 2.0, cy = size.height / 2.0;
    double ex = cx - b, ey = cy - b;
    // Points on a rounded rectangle.
    double c = std::cos(t), s = std::sin(t);
    // The small exponent pushes points towards the corners: at 45 degrees the factor is about
    // 0.93, where an ellipse has 0.71. pow needs the absolute value, as a negative base would give
    // NaN, and copysign restores the side.
    double px = cx + ex * std::copysign(std::pow(std::fabs(c), 0.2), c);
    double py = cy + ey * std::copysign(std::pow(std::fabs(s), 0.2), s);
    outline.emplace_back(static_cast<int>(px), static_cast<int>(py));
  }
  cv::fillPoly(alpha, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar(255), cv::LINE_AA);
  // Cut after the fill, so the notch removes the top right corner whatever the outline did there.
  cv::rectangle(alpha, cv::Rect(size.width * 3 / 4, 0, size.width / 4, size.height / 6),
                cv::Scalar(0), cv::FILLED);
  std::vector<cv::Mat> ch;
  cv::split(big, ch);
  cv::Mat a;
  // The minimum keeps transparency the source already had. Channel 3 must exist, so callers pass
  // four-channel pictures.
  cv::min(ch[3], alpha, a);
  ch[3] = a;
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

// Smooth noise in [0, 1]: octaves of random grids scaled up bicubically.
cv::Mat smooth_noise(cv::Size size, cv::RNG& rng, int coarsest_cells, int octaves) {
  cv::Mat sum(size, CV_32F, cv::Scalar(0));
  double amplitude = 1.0, total = 0.0;
  // Each octave doubles the cells and halves the weight: 6 cells over 5 octaves use grids 6, 12,
  // 24, 48 and 96 wide, with weights summing to 1.9375.
  for (int o = 0, cells = coarsest_cells; o < octaves; ++o, cells *= 2, amplitude *= 0.5) {
    // The row count follows the picture's proportions to keep cells roughly square, with at least
    // two rows to blend between.
    cv::Mat grid(std::max(2, cells * size.height / size.width), cells, CV_32F);
    rng.fill(grid, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat up;
    cv::resize(grid, up, size, 0, 0, cv::INTER_CUBIC);
    sum += amplitude * up;
    total += amplitude;
  }
  sum /= total;
  // Bicubic scaling can overshoot and averaging narrows the spread, so the result is stretched to
  // fill 0..1. Fixed thresholds on it, such as the water level, depend on that.
  cv::normalize(sum, sum, 0.0, 1.0, cv::NORM_MINMAX);
  return sum;
}

// A winding road from one edge of the map to another.
void draw_road(cv::Mat& img, cv::RNG& rng, int width) {
  const double W = img.cols, H = img.rows;
  cv::Point2d p(rng.uniform(0.0, W), 0), goal(rng.uniform(0.0, W), H);
  // The draw is 0 or 1, so about half the roads run top to bottom and the others left to right.
  if (rng.uniform(0, 2)) p = {0, rng.uniform(0.0, H)}, goal = {W, rng.uniform(0.0, H)};
  std::vector<cv::Point> pts;
  double dir = std::atan2(goal.y - p.y, goal.x - p.x);
  // The road may run 50 pixels past an edge so that its end is not visible, and the point limit
  // stops one that keeps circling.
  for (int i = 0; i < 4000 && p.x >= -50 && p.y >= -50 && p.x <= W + 50 && p.y <= H + 50; ++i) {
    pts.emplace_back(cv::Point(static_cast<int>(p.x), static_cast<int>(p.y)));
    const double want = std::atan2(goal.y - p.y, goal.x - p.x);
    // The sine steers the short way round where angles wrap: want 3.1 and dir -3.1 differ by 6.2,
    // whose sine is about -0.08, a slight turn rather than a full one.
    dir += 0.08 * std::sin(want - dir) + rng.gaussian(0.05);
    p += 12.0 * cv::Point2d(std::cos(dir), std::sin(dir));
  }
  cv::polylines(img, pts, false, cv::Scalar(96, 140, 168), width, cv::LINE_AA);
}

// One tree sprite: a shadow and a round crown, the same everywhere.
void stamp_tree(cv::Mat& img, cv::Point c, int r) {
  // Painted from back to front: the shadow to the lower right, then the crown over it, then a
  // highlight to the upper left.
  cv::circle(img, c + cv::Point(r / 2, r / 2), r, cv::Scalar(30, 60, 38), cv::FILLED, cv::LINE_AA);
  cv::circle(img, c, r, cv::Scalar(44, 110, 52), cv::FILLED, cv::LINE_AA);
  cv::circle(img, c - cv::Point(r / 3, r / 3), r / 2, cv::Scalar(70, 150, 80), cv::FILLED,
             cv::LINE_AA);
}

// One house: a roof with a ridge, in one of a few colours.
void stamp_house(cv::Mat& img, cv::Point c, int s, double angle, int colour) {
  static const cv::Scalar roofs[] = {{60, 70, 150}, {90, 90, 96}, {50, 90, 120}};
  const cv::RotatedRect box(c, cv::Size2f(s * 1.6f, static_cast<float>(s)),
                            static_cast<float>(angle));
  cv::Point2f v[4];
  box.points(v);
  std::vector<cv::Point> poly(v, v + 4);
  cv::fillConvexPoly(img, poly, roofs[colour % 3], cv::LINE_AA);
  // Joins the midpoints of the two short sides, so the ridge runs along the longer 1.6 s axis.
  cv::line(img, (v[0] + v[1]) * 0.5, (v[2] + v[3]) * 0.5, cv::Scalar(30, 30, 40), 1, cv::LINE_AA);
}

}  // namespace

cv::Mat make_logic_map(const cv::Mat& rgba_source, cv::Size size) {
  cv::Mat src = rgba_source;
  // with_border needs an alpha channel, and the conversion adds an opaque one. The changed type
  // makes OpenCV allocate a new matrix, so the caller's picture is untouched.
  if (src.channels() == 3) cv::cvtColor(src, src, cv::COLOR_BGR2BGRA);
  cv::Mat big;
  cv::resize(src, big, size, 0, 0, cv::INTER_CUBIC);
  return with_border(big);
}

cv::Mat make_terrain_map(cv::Size size, unsigned seed) {
  cv::RNG rng(seed);
  const double unit = std::max(size.width, size.height) / 3072.0;  // sizes scale with the map
  // Height shades the grass softly (light from the upper left); low ground is water.
  const cv::Mat height = smooth_noise(size, rng, 6, 5);
  cv::Mat gx, gy;
  // On a map half as large the same hills are twice as steep per pixel; unit halves as well, so
  // the shading keeps its strength.
  cv::Sobel(height, gx, CV_32F, 1, 0, 3, 40.0 * unit);
  cv::Sobel(height, gy, CV_32F, 0, 1, 3, 40.0 * unit);
  const cv::Mat tint = smooth_noise(size, rng, 12, 3);
  cv::Mat img(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    const float* h = height.ptr<float>(y);
    const float* dx = gx.ptr<float>(y);
    const float* dy = gy.ptr<float>(y);
    const float* t = tint.ptr<float>(y);
    auto* out = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < size.width; ++x) {
      const double shade = std::clamp(1.0 - 0.6 * (dx[x] + dy[x]), 0.75, 1.2);
      // Water skips the hill shading. Its blue runs from 170 to just under 174, so the cast cannot
      // overflow.
      if (h[x] < 0.2) {
        out[x] = cv::Vec3b(static_cast<uchar>(170 + 20 * h[x]), 130, 70);
        continue;
      }
      const double g = (120 + 30 * t[x]) * shade, r = (70 + 40 * t[x]) * shade;
      out[x] = cv::Vec3b(cv::saturate_cast<uchar>(50 * shade), cv::saturate_cast<uchar>(g),
                         cv::saturate_cast<uchar>(r));
    }
  }
  // Roads, trees and houses are painted in that order, later ones covering earlier ones. They draw
  // from one generator, so adding or moving a draw changes everything after it for the same seed.
  for (int i = 0; i < 5; ++i) draw_road(img, rng, std::max(3, static_cast<int>(7 * unit)));
  const int tree_r = std::max(3, static_cast<int>(6 * unit));
  for (int forest = 0; forest < 40; ++forest) {
    const cv::Point2d c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const double spread = rng.uniform(40.0, 160.0) * unit;
    for (int k = 0; k < 250; ++k) {
      const cv::Point p(static_cast<int>(c.x + rng.gaussian(spread)),
                        static_cast<int>(c.y + rng.gaussian(spread)));
      // Gaussian offsets can leave the map, so the bounds test must precede the height lookup.
      // Trees whose centre falls on water are dropped.
      if (p.inside(cv::Rect(0, 0, size.width, size.height)) && height.at<float>(p) >= 0.2)
        stamp_tree(img, p, tree_r);
    }
  }
  const int house = std::max(6, static_cast<int>(12 * unit));
  for (int village = 0; village < 14; ++village) {
    const cv::Point2d c(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const double angle = rng.uniform(0.0, 90.0);
    for (int k = 0; k < 24; ++k) {
      const cv::Point p(static_cast<int>(c.x + rng.gaussian(50.0 * unit)),
                        static_cast<int>(c.y + rng.gaussian(50.0 * unit)));
      // Houses in a village stay within 5 degrees of its common angle, and k cycles the three roof
      // colours. No height is read here, and OpenCV clips houses that cross the map's edge.
      stamp_house(img, p, house, angle + rng.uniform(-5.0, 5.0), k);
    }
  }
  cv::Mat bgra;
  cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA);
  return with_border(bgra);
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
      // OpenCV stores 8-bit hue as half degrees, 0 to 179, so 25 is a turn of 50 degrees and 170
      // wraps to 15.
      p[c][0] = static_cast<uchar>((p[c][0] + 25) % 180);
      // Brightness is reduced to eight levels, each at the middle of its band: 100 falls in
      // 96..127 and becomes 112.
      p[c][2] = static_cast<uchar>((p[c][2] / 32) * 32 + 16);
    }
  }
  cv::Mat out;
  cv::cvtColor(hsv, out, cv::COLOR_HSV2BGR);
  // About 32 cells across, such as 96 pixels at width 3072, but never finer than 32 pixels. The
  // lines come after the recolouring, so they keep their exact grey.
  const int step = std::max(32, out.cols / 32);
  for (int x = 0; x < out.cols; x += step)
    cv::line(out, {x, 0}, {x, out.rows - 1}, cv::Scalar(60, 60, 60), 1);
  for (int y = 0; y < out.rows; y += step)
    cv::line(out, {0, y}, {out.cols - 1, y}, cv::Scalar(60, 60, 60), 1);
  return out;
}

void write_sample_maps(const fs::path& dir, cv::Size size, SampleMap kind) {
  cv::Mat logic;
  if (kind == SampleMap::Terrain) {
    logic = make_terrain_map(size, 1);
  } else {
    // IMREAD_UNCHANGED keeps the alpha channel. imread reports failure through an empty matrix,
    // hence the test that follows.
    cv::Mat src = cv::imread(bundled_map_path().string(), cv::IMREAD_UNCHANGED);
    if (src.empty()) throw std::runtime_error("cannot read " + bundled_map_path().string());
    logic = make_logic_map(src, size);
  }
  fs::create_directories(dir);
  cv::Mat display = make_display_map(logic);
  // If the second write fails, logic.png is left behind without its partner.
  if (!cv::imwrite((dir / "logic.png").string(), logic) ||
      !cv::imwrite((dir / "display.png").string(), display))
    throw std::runtime_error("cannot write sample maps into " + dir.string());
}

cv::Mat make_underground_map(const cv::Mat& overworld_bgra, cv::Size size, int shared,
                             unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat bgr;
  cv::cvtColor(overworld_bgra, bgr, cv::COLOR_BGRA2BGR);
  cv::Mat mirrored;
  cv::flip(bgr, mirrored, 1);
  cv::Mat base;
  cv::resize(mirrored, base, size, 0, 0, cv::INTER_AREA);
  // Darker and bluer, as caves are drawn.
  base.convertTo(base, -1, 0.7, 10.0);
  std::vector<cv::Mat> ch;
  cv::split(base, ch);
  // Channel 0 is blue. A grey of 200 was first darkened to 150, and blue now rises to 180.
  ch[0] += cv::Scalar(30);
  cv::merge(ch, base);
  // Patches of the overworld's ground, unmirrored, pasted away from where
  // they lie above.
  const cv::Mat alpha = [&] {
    std::vector<cv::Mat> c;
    cv::split(overworld_bgra, c);
    return c[3];
  }();
  const int side = std::max(64, std::min(size.width, size.height) / 8);
  // The limit on tries ends the loop when the overworld has little solid ground, so fewer than
  // shared patches may be placed, without an error.
  for (int placed = 0, tries = 0; placed < shared && tries < 1000; ++tries) {
    const cv::Rect from(rng.uniform(0, bgr.cols - side), rng.uniform(0, bgr.rows - side), side,
                        side);
    // A single pixel with alpha 16 or less rejects the whole square, which keeps border and notch
    // out of the patches.
    if (cv::countNonZero(alpha(from) > 16) < side * side) continue;  // map ground only
    // Leaves at least one patch side between the patch and each edge, which needs a map more than
    // three sides long both ways.
    const cv::Rect to(rng.uniform(side, size.width - 2 * side),
                      rng.uniform(side, size.height - 2 * side), side, side);
    // Pasted after the darkening, so patches keep the overworld's colours and scale. Later patches
    // may overlap earlier ones.
    bgr(from).copyTo(base(to));
    ++placed;
  }
  cv::Mat bgra;
  // Alpha starts again as opaque, so the mirrored overworld's border shape is not inherited and
  // with_border cuts a new one.
  cv::cvtColor(base, bgra, cv::COLOR_BGR2BGRA);
  return with_border(bgra);
}

void write_layered_sample_maps(const fs::path& dir, cv::Size size, SampleMap kind) {
  // An overworld 4096 wide gets an underground 3072 wide, so the two layers differ in size.
  const cv::Size below(size.width * 3 / 4, size.height * 3 / 4);
  cv::Mat overworld, underground;
  if (kind == SampleMap::Terrain) {
    overworld = make_terrain_map(size, 1);
    underground = make_terrain_map(below, 2);
  } else {
    cv::Mat src = cv::imread(bundled_map_path().string(), cv::IMREAD_UNCHANGED);
    if (src.empty()) throw std::runtime_error("cannot read " + bundled_map_path().string());
    overworld = make_logic_map(src, size);
    underground = make_underground_map(overworld, below, 8, 11);
  }
  // Each layer gets a subdirectory named by its id. The pairs copy matrix headers, not pixels.
  for (const auto& [id, logic] :
       {std::pair{"overworld", overworld}, {"underground", underground}}) {
    fs::create_directories(dir / id);
    if (!cv::imwrite((dir / id / "logic.png").string(), logic) ||
        !cv::imwrite((dir / id / "display.png").string(), make_display_map(logic)))
      throw std::runtime_error("cannot write sample maps into " + (dir / id).string());
  }
}

}  // namespace mmt::sample
