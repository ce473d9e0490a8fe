#include "core/tracking/minimap_finder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/map/map_mask.h"
#include "core/numeric.h"
#include "core/tracking/descriptor_search.h"
#include "core/tracking/fix_confidence.h"
#include "core/tracking/forest_cache.h"
#include "core/tracking/minimap_prep.h"
#include "core/tracking/pose.h"
#include "core/tracking/tracking_options.h"

namespace mmt {
namespace {

// A screenshot is searched at most this wide or high: most minimaps keep
// plenty of features at half the size of a 2560 x 1440 screen.
constexpr int kMaxEdge = 1280;
// A screen where that finds nothing is searched once more at up to this
// size: a small minimap on a large screen keeps few features at half size.
// Both looks stay within 2 s on one core for a 2560 x 1440 screen.
constexpr int kSecondLookMaxEdge = 1700;
// A busy screen's own features must not crowd the minimap's out.
constexpr int kMaxFeatures = 30000;
constexpr double kRatio = 0.8;
constexpr int kMinInliers = 12;
// A pose this many matches agree on is looked at again (guided_pose); chance
// agreement among a busy screen's matches reaches about four.
constexpr int kMinSeedInliers = 6;
// Consensuses tried in turn, each among the matches the ones before left.
constexpr int kPoseRounds = 3;
constexpr double kRansacMapPx = 8.0;
// Agreement of the screen and the map seen through the pose: normalised
// correlation of their gradient images over windows of this side.
constexpr int kAgreeWindow = 5;
constexpr double kAgreeMin = 0.35;
constexpr int kMinSide = 32;  // screenshot pixels, as the picker's smallest region
// Flat ground: a local variance of the grey under this (capture noise of a
// few levels); of one brightness: local means this close.
constexpr double kFlatVar = 36.0;
constexpr double kFlatGrey = 10.0;
// A rectangle is square within this many pixels, and a straight side stands
// on one of its ends when it lies this close.
constexpr int kSquareSlack = 6;

struct Pose {
  cv::Mat M;  // 2 x 3, reduced-screenshot pixels to local map pixels
  int map = 0;
  std::vector<cv::Point2f> screen;  // the inliers, reduced-screenshot pixels
  int matches = 0;
};

// The KD-forest's splits and RANSAC's samples draw from the thread's random
// state: seeded for each (and restored after), one screenshot gives one
// answer whatever ran on the thread before.
class SeededRandom {
 public:
  SeededRandom() : before_(cv::theRNG()) { cv::theRNG() = cv::RNG(1); }
  ~SeededRandom() { cv::theRNG() = before_; }
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;

