#include "core/tracking/learned_look.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

namespace mmt {

namespace {

using Terms = cv::Vec<double, kLookTerms>;
using Normal = cv::Matx<double, kLookTerms, kLookTerms>;

// Both pictures are smoothed before they are compared, so that a pose a
// pixel off or a minimap drawn with less detail still pairs like with like.
constexpr double kSmoothSigma = 1.5;
constexpr double kRimShare = 0.06;         // of the minimap's side: its frame, left out
constexpr int kSampleStep = 3;             // every third pixel of every third row
constexpr int kMinSamples = 100;           // fewer: the minimap shows too little map
constexpr double kMinLessonSpread = 0.02;  // the map's grey must vary (about 5 levels)
// What a lesson must explain alone, and of what the look explains already:
// a wrong place pairs colours with unrelated greys.
constexpr double kMinLessonExplained = 0.3;
constexpr double kMinAgreement = 0.5;
constexpr int kRelearnAfter = 5;  // lessons in a row that disagree
constexpr double kForget = 0.97;  // per lesson: about the last 30 lessons count
constexpr int kMinLessons = 6;
// In use once it leaves at most this share of what plain grey leaves
// unexplained (hues the map shows otherwise), or once its grey differs from
// plain grey by this many grey levels (root mean square over the lessons:
// tone and contrast other than the map's, which SIFT's contrast threshold
// and CLAHE's clip limit do not undo). Out of use again past the second
// figure of each. A minimap drawn like the map stays well below both
// (under one grey level of difference).
constexpr double kUseBelow = 0.6, kStopAbove = 0.75;
constexpr double kUseDifference = 4.0, kStopDifference = 3.0;
constexpr double kMinExplained = 0.5;

// The luma weights of OpenCV's BGR to grey.
constexpr double kGreyB = 0.114, kGreyG = 0.587, kGreyR = 0.299;

inline Terms plain_grey_terms() { return {0.0, kGreyB, kGreyG, kGreyR, 0, 0, 0, 0, 0, 0}; }

inline Terms terms_of(double b, double g, double r) {
  return {1.0, b, g, r, b * b, g * g, r * r, b * g, b * r, g * r};
}

struct Sums {
  Normal xtx = Normal::zeros();
  Terms xty = Terms::all(0.0);
  double yty = 0.0;
  int n = 0;
};

// One lesson's pairs of a smoothed minimap colour and the map's grey (0..1).
Sums lesson_sums(const cv::Mat& minimap_bgr, const cv::Mat& map_grey, const cv::Mat& mask) {
  cv::Mat bgr, grey, keep;
  cv::GaussianBlur(minimap_bgr, bgr, cv::Size(), kSmoothSigma);
  cv::GaussianBlur(map_grey, grey, cv::Size(), kSmoothSigma);
  // Well inside the mask: its rim often shows the game's frame around the
  // minimap, and smoothing mixes that in a few pixels further.
  keep = mask.empty() ? cv::Mat(minimap_bgr.size(), CV_8U, cv::Scalar(255)) : mask.clone();
  cv::rectangle(keep, cv::Rect(0, 0, keep.cols, keep.rows), cv::Scalar(0), 1);
  const int rim =
      static_cast<int>(std::ceil(3 * kSmoothSigma + kRimShare * std::min(keep.cols, keep.rows)));
  cv::Mat inside;  // distance to the nearest pixel off the mask: a cheap erosion
  cv::distanceTransform(keep, inside, cv::DIST_L2, cv::DIST_MASK_3);
  keep = inside > rim;
  Sums s;
  for (int r = 0; r < bgr.rows; r += kSampleStep) {
    const auto* c = bgr.ptr<cv::Vec3b>(r);
    const auto* g = grey.ptr<std::uint8_t>(r);
    const auto* m = keep.ptr<std::uint8_t>(r);
    for (int x = 0; x < bgr.cols; x += kSampleStep) {
      if (m[x] == 0) continue;
      const Terms t = terms_of(c[x][0] / 255.0, c[x][1] / 255.0, c[x][2] / 255.0);
      const double y = g[x] / 255.0;
      s.xtx += t * t.t();
      s.xty += y * t;
      s.yty += y * y;
      ++s.n;
    }
  }
  return s;
}

// Least squares with a little ridge on every term but the constant, so that
// colours a lesson never showed do not get wild coefficients.
Terms solve(const Normal& xtx, const Terms& xty) {
  Normal a = xtx;
  const double ridge = 1e-4 * std::max(1e-12, cv::trace(xtx) / kLookTerms);
  for (int i = 1; i < kLookTerms; ++i) a(i, i) += ridge;
  Terms coef;
  if (!cv::solve(a, xty, coef, cv::DECOMP_SVD)) return Terms::all(0.0);
  return coef;
}

// The share of the grey's variance about its mean that `coef` explains
// (normal equations of any number of inputs, the first of them 1).
template <int N>
double explained_share(const cv::Matx<double, N, N>& xtx, const cv::Vec<double, N>& xty, double yty,
                       const cv::Vec<double, N>& coef) {
  const double n = xtx(0, 0);
  if (n <= 0) return 0.0;
  const double total = yty - xty[0] * xty[0] / n;
  if (total <= 1e-12) return 0.0;
  const double residual = yty - 2.0 * coef.dot(xty) + coef.dot(xtx * coef);
  return std::clamp(1.0 - residual / total, 0.0, 1.0);
}

// The same for the best affine function of plain grey: the equations seen
// through the two inputs 1 and grey.
double explained_by_plain_grey(const Normal& xtx, const Terms& xty, double yty) {
  cv::Matx<double, kLookTerms, 2> p = cv::Matx<double, kLookTerms, 2>::zeros();
  p(0, 0) = 1.0;
  p(1, 1) = kGreyB;
  p(2, 1) = kGreyG;
  p(3, 1) = kGreyR;
  const cv::Matx22d a = p.t() * xtx * p;
  const cv::Vec2d v = p.t() * xty;
  cv::Vec2d coef;
  if (!cv::solve(a, v, coef, cv::DECOMP_SVD)) return 0.0;
  return explained_share<2>(a, v, yty, coef);
}

// Root mean square of the mapping's grey minus plain grey over the lessons,
// in grey levels.
double grey_levels_from_plain(const Normal& xtx, const Terms& coef) {
  if (xtx(0, 0) <= 0) return 0.0;
  const Terms d = coef - plain_grey_terms();
  return 255.0 * std::sqrt(std::max(0.0, d.dot(xtx * d) / xtx(0, 0)));
}

// Mean and variance over the lessons of a grey given by `coef`.
std::pair<double, double> moments(const Normal& xtx, const Terms& coef) {
  const double n = xtx(0, 0);
  const double mean = (xtx * coef)[0] / n;
  return {mean, std::max(0.0, coef.dot(xtx * coef) / n - mean * mean)};
}

// The mapping stretched about its mean to at least the contrast of plain
// grey. Fitted to the map, it has the map's contrast; where the minimap's
// own is higher, that contrast helps SIFT more than the map's level does on
// faint ground.
Terms with_contrast_of_plain_grey(const Normal& xtx, const Terms& coef) {
  if (xtx(0, 0) <= 0) return coef;
  const auto [mean, var] = moments(xtx, coef);
  const double var_plain = moments(xtx, plain_grey_terms()).second;
  if (var <= 1e-12 || var_plain <= var) return coef;
  const double stretch = std::sqrt(var_plain / var);
  Terms out = stretch * coef;
  out[0] += (1.0 - stretch) * mean;
  return out;
}

// Numbers a look can have: all finite, counts not negative.
bool possible(const LookState& s) {
  auto finite = [](double v) { return std::isfinite(v); };
  return std::all_of(s.xtx.begin(), s.xtx.end(), finite) &&
         std::all_of(s.xty.begin(), s.xty.end(), finite) && std::isfinite(s.yty) &&
         std::isfinite(s.lessons) && s.lessons >= 0 && s.taken >= 0;
}

}  // namespace

cv::Mat map_grey_under(const cv::Mat& map_bgr, cv::Size size, cv::Point2d centre,
                       double heading_deg, double scale) {
  // Minimap point p lies at centre + scale R(heading) (p - size / 2).
  const double t = heading_deg * CV_PI / 180.0;
  const double a = scale * std::cos(t), b = -scale * std::sin(t);
  const double c = scale * std::sin(t), d = scale * std::cos(t);
  const double hx = size.width / 2.0, hy = size.height / 2.0;
  const cv::Mat to_map = (cv::Mat_<double>(2, 3) << a, b, centre.x - (a * hx + b * hy), c, d,
                          centre.y - (c * hx + d * hy));
  cv::Mat view, grey;
  cv::warpAffine(map_bgr, view, to_map, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  cv::cvtColor(view, grey, cv::COLOR_BGR2GRAY);
  return grey;
}

bool LearnedLook::established() const { return state_.taken >= kMinLessons; }

bool LearnedLook::learn(const cv::Mat& minimap_bgr, const cv::Mat& map_grey, const cv::Mat& mask) {
  if (minimap_bgr.type() != CV_8UC3 || map_grey.type() != CV_8UC1 ||
      minimap_bgr.size() != map_grey.size() || (!mask.empty() && mask.size() != map_grey.size()))
    return false;
  const Sums s = lesson_sums(minimap_bgr, map_grey, mask);
  if (s.n < kMinSamples) return false;
  const double mean = s.xty[0] / s.n;
  if (s.yty / s.n - mean * mean < kMinLessonSpread * kMinLessonSpread) return false;
  if (explained_share(s.xtx, s.xty, s.yty, solve(s.xtx, s.xty)) < kMinLessonExplained) return false;
  if (established() && explained_share(s.xtx, s.xty, s.yty, coef_) < kMinAgreement * explained_) {
    // One lesson that disagrees is a wrong fix; lesson after lesson from
    // trusted fixes is a look that changed (another map image, a look kept
    // from an earlier run that no longer fits): start again from this one.
    if (++disagreements_ < kRelearnAfter) return false;
    state_ = {};
  }
  disagreements_ = 0;

  const double w = 1.0 / s.n;
  for (int i = 0; i < kLookTerms; ++i) {
    for (int j = 0; j < kLookTerms; ++j)
      state_.xtx[i * kLookTerms + j] = kForget * state_.xtx[i * kLookTerms + j] + w * s.xtx(i, j);
    state_.xty[i] = kForget * state_.xty[i] + w * s.xty[i];
  }
  state_.yty = kForget * state_.yty + w * s.yty;
  state_.lessons = kForget * state_.lessons + 1.0;
  state_.taken += 1;
  refit();
  return true;
}

void LearnedLook::refit() {
  const Normal xtx(state_.xtx.data());
  const Terms xty(state_.xty.data());
  coef_ = solve(xtx, xty);
  explained_ = explained_share(xtx, xty, state_.yty, coef_);
  explained_by_grey_ = explained_by_plain_grey(xtx, xty, state_.yty);
  difference_ = grey_levels_from_plain(xtx, coef_);
  shown_ = with_contrast_of_plain_grey(xtx, coef_);
  const double left = 1.0 - explained_, left_by_grey = std::max(1e-9, 1.0 - explained_by_grey_);
  const double share = left / left_by_grey;
  if (!established() || explained_ < kMinExplained) {
    in_use_ = false;
  } else {
    const bool explains_better = share <= (in_use_ ? kStopAbove : kUseBelow);
    const bool differs = difference_ >= (in_use_ ? kStopDifference : kUseDifference);
    in_use_ = explains_better || differs;
  }
}

cv::Mat LearnedLook::grey(const cv::Mat& minimap_bgr) const {
  cv::Mat out;
  if (!in_use_) {
    cv::cvtColor(minimap_bgr, out, cv::COLOR_BGR2GRAY);
    return out;
  }
  out.create(minimap_bgr.size(), CV_8U);
  cv::Vec<float, kLookTerms> c;
  for (int i = 0; i < kLookTerms; ++i) c[i] = static_cast<float>(shown_[i] * 255.0);
  constexpr float k = 1.0f / 255.0f;
  for (int r = 0; r < minimap_bgr.rows; ++r) {
    const auto* p = minimap_bgr.ptr<cv::Vec3b>(r);
    auto* o = out.ptr<std::uint8_t>(r);
    for (int x = 0; x < minimap_bgr.cols; ++x) {
      const float b = p[x][0] * k, g = p[x][1] * k, rr = p[x][2] * k;
      const float v = c[0] + c[1] * b + c[2] * g + c[3] * rr + c[4] * b * b + c[5] * g * g +
                      c[6] * rr * rr + c[7] * b * g + c[8] * b * rr + c[9] * g * rr;
      o[x] = cv::saturate_cast<std::uint8_t>(v);
    }
  }
  return out;
}

bool LearnedLook::restore(const LookState& state) {
  if (!possible(state)) return false;
  state_ = state;
  refit();
  return true;
}

std::string look_state_json(const LookState& s) {
  nlohmann::json j = {{"version", 1}, {"xtx", s.xtx},         {"xty", s.xty},
                      {"yty", s.yty}, {"lessons", s.lessons}, {"taken", s.taken}};
  return j.dump();
}

std::optional<LookState> look_state_from_json(const std::string& text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("version", 0) != 1) return std::nullopt;
  LookState s;
  try {
    const auto xtx = j.at("xtx").get<std::vector<double>>();
    const auto xty = j.at("xty").get<std::vector<double>>();
    if (xtx.size() != s.xtx.size() || xty.size() != s.xty.size()) return std::nullopt;
    std::copy(xtx.begin(), xtx.end(), s.xtx.begin());
    std::copy(xty.begin(), xty.end(), s.xty.begin());
    s.yty = j.at("yty").get<double>();
    s.lessons = j.at("lessons").get<double>();
    s.taken = j.at("taken").get<int>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!possible(s)) return std::nullopt;
  return s;
}

}  // namespace mmt
