#pragma once

// The tracker: one frame step at a time, it captures the minimap, finds where
// it lies on the logic map (anchor matching, then the template fallback),
// holds the last position for a while when nothing is found, and reports the
// track result. It owns all tracking state; the caller stores each result
// back (store_result) before starting the next frame step.
//
// Threading: at most one frame step runs at a time. Frame steps may run on
// different threads as long as each start is ordered after the previous
// result's store (thread start and cross-thread posts order memory).

#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "capture.h"
#include "config.h"
#include "descriptor_search.h"
#include "map_data.h"
#include "masked_correlation.h"
#include "timing_profile.h"

namespace mmt {

struct TrackResult {
  std::optional<int> x, y;  // whole map pixels, both present or both absent
  int lost_frames = 0;
  bool inertial = false;  // x, y are the held lock, not a new fix
  bool operator==(const TrackResult&) const = default;
};

// Result of matching a template over several rotation angles.
struct MatchRecord {
  double score = -1.0;  // best correlation peak
  double second = 0.0;  // runner-up, never below 0
  double angle = 0.0;   // the candidate angle whose peak gave `score`
  cv::Point loc;        // top-left of the best placement in the searched image
};

// The anchors a frame matches against: all of them, or those at `indices`
// (ascending) around the lock.
struct TrainSet {
  bool all = true;
  std::vector<int> indices;
};

class Tracker {
 public:
  Tracker(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
          MinimapRegion region, CaptureFactory capture_factory, std::ostream& log);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // One frame step. Throws on a capture or OpenCV failure; the lock and the
  // lost-frame count are then unchanged (they change only through store_result).
  TrackResult _run_tracking_core();
  // The hand-off: the result becomes the lock for the next frame step.
  void store_result(const TrackResult& r);
  // Blocks until the full-map index built at construction is ready (for
  // measurements of the steady state; tracking never needs to wait).
  void wait_for_full_map_index();

  // Minimap preparation.
  MinimapCapture& _get_capture_handle();
  cv::Mat _build_minimap_mask(int h, int w) const;
  bool _is_probably_blackout(const cv::Mat& gray_raw, const cv::Mat& mask) const;

  // Anchor matching and pose acceptance.
  bool _force_fullmap_match_state(std::optional<int> lx, std::optional<int> ly, int lf) const;
  TrainSet _select_train_kp_des_state(std::optional<int> lx, std::optional<int> ly, int lf);
  bool _accept_sift_candidate(double cand_x, double cand_y, std::optional<double> prev_x,
                              std::optional<double> prev_y, int prev_lost, int good_count,
                              int inlier_count, bool force_fullmap) const;
  bool _is_valid_center(double x, double y) const;
  double _local_motion_limit(double lf, bool for_template = false) const;
  static std::optional<double> _estimate_align_angle_deg(const cv::Mat& M, double query_w,
                                                         double query_h);
  // A pose that mirrors, folds or squashes the minimap, or scales the capture
  // outside [SIFT_POSE_MIN_SCALE, SIFT_POSE_MAX_SCALE], is no pose of a
  // minimap. `query_per_capture` is query pixels per captured pixel.
  bool plausible_pose(const cv::Mat& M, double query_w, double query_h,
                      double query_per_capture) const;

  // Template-matching fallback.
  static cv::Mat _resize_with_scale(const cv::Mat& img, double scale, bool is_mask);
  static std::pair<cv::Mat, cv::Mat> _rotate_query(const cv::Mat& img, const cv::Mat& mask,
                                                   double angle);
  std::vector<double> _template_angle_candidates(bool global_mode) const;
  std::optional<MatchRecord> _match_template_over_angles(const cv::Mat& search,
                                                         const cv::Mat& templ, const cv::Mat& mask,
                                                         const std::vector<double>& angles) const;
  // Local mode's search window around the lock (map pixels, clipped to the map).
  cv::Rect template_search_window(int lx, int ly, int lf, int w, int h) const;
  // The refine pass's window around a coarse hit (clipped to the map).
  cv::Rect template_refine_window(double cx, double cy, int w, int h) const;
  std::optional<cv::Point> _run_template_fallback(const cv::Mat& minimap_tpl,
                                                  const cv::Mat& mask_gray, std::optional<int> lx,
                                                  std::optional<int> ly, int lf,
                                                  bool force_fullmap);

  // The lock, written only by store_result.
  std::optional<int> last_x, last_y;
  int lost_frames = 0;
  const int MAX_LOST_FRAMES;

  // State of the frame steps themselves.
  std::optional<double> last_align_angle_deg;  // clockwise from map up, [-180, 180)
  int _blackout_run_frames = 0;
  bool _teleport_reloc_pending = false;
  bool _ui_occluded = false;
  int _ui_occlusion_run_frames = 0;
  std::int64_t _profile_i = 0;

  // What the last frame step that got as far as matching decided.
  struct FrameInfo {
    int raw_kp_count = 0;
    bool force_fullmap = false;
    int train_size = 0;  // anchors searched
  };
  const FrameInfo& last_frame_info() const { return last_info_; }
  // Stage times of the last frame step that reached the profile stage.
  const StageTimes& last_stage_times() const { return last_times_; }
  const MinimapRegion& minimap_region() const { return minimap_region_; }

 private:
  struct Fix {
    int x, y;
  };
  struct FrameQuery;

  // Frame step stages that keep the tracker's own state.
  void count_blackout_frame();
  bool end_blackout_run();  // true: this frame relocates on the whole map
  FrameQuery prepare_query(const cv::Mat& gray_raw,
                           std::chrono::steady_clock::time_point prep_start, StageTimes& times,
                           cv::Mat& minimap_tpl);
  bool enters_occlusion(bool found, int raw_kp_count);  // true: hold, now occluded

  std::optional<Fix> match_anchors(const FrameQuery& q, const TrainSet& train,
                                   std::optional<int> lx, std::optional<int> ly, int lf,
                                   bool force_fullmap, StageTimes* times);
  std::vector<TwoNearest> two_nearest(const FrameQuery& q, const TrainSet& train);
  const cv::Mat& scaled_logic_tpl(double scale);
  std::optional<MatchRecord> match_over_angles(const cv::Mat& search, const MaskedCorrelation* plan,
                                               const cv::Mat& templ, const cv::Mat& mask,
                                               const std::vector<double>& angles) const;
  void record_profile(StageTimes& times, int nq, int nt);

  const Settings& settings_;
  const MapPair& maps_;
  const AnchorSet& anchors_;
  const MinimapRegion minimap_region_;
  CaptureFactory capture_factory_;
  std::ostream& log_;

  cv::Ptr<cv::SIFT> sift;
  // Over all anchors, built once on a helper thread at construction; until
  // it is ready, full-map frames search all anchors exactly.
  std::unique_ptr<AnchorKdForest> flann;
  std::future<std::unique_ptr<AnchorKdForest>> flann_build_;
  std::optional<IntDescriptors> anchors_int_;  // exact local search when representable
  int flann_checks_ = 28;                      // read once at construction
  std::mt19937_64 _rng;
  const std::uint64_t capture_slot_;

  double scaled_tpl_scale_ = 0.0;
  cv::Mat scaled_tpl_;
  std::unique_ptr<MaskedCorrelation> scaled_tpl_plan_;
  StageTimes last_times_;
  FrameInfo last_info_;
};

}  // namespace mmt
