#pragma once

// The small state machines that carry the frame step from one frame to the
// next, each with its transitions as methods (what the tracker does about
// them, such as forgetting the heading, stays with the tracker).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

#include "core/tracking/tracking_options.h"

namespace mmt {

// A run of black frames: a loading screen. After one long enough, the next
// usable frame relocates on the whole map, once.
class BlackoutRun {
 public:
  explicit BlackoutRun(std::int64_t min_frames);
  // A black frame. True when the run is long enough to relocate after it:
  // what the tracker knew of the old place no longer holds.
  bool black_frame();
  // A usable frame. True when it ends a run long enough to relocate.
  bool usable_frame();
  bool relocation_pending() const { return relocate_; }
  std::int64_t frames() const { return frames_; }

 private:
  std::int64_t min_frames_;
  std::int64_t frames_ = 0;
  bool relocate_ = false;
};

// The minimap covered by game UI (a menu, a map screen): frames without a
// fix and with almost no keypoints, several in a row, hold the position
// until the minimap shows enough keypoints again.
class Occlusion {
 public:
  Occlusion(const OcclusionOptions& options, std::int64_t min_keypoints);
  // Covered, and too few keypoints to resume: the frame holds.
  bool holds(int keypoints) const { return occluded_ && keypoints < resume_keypoints_; }
  // The frame goes on past the cover: true when it was covered (the frame
  // then relocates on the whole map).
  bool leave();
  // The frame's outcome. True when it makes the minimap count as covered now.
  bool enters(bool found, int keypoints);
  bool occluded() const { return occluded_; }
  std::int64_t run() const { return run_; }

 private:
  std::int64_t max_keypoints_, min_frames_, resume_keypoints_;
  bool occluded_ = false;
  std::int64_t run_ = 0;  // frames in a row that looked covered
};

// How the minimap moved over the last placed frames, to predict the next
// one: its centre moves on as between the last two, its heading turns and
// its scale zooms at rates smoothed over the last few. Rates come only from
// consecutive frames, so a frame without a placement starts afresh.
// Times are on the capture's clock: a live capture's steps are as long as
// the last step took, so one after a full step sees the game a frame or two
// further on than one after a probed step; a recording counts one per frame.
struct ProbeMotion {
  cv::Point2d at, velocity;  // map pixels; velocity: moved over the last span
  double heading = 0.0;      // degrees clockwise from map up
  double scale = 1.0;        // map pixels per captured pixel
  double turn = 0.0;         // degrees per span, smoothed
  double zoom = 1.0;         // scale ratio per span, smoothed
  double taken = 0.0;        // when `at` was captured
  double span = 1.0;         // time between the last two placed frames
  bool moved = false;        // velocity measured: placed on two frames in a row

  static ProbeMotion start(cv::Point2d at, double heading, double scale, double when = 0.0);
  // The motion after the frame captured `when` was placed there.
  ProbeMotion then(cv::Point2d at, double heading, double scale, double when) const;
  // Spans from this frame to one captured `when`, within [1/4, 4]: a gap
  // longer than that is beyond what a prediction can follow.
  double spans_to(double when) const;
  // The frame captured `when`, were it moving on as this one did.
  cv::Point2d next_at(double when) const { return at + velocity * spans_to(when); }
  double next_heading(double when) const;
  double next_scale(double when) const;
  // The player stopped (the frame captured `when` showed the same place).
  void halt(double when);
};

// When a frame may be placed without SIFT: at most `max_run` in a row
// between full steps, or up to `sure_run` while every placement of the run
// scored at least `sure_score` (0: never longer), and after repeated
// failures only every few frames.
class ProbeSchedule {
 public:
  explicit ProbeSchedule(std::int64_t max_run, std::int64_t sure_run = 0, double sure_score = 1.0)
      : max_run_(max_run), sure_run_(sure_run), sure_score_(sure_score) {}
  // May this frame be probed? A frame spent waiting counts down the wait.
  bool due();
  void placed(double score);  // the probe placed the frame with this score
  void failed();     // it found nothing: after 3, 4, 5 failures in a row wait 1, 3, 7 frames
  void full_step();  // a full frame step ran: a new run may begin
  int failures() const { return failures_; }
  int wait() const { return wait_; }

 private:
  std::int64_t run_limit() const;

  std::int64_t max_run_, sure_run_;
  double sure_score_;
  std::int64_t run_ = 0;  // frames in a row placed without SIFT
  bool sure_ = true;      // every placement of this run reached sure_score_
  int failures_ = 0;      // probes in a row that found nothing (at most 5)
  int wait_ = 0;          // frames left before the next probe
};

// A costly search that keeps finding nothing backs off: after `after` of
// them in a row found nothing it is backing off (the caller may make each
// one cheaper), and from `skip_after` on each next one waits 1, 2, 4, ...
// frames, at most `max_wait` (0: never waits). A minimap that gains texture
// while waiting is searched at once. The whole-map searches of a lost
// tracker (a menu the blackout test misses, ground no map shows) back off
// so, and so does the template search around a lock on ground it cannot
// place; a fix, a loading screen's end and the player's re-locate start
// afresh.
class SearchBackoff {
 public:
  SearchBackoff(std::int64_t after, std::int64_t max_wait, std::int64_t skip_after)
      : after_(after), skip_after_(skip_after), max_wait_(max_wait) {}
  // May this frame search? `texture` measures the minimap's detail; a frame
  // spent waiting counts down the wait.
  bool due(double texture);
  void searched(bool found, double texture);  // a search ran
  // A hit waits for the next frame to confirm it: that frame searches,
  // whatever the wait; the waits go on after it if it finds nothing.
  void search_next_frame() { wait_ = 0; }
  void reset();
  std::int64_t wait() const { return wait_; }
  // The searches have begun to back off: nothing urges them.
  bool backing_off() const { return max_wait_ > 0 && misses_ >= after_; }
  // A minimap of this texture has more detail than the last one searched:
  // it may show the map again.
  bool gains_texture(double texture) const { return texture > 1.5 * texture_ + 1.0; }