 private:
  cv::RNG before_;
};

// The screenshot in grey, at most max_edge a side, with the maps' contrast
// equalisation; `f` is set to reduced pixels per screenshot pixel.
cv::Mat reduced_grey(const cv::Mat& bgr, const MapPair& map, int max_edge, double& f) {
  cv::Mat grey;
  if (bgr.channels() == 1) {
    grey = bgr;
  } else {
    cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  }
  const cv::Mat reduced = _downscale_gray_max_edge(grey, max_edge);
  f = double(reduced.cols) / grey.cols;
  cv::Mat out;
  map.clahe->apply(reduced, out);
  return out;
}

// The similarity most of these matches agree on (map pixels in the atlas),
// with the screen points that agree.
struct Consensus {
  cv::Mat M;
  std::vector<cv::Point2f> screen;
  std::vector<int> agreeing;  // indices into the matches
  double mean_x = 0;          // the agreeing anchors' mean x in the atlas
  int matches = 0;
};

Consensus consensus_of(const std::vector<cv::KeyPoint>& kp,
                       const std::vector<std::pair<int, int>>& good, const AnchorSet& anchors) {
  Consensus c;
  c.matches = static_cast<int>(good.size());
  std::vector<cv::Point2f> src, dst;
  for (const auto& [q, n] : good) {
    src.push_back(kp[q].pt);
    dst.push_back(anchors.kp_big[n].pt);
  }
  if (src.size() < 3) return c;
  std::vector<uchar> inlier;
  {
    const SeededRandom seeded;
    c.M = cv::estimateAffinePartial2D(src, dst, inlier, cv::RANSAC, kRansacMapPx, 20000, 0.999, 10);
  }
  if (c.M.empty()) return c;
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (!inlier[i]) continue;
    c.screen.push_back(src[i]);
    c.agreeing.push_back(static_cast<int>(i));
    c.mean_x += dst[i].x;
  }
  if (!c.screen.empty()) c.mean_x /= double(c.screen.size());
  return c;
}

// The pose a consensus gives: at least kMinInliers agreeing, at a plausible
// scale, on one map.
std::optional<Pose> pose_from(Consensus c, double f, const MapSet& maps, const TrackingOptions& o) {
  if (c.M.empty() || static_cast<int>(c.screen.size()) < kMinInliers) return std::nullopt;
  Pose p;
  p.matches = c.matches;
  p.map = maps.atlas.map_at(c.mean_x);
  c.M.at<double>(0, 2) -= maps.atlas.spans[p.map].x_offset;
  p.M = c.M;
  p.screen = std::move(c.screen);
  // The minimap's plausible scales, in map pixels per captured pixel.
  const double scale = std::hypot(p.M.at<double>(0, 0), p.M.at<double>(1, 0)) * f;
  if (scale < o.pose.min_scale || scale > o.pose.max_scale) return std::nullopt;
  return p;
}

// The pose most of these matches agree on, when there are enough of them.
std::optional<Pose> pose_of(const std::vector<cv::KeyPoint>& kp,
                            const std::vector<std::pair<int, int>>& good, const AnchorSet& anchors,
                            double f, const MapSet& maps, const TrackingOptions& o) {
  if (static_cast<int>(good.size()) < kMinInliers) return std::nullopt;
  return pose_from(consensus_of(kp, good, anchors), f, maps, o);
}

// A KD-forest over some of the anchors, its random splits seeded (see
// SeededRandom).
AnchorKdForest finder_forest(const cv::Mat& des) {
  const SeededRandom seeded;
  return AnchorKdForest(des, 4);
}

// The tracker's own forest over every anchor, read from its file beside the
// anchor cache when it is there (else built, and kept there for the
// tracker); once per find, when first needed.
class WholeMapForest {
 public:
  explicit WholeMapForest(const AnchorAtlas& atlas) : atlas_(atlas) {}
  const AnchorKdForest& get() {
    if (!forest_)
      forest_ =
          cached_kd_forest(atlas_.anchors.des_big, kFullMapForestTrees, atlas_.forest_cache).forest;
    return *forest_;
  }

