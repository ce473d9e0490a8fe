#pragma once

// How a game draws its minimap against the map image it is tracked on, learnt
// from the fixes the tracker trusts: a smooth mapping from a minimap colour to
// the grey the map has at the same place. A map from another source (a map
// screen, a wiki) often shows the ground in other hues, saturation or tones
// than the minimap; plain grey then turns some of the map's edges around or
// flattens them, and SIFT finds other features on the minimap than on the map.
// Mapped, the minimap's grey shows the map's edges again.
//
// Where the minimap is drawn like the map, plain grey explains the map as
// well as any mapping does and the mapping stays unused: tracking is exactly
// as without it. A lesson that contradicts what was learnt, or explains too
// little of the map to be a true place, is refused.

#include <array>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace mmt {

// The mapping's inputs, per pixel: 1, b, g, r and their products of two
// (colours in 0..1).
constexpr int kLookTerms = 10;

// What is kept of a look between runs: the weighted normal equations of the
// lessons (each lesson weighs one before forgetting).
struct LookState {
  std::array<double, kLookTerms * kLookTerms> xtx{};
  std::array<double, kLookTerms> xty{};
  double yty = 0.0;
  double lessons = 0.0;  // weight of the lessons kept
  int taken = 0;         // lessons taken in all
  bool operator==(const LookState&) const = default;
};

class LearnedLook {
 public:
  // One lesson: the captured minimap (BGR) and the map's grey drawn into the
  // minimap's frame at the trusted pose, both the same size; `mask` (empty:
  // all) marks the minimap's own pixels. False, with nothing learnt, when the
  // lesson is refused.
  bool learn(const cv::Mat& minimap_bgr, const cv::Mat& map_grey, const cv::Mat& mask);
  // True when the mapping explains the map clearly better than plain grey.
  bool in_use() const { return in_use_; }
  // True once enough lessons were taken to judge the look (and to refuse a
  // lesson that disagrees with it).
  bool established() const;
  // The minimap's grey (CV_8U): mapped when in use, plain otherwise.
  cv::Mat grey(const cv::Mat& minimap_bgr) const;
  // Shares of the map's grey variance explained by the mapping and by the
  // best affine function of plain grey (0 before any lesson).
  double explained() const { return explained_; }
  double explained_by_grey() const { return explained_by_grey_; }
  // How far the mapping's grey lies from plain grey (root mean square over
  // the lessons, grey levels).
  double difference() const { return difference_; }

  const LookState& state() const { return state_; }
  // A state saved earlier; false (nothing changed) when it does not hold
  // numbers a look can have.
  bool restore(const LookState& state);

 private:
  void refit();

  LookState state_;
  cv::Vec<double, kLookTerms> coef_{};   // fitted to the map's grey
  cv::Vec<double, kLookTerms> shown_{};  // what grey() applies
  double explained_ = 0.0, explained_by_grey_ = 0.0, difference_ = 0.0;
  bool in_use_ = false;
  int disagreements_ = 0;  // lessons in a row refused for disagreeing
};

// The map's grey (CV_8U, `size`) under a minimap of that size whose centre
// lies at `centre` (map pixels), turned by `heading_deg` (clockwise from map
// up) at `scale` map pixels per minimap pixel.
cv::Mat map_grey_under(const cv::Mat& map_bgr, cv::Size size, cv::Point2d centre,
                       double heading_deg, double scale);

// The look's state as JSON text, and back (nullopt on anything malformed).
std::string look_state_json(const LookState& state);
std::optional<LookState> look_state_from_json(const std::string& text);

}  // namespace mmt