 private:
  std::int64_t after_, skip_after_, max_wait_;
  std::int64_t misses_ = 0;  // searches in a row that found nothing
  std::int64_t wait_ = 0;    // frames left before the next search
  double texture_ = 0.0;     // of the last minimap searched
};

// A relocation: after a loading screen or a covered minimap the frames
// search the whole map, until a fix (or for one frame only when
// `until_fix` is false).
class Relocation {
 public:
  explicit Relocation(bool until_fix) : until_fix_(until_fix) {}
  // The start of a frame that goes on to matching. Returns whether it
  // relocates: after a blackout or a cover it does, without a lock it need
  // not (there is nothing to move away from).
  bool begin(bool after_blackout_or_cover, bool has_lock);
  // The frame's outcome.
  void end(bool fixed);
  bool active() const { return active_; }

 private:
  bool until_fix_;
  bool active_ = false;
};

// Whether the minimap keeps north up: once enough fixes have shown it within
// a few degrees of north, and none ever beyond, its heading says nothing of
// the way the player goes. A rotating minimap shows that it turns as soon as
// the player faces away from north.
class NorthUp {
 public:
  static constexpr int kFixes = 10;
  static constexpr double kToleranceDeg = 10.0;
  void fixed(double heading_deg);  // a fix's heading, clockwise from map up
  bool holds() const { return !turned_ && fixes_ >= kFixes; }

 private:
  int fixes_ = 0;
  bool turned_ = false;
};

// Two places that drew nearly the same support stay in doubt until one of
// them clearly wins: within kFrames frames of an ambiguous frame, a rival
// keeps the best pose ambiguous from `release` of its inliers on, not only
// from `share` (the lower of the two; release 0: share alone). A fix or a
// loading screen ends the doubt.
class Doubt {
 public:
  static constexpr std::int64_t kFrames = 5;
  Doubt(double share, double release) : share_(share), release_(release) {}
  double rival_share(std::int64_t frame) const;
  void ambiguous(std::int64_t frame) { at_ = frame; }
  void clear() { at_.reset(); }

 private:
  double share_, release_;
  std::optional<std::int64_t> at_;
};

// The scales a search tries where no fix has measured one yet, one scale a
// search: geometric steps of `ratio` from the middle of [lo, hi] outwards,
// so that every scale in the range lies within half a step of one tried.
class ScaleSweep {
 public:
  ScaleSweep(double lo, double hi, double ratio);
  double current() const { return scales_[at_]; }
  void next() { at_ = (at_ + 1) % scales_.size(); }  // the search at current() found nothing
  const std::vector<double>& scales() const { return scales_; }
  bool covers(double scale) const { return scale >= lo_ && scale <= hi_; }

 private:
  double lo_, hi_;
  std::vector<double> scales_;
  std::size_t at_ = 0;
};

// How a hit fitted by SIFT saw the minimap; a template hit or a place set by
// hand has no scale.
struct HitPose {
  std::optional<double> heading;  // degrees clockwise from map up
  std::optional<double> scale;    // map pixels per captured pixel
};

// A far hit that passed only barely, waiting for the next frames with a
// visible minimap to find the same place; dropped after six of them. With
// `same_pose`, two hits fitted by SIFT agree only when they also saw the
// minimap at nearly the same heading and scale: a look-alike that draws
// weak matches from ground the map does not show lands on the same spot
// frame after frame, but at poses that jump about.
class PendingHit {
 public:
  explicit PendingHit(bool same_pose = false) : same_pose_(same_pose) {}
  // A frame goes on to matching: the waiting hit grows older.
  void age();
  // A hit found on this very frame: the template fallback must not guess
  // elsewhere meanwhile.
  bool found_this_frame() const { return waiting_ && age_ == 0; }
  // True when (x, y) on `map` lies within `reach(age)` map pixels of the
  // waiting hit, at a pose that agrees with its own.
  template <typename Reach>
  bool agrees(double x, double y, int map, Reach reach, const HitPose& pose = {}) const {
    return waiting_ && map == map_ && distance_to(x, y) <= reach(age_) && pose_agrees(pose);
  }
  // A new hit waits, as of this frame.
  void wait(double x, double y, int map = 0, const HitPose& pose = {});
  // How far a confirming hit's pose may stray, per frame since the hit.
  static constexpr double kMaxTurnPerFrame = 15.0;  // degrees
  static constexpr double kMaxZoomPerFrame = 0.15;  // of the scale
  void clear() { waiting_ = false; }
  bool waiting() const { return waiting_; }
  int age() const { return age_; }
  const HitPose& pose() const { return pose_; }

 private:
  double distance_to(double x, double y) const;
  bool pose_agrees(const HitPose& pose) const;
  bool same_pose_;
  bool waiting_ = false;
  double x_ = 0, y_ = 0;
  int map_ = 0;
  HitPose pose_;
  int age_ = 0;  // frames since it was found
};

}  // namespace mmt