 private:
  const AnchorAtlas& atlas_;
  std::unique_ptr<AnchorKdForest> forest_;
};

// Ratio-tested matches of `des` among the anchors at `rows` (all when
// empty), as (query, anchor index) pairs; `levels`: the anchors hold the map
// at several levels of detail.
std::vector<std::pair<int, int>> matches_among(const cv::Mat& des, const AnchorAtlas& atlas,
                                               WholeMapForest& whole, const std::vector<int>& rows,
                                               bool levels) {
  const AnchorSet& anchors = atlas.anchors;
  if (rows.empty()) {
    const AnchorKdForest& index = whole.get();
    return ratio_test_matches(
        levels ? nearest_at_two_places(index.k_nearest(des, 3, 32), anchors.kp_big)
               : index.two_nearest(des, 32),
        kRatio);
  }
  auto good = ratio_test_matches(finder_forest(rows_at(anchors.des_big, rows)).two_nearest(des, 32),
                                 kRatio);
  for (auto& [q, n] : good) n = rows[n];
  return good;
}

// A second look for a minimap whose matches the ratio test mostly refused
// (a small one among a busy screen's features: its anchors have look-alikes
// elsewhere on the map). A pose that more of them agree on than chance
// gives, yet fewer than kMinInliers, says where each screen feature around
// them lies on the map; a feature one of whose nearest anchors lies there is
// matched to it, and the pose is fitted again from those matches by the
// same rules. A chance pose predicts places where hardly any feature finds
// one of its anchors.
std::optional<Pose> guided_pose(const std::vector<cv::KeyPoint>& kp, const cv::Mat& des,
                                cv::Size screen, const Consensus& seed, const AnchorKdForest& index,
                                const AnchorSet& anchors, double f, const MapSet& maps,
                                const TrackingOptions& o) {
  if (seed.M.empty() || static_cast<int>(seed.screen.size()) < kMinSeedInliers) return std::nullopt;
  const cv::Rect hull = cv::boundingRect(seed.screen);
  // Agreement spread over a third of the screen or more is no minimap's.
  if (3 * std::max(hull.width, hull.height) > std::max(screen.width, screen.height))
    return std::nullopt;
  const int grow = std::max({hull.width, hull.height, kMinSide});
  const cv::Rect around(hull.x - grow, hull.y - grow, hull.width + 2 * grow,
                        hull.height + 2 * grow);
  std::vector<int> near;
  for (int q = 0; q < static_cast<int>(kp.size()); ++q)
    if (around.contains(cv::Point(kp[q].pt))) near.push_back(q);
  if (static_cast<int>(near.size()) < kMinInliers) return std::nullopt;
  const auto lists = index.k_nearest(rows_at(des, near), kMaxNearest, 64);
  const cv::Matx23d M(seed.M);
  std::vector<std::pair<int, int>> guided;
  for (std::size_t i = 0; i < near.size(); ++i) {
    const cv::Point2f s = kp[static_cast<std::size_t>(near[i])].pt;
    const cv::Point2f at(float(M(0, 0) * s.x + M(0, 1) * s.y + M(0, 2)),
                         float(M(1, 0) * s.x + M(1, 1) * s.y + M(1, 2)));
    for (const Neighbour& n : lists[i]) {
      if (n.index < 0) continue;
      if (cv::norm(anchors.kp_big[static_cast<std::size_t>(n.index)].pt - at) <= kRansacMapPx) {
        guided.emplace_back(near[i], n.index);
        break;
      }
    }
  }
  return pose_of(kp, guided, anchors, f, maps, o);
}

// The first pose the screen's features show the minimap through (`shown`),
// likeliest first: the similarity most ratio-tested matches agree on, on one
// map; when the screen does not show the map through it (a busy screen's
// look-alikes agreeing across it), the one most of the other matches agree
// on, up to kPoseRounds. `f`: reduced-screenshot pixels per screenshot
// pixel. The map as it is is searched first, as without levels of detail;
// its coarser levels only when it finds nothing (a minimap drawn with less
// detail than the map).
std::optional<Pose> first_shown_pose(const cv::Mat& grey, double f, const MapSet& maps,
                                     const TrackingOptions& o, WholeMapForest& whole,
                                     const std::function<bool(const Pose&)>& shown) {
  std::vector<cv::KeyPoint> kp;
  cv::Mat des;
  cv::SIFT::create(kMaxFeatures)->detectAndCompute(grey, cv::noArray(), kp, des);
  if (des.rows < kMinInliers) return std::nullopt;
  const AnchorAtlas& atlas = maps.atlas;
  const AnchorSet& anchors = atlas.anchors;
  std::vector<int> as_it_is;
  for (int i = 0; i < static_cast<int>(anchors.kp_big.size()); ++i)
    if (anchors.kp_big[i].class_id <= 0) as_it_is.push_back(i);
  if (as_it_is.size() != anchors.kp_big.size()) {
    for (const bool levels : {false, true}) {
      const auto good =
          matches_among(des, atlas, whole, levels ? std::vector<int>{} : as_it_is, levels);
      if (auto p = pose_of(kp, good, anchors, f, maps, o)) return shown(*p) ? p : std::nullopt;
    }
    return std::nullopt;
  }
  auto good = matches_among(des, atlas, whole, {}, false);
  for (int round = 0; round < kPoseRounds && static_cast<int>(good.size()) >= kMinSeedInliers;
       ++round) {
    const Consensus c = consensus_of(kp, good, anchors);
    if (static_cast<int>(c.screen.size()) < kMinSeedInliers) break;
    auto p = static_cast<int>(c.screen.size()) >= kMinInliers
                 ? pose_from(c, f, maps, o)
                 : guided_pose(kp, des, grey.size(), c, whole.get(), anchors, f, maps, o);
    if (p && shown(*p)) return p;
    // The next round among the matches this consensus left.
    std::vector<bool> taken(good.size(), false);
    for (const int i : c.agreeing) taken[static_cast<std::size_t>(i)] = true;
    std::vector<std::pair<int, int>> rest;
    for (std::size_t i = 0; i < good.size(); ++i)
      if (!taken[i]) rest.push_back(good[i]);
    good = std::move(rest);
  }
  return std::nullopt;
}

// Local normalised correlation of two 8-bit images of one size.
cv::Mat local_correlation(const cv::Mat& a8, const cv::Mat& b8) {
  cv::Mat a, b;
  a8.convertTo(a, CV_32F);
  b8.convertTo(b, CV_32F);
  const cv::Size w(kAgreeWindow, kAgreeWindow);
  cv::Mat ma, mb, mab, maa, mbb;
  cv::boxFilter(a, ma, CV_32F, w);
  cv::boxFilter(b, mb, CV_32F, w);
  cv::boxFilter(a.mul(b), mab, CV_32F, w);
  cv::boxFilter(a.mul(a), maa, CV_32F, w);
  cv::boxFilter(b.mul(b), mbb, CV_32F, w);
  const cv::Mat cov = mab - ma.mul(mb);
  cv::Mat var = (maa - ma.mul(ma)).mul(mbb - mb.mul(mb));
  cv::Mat sd;
  cv::sqrt(cv::max(var, 0.0), sd);
  return cov / (sd + 25.0);  // flat windows (no gradients) never agree
}

// Flat ground agrees where both pictures are flat and of one brightness:
// gradients there agree with nothing, yet a minimap over plain ground still
// shows the map. The brightness is compared after the median difference of
// the screen's grey and the map's where the gradients agree (`textured`),
// for a minimap drawn lighter or darker than the map; with too little of
// that to go by, nothing agrees.
cv::Mat flat_agreement(const cv::Mat& screen8, const cv::Mat& seen8, const cv::Mat& textured) {
  cv::Mat a, b;
  screen8.convertTo(a, CV_32F);
  seen8.convertTo(b, CV_32F);
  const cv::Size w(kAgreeWindow, kAgreeWindow);
  cv::Mat ma, mb, maa, mbb;
  cv::boxFilter(a, ma, CV_32F, w);
  cv::boxFilter(b, mb, CV_32F, w);
  cv::boxFilter(a.mul(a), maa, CV_32F, w);
  cv::boxFilter(b.mul(b), mbb, CV_32F, w);
  const cv::Mat va = maa - ma.mul(ma), vb = mbb - mb.mul(mb), diff = ma - mb;
  std::vector<float> diffs;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x)
      if (textured.at<std::uint8_t>(y, x)) diffs.push_back(diff.at<float>(y, x));
  if (diffs.size() < 50) return cv::Mat::zeros(a.size(), CV_8U);
  std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
  const float offset = diffs[diffs.size() / 2];
  return (va < kFlatVar) & (vb < kFlatVar) & (cv::abs(diff - offset) < kFlatGrey);
}

