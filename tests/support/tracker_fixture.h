#pragma once

// Trackers over map data made in memory, fed by a scripted capture, and the
// one access point through which tests reach the tracker's private state.

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "core/capture.h"
#include "core/map/map_data.h"
#include "core/tracking/template_fallback.h"
#include "core/tracking/tracker.h"
#include "core/tracking/tracker_core.h"

namespace mmt {

// For test messages: (x, y, lf 3, inertial) or (none, lf 0).
std::ostream& operator<<(std::ostream& os, const TrackResult& r);
void PrintTo(const TrackResult& r, std::ostream* os);

// Reads and sets what the frame step keeps between frames, and runs single
// stages, for tests only.
class TrackerTestAccess {
 public:
  static std::optional<double>& heading(Tracker& t) { return core(t).last_align_angle_deg; }
  // The scale the last fix measured (0: none yet).
  static double& known_scale(Tracker& t) { return core(t).known_scale_; }
  // A pose of many inliers measured `scale` that many results ago.
  static void measured_scale(Tracker& t, double scale, std::int64_t results_ago) {
    core(t).sift_scale_ = {scale, 0, core(t).results_ - results_ago};
  }
  // The scales a start's soft searches sweep.
  static const ScaleSweep& start_scales(const Tracker& t) { return core(t).start_scales_; }
  static std::optional<cv::Point2d> drift(const Tracker& t) { return core(t).drift_; }
  static bool has_motion(const Tracker& t) { return core(t).motion_.has_value(); }
  // The motion learnt from a fix captured `when`, and the scale it predicts
  // the next frame at.
  using Fix = TrackerCore::Fix;
  static void remember_motion(Tracker& t, const Fix& fix, double when) {
    core(t).frame_clock_ = when;
    core(t).last_align_angle_deg = fix.heading;
    core(t).remember_motion(fix);
  }
  static double predicted_scale(const Tracker& t) {
    const auto& m = *core(t).motion_;
    return m.next_scale(m.taken + 1.0);
  }
  // Whether a pose `c` found on `minimap_gray` (grey after CLAHE, `mask` its
  // usable pixels) shows the map under it, as a frame's acceptance asks.
  using Candidate = TrackerCore::Candidate;
  static bool view_agrees(Tracker& t, const cv::Mat& minimap_gray, const cv::Mat& mask,
                          const Candidate& c) {
    TrackerCore& core = on_frame(t, minimap_gray, mask);
    return core.view_agrees(c, core.view_agreement(c));
  }
  // Whether a far hit `c` on that minimap is taken without waiting for the
  // next frame.
  static bool seen_at_once(Tracker& t, const cv::Mat& minimap_gray, const cv::Mat& mask,
                           const Candidate& c) {
    TrackerCore& core = on_frame(t, minimap_gray, mask);
    return core.seen_at_once(c, core.view_agreement(c));
  }
  // Where a weak pose `c` on that minimap is centred once polished.
  static std::optional<cv::Point2d> polished_centre(Tracker& t, const cv::Mat& minimap_gray,
                                                    const cv::Mat& mask, const Candidate& c) {
    return on_frame(t, minimap_gray, mask).polished_centre(c);
  }
  // The fix a pose `c` on that minimap makes, held to `lock` as a local
  // frame's pose is.
  static std::optional<Fix> confirmed(Tracker& t, const cv::Mat& minimap_gray, const cv::Mat& mask,
                                      const Candidate& c, const Lock& lock) {
    return on_frame(t, minimap_gray, mask).confirm_far_hit(c, lock, false);
  }
  static bool ui_occluded(const Tracker& t) { return core(t).occlusion_.occluded(); }
  static int ui_occlusion_run_frames(const Tracker& t) { return int(core(t).occlusion_.run()); }
  static bool relocation_pending(const Tracker& t) {
    return core(t).blackout_.relocation_pending();
  }
  static std::int64_t profiled_frames(const Tracker& t) { return core(t)._profile_i; }
  static bool force_fullmap(const Tracker& t) { return core(t).last_info_.force_fullmap; }
  static std::int64_t still_frames(const Tracker& t) { return core(t).still_frames_; }
  static int train_size(const Tracker& t) { return core(t).last_info_.train_size; }

  static bool force_fullmap_state(const Tracker& t, const Lock& lock) {
    return core(t)._force_fullmap_match_state(lock);
  }
  static TrainSet select_train(Tracker& t, const Lock& lock);
  using TemplateHit = TrackerCore::TemplateHit;
  static std::optional<TemplateHit> template_fallback(Tracker& t, const cv::Mat& minimap_tpl,
                                                      const cv::Mat& mask, const Lock& lock,
                                                      bool force_fullmap) {
    return core(t)._run_template_fallback(minimap_tpl, mask, lock, force_fullmap);
  }
  static std::optional<MatchRecord> match_over_angles(const Tracker& t, const cv::Mat& search,
                                                      const cv::Mat& templ, const cv::Mat& mask,
                                                      const std::vector<double>& angles) {
    return core(t)._match_template_over_angles(search, templ, mask, angles);
  }

 private:
  static TrackerCore& core(Tracker& t) { return *t.core_; }
  static const TrackerCore& core(const Tracker& t) { return *t.core_; }
  // The core with a frame of that minimap under way, as the acceptance sees it.
  static TrackerCore& on_frame(Tracker& t, const cv::Mat& minimap_gray, const cv::Mat& mask) {
    auto& frame = core(t).frame_;
    frame = {};
    frame.minimap_gray = minimap_gray;
    frame.mask = mask;
    return core(t);
  }
};

namespace test {

// Each grab returns the next queued frame; an empty queue is a capture
// failure, an empty frame queued is nothing to capture (a closed game window).
class ScriptedCapture : public MinimapCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<std::deque<cv::Mat>> frames)
      : frames_(std::move(frames)) {}
  cv::Mat grab(const MinimapRegion&) override {
    if (frames_->empty()) throw CaptureError("scripted capture: no frame queued");
    cv::Mat f = frames_->front();
    frames_->pop_front();
    if (f.empty()) throw CaptureUnavailable("scripted capture: the game window is closed");
    return f;
  }

 private:
  std::shared_ptr<std::deque<cv::Mat>> frames_;
};

// A folder shared by all test processes of this build, for expensive data
// made once (anchors of test maps, sample maps).
std::filesystem::path shared_cache_dir();

// The sample maps (logic.png, display.png) of this size in the shared cache
// folder, made by the first process that asks, renamed into place whole.
std::filesystem::path shared_sample_maps(cv::Size size);

// Map data derived from a BGR image by the production code (the display map
// is the logic map; the region mask is full unless given). Settings are the
// shipped ones with the output folder nowhere.
struct MapFixture {
  Settings settings;
  MapPair maps;
  AnchorSet anchors;

  // Anchors extracted as at start-up; the result is kept in the shared cache
  // folder, keyed by the image, the mask and the extraction settings.
  explicit MapFixture(const cv::Mat& logic_bgr, const cv::Mat& region_mask = {});
  // The given anchors: no extraction.
  MapFixture(const cv::Mat& logic_bgr, AnchorSet given);
  MapFixture(const MapFixture&) = delete;
};

// A tracker over `fx` with a 150 x 150 region that captures from `frames`.
std::unique_ptr<Tracker> make_tracker(const MapFixture& fx,
                                      std::shared_ptr<std::deque<cv::Mat>> frames,
                                      std::ostream& log);

}  // namespace test
}  // namespace mmt