// The map's gradient image as the screen would show it through M (window
// pixels to map pixels).
cv::Mat seen_through(const cv::Mat& map_tpl, const cv::Mat& M, cv::Size size) {
  cv::Mat seen;
  cv::warpAffine(map_tpl, seen, M, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  return seen;
}

// Where a profile of agreement across the minimap falls below half its
// level inside, going out from `from` in steps of `step`: the first of
// `run` outside positions in a row, or of those before the profile's end;
// -1 when the profile stays above it to its end. The frame a game draws a
// few pixels outside its minimap agrees with the map by chance along its
// line, about as wide as the correlation window, and looks like a thin ring
// of the minimap itself past a gap: when the outermost stretch of agreement
// is no longer than `stretch` and lies past a gap, `within` is where the
// edge is without it (else the same as `outer`).
struct Edge {
  int outer = -1, within = -1;
};
Edge edge_of(const std::vector<double>& profile, int from, int step, double level, int run,
             int stretch) {
  int below = 0, first = -1;
  int above = 0, gap_before = -1;            // the stretch going on, and the gap before it
  int last_above = 0, last_gap_before = -1;  // the stretch before the current gap
  for (int i = from; i >= 0 && i < static_cast<int>(profile.size()) && below < run; i += step) {
    if (profile[static_cast<std::size_t>(i)] >= level / 2) {
      if (below > 0) gap_before = first, above = 0;
      below = 0;
      ++above;
    } else if (below++ == 0) {
      first = i;
      last_above = above;
      last_gap_before = gap_before;
    }
  }
  if (below == 0) return {};
  return {first, last_gap_before >= 0 && last_above <= stretch ? last_gap_before : first};
}

// The four edges of the minimap's rectangle (-1: not reached).
struct Sides {
  int left, right, top, bottom;
};

// Of the edges with and without a thin outermost stretch, those that make
// the most nearly square rectangle (minimaps are round or square far more
// often than not); the outer ones when that does not tell them apart.
Sides likelier_sides(Edge left, Edge right, Edge top, Edge bottom, int w, int h) {
  const auto span = [](int lo, int hi, int size) {
    return (hi < 0 ? size : hi) - (lo < 0 ? 0 : lo);
  };
  int best = INT32_MAX;
  Sides out{};
  for (int m = 0; m < 16; ++m) {
    const Sides s{m & 1 ? left.within : left.outer, m & 2 ? right.within : right.outer,
                  m & 4 ? top.within : top.outer, m & 8 ? bottom.within : bottom.outer};
    const int off = std::abs(span(s.left, s.right, w) - span(s.top, s.bottom, h));
    if (off < best) best = off, out = s;
  }
  return out;
}

// The agreement's rectangle (edges exclusive at the right and bottom),
// from profiles along bands through the middle of the inliers' hull: there a
// round minimap spans nearly its whole width and height, and chance
// agreement outside it never reaches half the level within.
std::optional<cv::Rect> minimap_edges(const cv::Mat& agree, const cv::Rect& hull) {
  const cv::Point c(hull.x + hull.width / 2, hull.y + hull.height / 2);
  const auto profile = [&](bool columns) {
    const int half = std::max(3, (columns ? hull.height : hull.width) / 10);
    cv::Mat band =
        columns ? agree.rowRange(std::max(0, c.y - half), std::min(agree.rows, c.y + half + 1))
                : agree.colRange(std::max(0, c.x - half), std::min(agree.cols, c.x + half + 1));
    cv::Mat mean;
    cv::reduce(band, mean, columns ? 0 : 1, cv::REDUCE_AVG, CV_64F);
    mean = mean.reshape(1, 1) / 255.0;  // the share of agreeing pixels
    return std::vector<double>(mean.begin<double>(), mean.end<double>());
  };
  const auto px = profile(true), py = profile(false);
  const auto level_of = [](const std::vector<double>& p, int lo, int hi) {
    std::vector<double> mid(p.begin() + lo, p.begin() + hi);
    if (mid.empty()) return 0.0;
    std::nth_element(mid.begin(), mid.begin() + mid.size() / 2, mid.end());
    return mid[mid.size() / 2];
  };
  const double lx = level_of(px, hull.x + hull.width / 4, hull.x + hull.width * 3 / 4 + 1);
  const double ly = level_of(py, hull.y + hull.height / 4, hull.y + hull.height * 3 / 4 + 1);
  if (lx < 0.2 || ly < 0.2) return std::nullopt;  // the map is not seen there
  // A hole in the agreement (flat ground, a lake) narrower than this is
  // inside the minimap.
  const int rx = std::max(4, hull.width / 5), ry = std::max(4, hull.height / 5);
  constexpr int kStretch = 2 * kAgreeWindow;
  const auto [left, right, top, bottom] =
      likelier_sides(edge_of(px, c.x, -1, lx, rx, kStretch), edge_of(px, c.x, 1, lx, rx, kStretch),
                     edge_of(py, c.y, -1, ly, ry, kStretch), edge_of(py, c.y, 1, ly, ry, kStretch),
                     agree.cols, agree.rows);
  // An edge not reached inside the window: the minimap goes on past it.
  // Agreement ends about half a correlation window inside the minimap's
  // edge, where the window reaches outside it, and a pixel more where
  // the minimap's own frame is drawn over the map's edge (measured on round
  // and square minimaps: within 4 px either way).
  constexpr int kInset = kAgreeWindow / 2 + 1;
  const int x0 = left < 0 ? 0 : left + 1 - kInset, x1 = right < 0 ? agree.cols : right + kInset;
  const int y0 = top < 0 ? 0 : top + 1 - kInset, y1 = bottom < 0 ? agree.rows : bottom + kInset;
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

// The rim's circle made exact: the Hough transform's centre and radius are
// good to a pixel or two. The centre within 3 px whose circle's edge is
// strongest (the mean gradient across it, at any radius from 3 px in to 5 px
// out), then the outermost radius whose edge is nearly as strong (a ring the
// game draws around its minimap is part of it). The rim's bounding box.
cv::Rect fitted_rim(const cv::Mat& grey, cv::Point2d centre, double radius) {
  cv::Mat gx, gy;
  cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
  cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
  constexpr int kSamples = 180;
  const auto edge = [&](cv::Point2d c, double r) {
    double sum = 0;
    int n = 0;
    for (int k = 0; k < kSamples; ++k) {
      const double t = 2.0 * CV_PI * k / kSamples, ux = std::cos(t), uy = std::sin(t);
      const cv::Point p(cvRound(c.x + r * ux), cvRound(c.y + r * uy));
      if (p.x < 0 || p.y < 0 || p.x >= grey.cols || p.y >= grey.rows) continue;
      sum += std::abs(gx.at<float>(p) * ux + gy.at<float>(p) * uy);
      ++n;
    }
    return n > kSamples / 2 ? sum / n : 0.0;
  };
  const int r0 = static_cast<int>(std::lround(radius));
  double best = -1;
  cv::Point2d best_centre = centre;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      for (int r = r0 - 3; r <= r0 + 5; ++r)
        if (const double v = edge(centre + cv::Point2d(dx, dy), r); v > best)
          best = v, best_centre = centre + cv::Point2d(dx, dy);
  int outer = r0;
  for (int r = r0 - 3; r <= r0 + 5; ++r)
    if (edge(best_centre, r) >= 0.75 * best) outer = r;
  return cv::Rect(cvRound(best_centre.x - outer), cvRound(best_centre.y - outer), 2 * outer + 1,
                  2 * outer + 1);
}

// A round minimap's own rim. Where the ground at its rim is flat the map
// agrees with nothing there and the agreement's edges fall short, so a round
// rim drawn around the agreeing region is taken instead: the circle (edges of
// the screen's grey) that holds nearly all the agreement inside `found`, its
// centre inside `found`, its radius from half of `found`'s larger side to a
// third more. Circles are tried in the order of their support; none that
// fits: nullopt (a square minimap's agreement reaches into its corners, which
// no such circle holds).
std::optional<cv::Rect> round_rim(const cv::Mat& grey, const cv::Mat& agree,
                                  const cv::Rect& found) {
  const double half = std::max(found.width, found.height) / 2.0;
  const int r_min = static_cast<int>(std::floor(half)) - 2;
  const int r_max = static_cast<int>(std::ceil(half * 4.0 / 3.0));
  const int grow = r_max - static_cast<int>(half) + 4;
  const cv::Rect area =
      cv::Rect(found.x - grow, found.y - grow, found.width + 2 * grow, found.height + 2 * grow) &
      cv::Rect(0, 0, grey.cols, grey.rows);
  cv::Mat smooth;
  cv::GaussianBlur(grey(area), smooth, cv::Size(5, 5), 1.5);
  std::vector<cv::Vec3f> circles;
  cv::HoughCircles(smooth, circles, cv::HOUGH_GRADIENT, 1.0, 4.0, 80.0, 30.0, r_min, r_max);
  std::vector<cv::Point> agreeing;
  cv::findNonZero(agree(found), agreeing);
  if (agreeing.empty()) return std::nullopt;
  for (const cv::Vec3f& c : circles) {
    const cv::Point2d centre(c[0] + area.x - found.x, c[1] + area.y - found.y);
    if (!cv::Rect2d(0, 0, found.width, found.height).contains(centre)) continue;
    const double r2 = (c[2] + 1.0) * (c[2] + 1.0);
    std::size_t inside = 0;
    for (const cv::Point& q : agreeing)
      inside += (q.x - centre.x) * (q.x - centre.x) + (q.y - centre.y) * (q.y - centre.y) <= r2;
    if (inside < 0.97 * agreeing.size()) continue;
    return fitted_rim(smooth, cv::Point2d(c[0], c[1]), c[2]) + area.tl();
  }
  return std::nullopt;
}

// Straight lines across a minimap's sides: a square minimap's side is where
// the screen's grey changes most along the whole side.
class SideLines {
 public:
  explicit SideLines(const cv::Mat& grey) {
    cv::Sobel(grey, gx_, CV_32F, 1, 0, 3);
    cv::Sobel(grey, gy_, CV_32F, 0, 1, 3);
    gx_ = cv::abs(gx_);
    gy_ = cv::abs(gy_);
  }

  // The innermost strong line within `reach` px of `edge` (a column when
  // `vertical`) along the side of `found` (twice the median of the lines
  // tried, and three quarters of the strongest); `inward`: +1 when the
  // minimap lies towards higher coordinates. A frame or a surround the game
  // draws lies outside the minimap's own side.
  std::optional<int> near(const cv::Rect& found, bool vertical, int edge, int inward) const {
    constexpr int reach = 12;
    std::vector<std::pair<int, double>> lines;
    for (int at = edge - reach; at <= edge + reach; ++at)
      if (const double v = strength(found, vertical, at); v >= 0) lines.emplace_back(at, v);
    if (lines.size() < 5) return std::nullopt;
    std::vector<double> values;
    for (const auto& l : lines) values.push_back(l.second);
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    const double strong = std::max(2.0 * values[values.size() / 2],
                                   0.75 * *std::max_element(values.begin(), values.end()));
    std::optional<int> best;
    for (const auto& [at, v] : lines)
      if (v >= strong && (!best || (at - *best) * inward > 0)) best = at;
    return best;
  }

 private:
  // Mean |gradient| across line `at` over the middle three quarters of the side.
  double strength(const cv::Rect& found, bool vertical, int at) const {
    const cv::Mat& g = vertical ? gx_ : gy_;
    const int len = vertical ? found.height : found.width;
    const int from = (vertical ? found.y : found.x) + len / 8, to = from + len * 3 / 4;
    const cv::Rect line =
        vertical ? cv::Rect(at, from, 1, to - from) : cv::Rect(from, at, to - from, 1);
    const cv::Rect clipped = line & cv::Rect(0, 0, g.cols, g.rows);
    return clipped.area() > 0 ? cv::mean(g(clipped))[0] : -1.0;
  }

  cv::Mat gx_, gy_;
};

// A square minimap's own sides. The agreement ends about half a correlation
// window from a side, on one or the other side of it depending on what is
// drawn there: each side of `found` moves to the innermost strong straight
// line within 12 px (SideLines::near); a side without one stays.
cv::Rect straight_sides(const SideLines& lines, const cv::Rect& found) {
  const int left = lines.near(found, true, found.x, 1).value_or(found.x);
  const int right = lines.near(found, true, found.br().x - 1, -1).value_or(found.br().x - 1);
  const int top = lines.near(found, false, found.y, 1).value_or(found.y);
  const int bottom = lines.near(found, false, found.br().y - 1, -1).value_or(found.br().y - 1);
  if (right <= left || bottom <= top) return found;
  return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

// One way of `r` (across it when `vertical`: its left and right) made
// `side` long from the end that stands on a strong straight line to one
// that does too; none when neither end or both ends can.
std::optional<cv::Rect> sized_from_a_line(const SideLines& lines, const cv::Rect& r, bool vertical,
                                          int side) {
  const int lo = vertical ? r.x : r.y, hi = (vertical ? r.br().x : r.br().y) - 1;
  const auto line_at = [&](int at, int inward) -> std::optional<int> {
    const auto l = lines.near(r, vertical, at, inward);
    if (!l || std::abs(*l - at) > kSquareSlack) return std::nullopt;
    return l;
  };
  // From each end: the line it stands on and the one `side` away.
  std::optional<std::pair<int, int>> from_lo, from_hi;
  if (const auto a = line_at(lo, 1))
    if (const auto b = line_at(*a + side - 1, -1)) from_lo = {*a, *b};
  if (const auto b = line_at(hi, -1))
    if (const auto a = line_at(*b - side + 1, 1)) from_hi = {*a, *b};
  if (bool(from_lo) == bool(from_hi)) return std::nullopt;
  const auto [a, b] = from_lo ? *from_lo : *from_hi;
  if (b <= a) return std::nullopt;
  return vertical ? cv::Rect(a, r.y, b - a + 1, r.height) : cv::Rect(r.x, a, r.width, b - a + 1);
}

// Agreement can run on past a square minimap's side (game ground beside it
// agreeing with the map beyond it by chance) or stop short of one (ground
// that agrees with nothing), so that the rectangle is clearly longer one way
// than the other. The long way is cut to a square where a straight side
// stands at one end and what is cut off agrees clearly less than what is
// kept (a road or river straight across the minimap is not its side); else
// the short way is grown to one likewise; else `r` stays.
cv::Rect squared(const SideLines& lines, const cv::Mat& agree, const cv::Rect& r) {
  if (std::abs(r.width - r.height) <= kSquareSlack) return r;
  const bool wide = r.width > r.height;
  // Agreeing pixels and all pixels of a part of the window.
  const auto agreeing = [&](const cv::Rect& part) {
    const cv::Rect in = part & cv::Rect(0, 0, agree.cols, agree.rows);
    return std::pair<double, double>(in.area() > 0 ? cv::countNonZero(agree(in)) : 0, in.area());
  };
  if (auto cut = sized_from_a_line(lines, r, wide, wide ? r.height : r.width)) {
    // What is cut off: all of `r` outside the square, at either end (the
    // line the square stands on may lie a few pixels inside `r`).
    const auto [all, all_area] = agreeing(r);
    const auto [kept, kept_area] = agreeing(*cut & r);
    const auto [in_square, square_area] = agreeing(*cut);
    const double off_share = all_area > kept_area ? (all - kept) / (all_area - kept_area) : 0.0;
    if (square_area > 0 && off_share < 0.5 * in_square / square_area) return *cut;
  }
  if (auto grown = sized_from_a_line(lines, r, !wide, wide ? r.width : r.height)) return *grown;
  return r;
}

// Where the screen shows the map through the pose: the agreeing region
// around the inliers, in screenshot pixels (full size: its edges are the
// answer). `f` is reduced-screenshot pixels per screenshot pixel.
std::optional<cv::Rect> agreeing_rect(const cv::Mat& shot, double f, const MapPair& map,
                                      const Pose& p, double& filled) {
  std::vector<cv::Point2f> inliers;
  for (const cv::Point2f& s : p.screen) inliers.emplace_back(s.x / float(f), s.y / float(f));
  const cv::Rect hull = cv::boundingRect(inliers);
  const int grow = std::max(hull.width, hull.height);
  const cv::Rect window =
      cv::Rect(hull.x - grow, hull.y - grow, hull.width + 2 * grow, hull.height + 2 * grow) &
      cv::Rect(0, 0, shot.cols, shot.rows);
  cv::Mat plain, grey;
  cv::cvtColor(shot(window), plain,
               shot.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  map.clahe->apply(plain, grey);
  const cv::Mat screen = _build_template_feature_image(grey);
  // Window pixel q is screenshot pixel q + tl, that is reduced pixel
  // f (q + tl), which the pose takes to the map.
  cv::Mat M = p.M * f;
  M.at<double>(0, 2) =
      p.M.at<double>(0, 2) + M.at<double>(0, 0) * window.x + M.at<double>(0, 1) * window.y;
  M.at<double>(1, 2) =
      p.M.at<double>(1, 2) + M.at<double>(1, 0) * window.x + M.at<double>(1, 1) * window.y;
  const cv::Mat seen = seen_through(map.logic_map_tpl, M, window.size());
  cv::Mat valid;
  cv::warpAffine(map._region_mask, valid, M, window.size(),
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP);
  cv::Mat agree = (local_correlation(screen, seen) > kAgreeMin) & (valid > 0);
  cv::Mat seen_bgr, seen_grey;
  cv::warpAffine(map.logic_map_bgr, seen_bgr, M, window.size(),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  cv::cvtColor(seen_bgr, seen_grey, cv::COLOR_BGR2GRAY);
  agree |= flat_agreement(plain, seen_grey, agree) & (valid > 0);
  cv::morphologyEx(agree, agree, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
  // Once around the inliers, once more around what that found: the
  // profiles then cross the minimap through its middle.
  auto edges = minimap_edges(agree, hull - window.tl());
  if (edges) edges = minimap_edges(agree, *edges);
  if (!edges) return std::nullopt;
  cv::Rect r = *edges & cv::Rect(0, 0, agree.cols, agree.rows);
  if (r.area() == 0) return std::nullopt;
  filled = double(cv::countNonZero(agree(r))) / double(r.area());
  if (const auto rim = round_rim(plain, agree, r)) {
    r = *rim;
  } else {
    const SideLines lines(plain);
    r = squared(lines, agree, straight_sides(lines, r));
  }
  r &= cv::Rect(0, 0, agree.cols, agree.rows);
  return r + window.tl();
}

}  // namespace

std::optional<FoundMinimap> find_minimap(const cv::Mat& screenshot_bgr, const MapSet& maps,
                                         const Settings& settings) {
  if (screenshot_bgr.empty() || screenshot_bgr.depth() != CV_8U)
    throw std::invalid_argument("the screenshot is not an 8-bit image");
  if (maps.maps.empty() || maps.atlas.anchors.des_big.empty()) return std::nullopt;
  const TrackingOptions o = TrackingOptions::from_settings(settings);
  double f = 1.0;
  std::optional<cv::Rect> rect;
  double filled = 0.0;
  // A pose the screen does not show around its inliers is chance.
  const auto shown = [&](const Pose& p) {
    const MapPair& seen = maps.maps[static_cast<std::size_t>(p.map)].maps;
    rect = agreeing_rect(screenshot_bgr, f, seen, p, filled);
    return rect && filled >= 0.4 && rect->width >= kMinSide && rect->height >= kMinSide;
  };
  WholeMapForest whole(maps.atlas);
  const auto search = [&](int max_edge) {
    const cv::Mat grey = reduced_grey(screenshot_bgr, maps.maps.front().maps, max_edge, f);
    return first_shown_pose(grey, f, maps, o, whole, shown);
  };
  std::optional<Pose> pose = search(kMaxEdge);
  if (!pose && std::max(screenshot_bgr.cols, screenshot_bgr.rows) > kMaxEdge)
    pose = search(kSecondLookMaxEdge);
  if (!pose) return std::nullopt;
  const MapPair& map = maps.maps[static_cast<std::size_t>(pose->map)].maps;
  FoundMinimap found;
  found.rect = *rect;
  const cv::Mat& M = pose->M;
  const double a = M.at<double>(0, 0), c = M.at<double>(1, 0);
  found.scale = std::hypot(a, c) * f;
  found.heading = _normalize_angle_deg(std::atan2(c, a) * 180.0 / CV_PI);
  const cv::Point2d mid(f * (rect->x + rect->br().x) / 2.0, f * (rect->y + rect->br().y) / 2.0);
  found.centre = {a * mid.x + M.at<double>(0, 1) * mid.y + M.at<double>(0, 2),
                  c * mid.x + M.at<double>(1, 1) * mid.y + M.at<double>(1, 2)};
  found.map = map.id;
  found.inliers = static_cast<int>(pose->screen.size());
  found.confidence = anchor_confidence(found.inliers, pose->matches, 0, o.reloc.strong_inliers) *
                     std::min(1.0, filled / 0.7);
  return found;
}

}  // namespace mmt
