#pragma once

// The tracker's machinery behind `Tracker` (tracker.h): its stages and the
// state they keep between frames. Included only by the tracker's own source
// units and the tests that look inside it.

#include <atomic>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "core/capture.h"
#include "core/map/map_data.h"
#include "core/map/map_set.h"
#include "core/settings/config.h"
#include "core/tracking/forest_cache.h"
#include "core/tracking/frame_states.h"
#include "core/tracking/learned_look.h"
#include "core/tracking/pose_probe.h"
#include "core/tracking/soft_search.h"
#include "core/tracking/static_overlay.h"
#include "core/tracking/thread_budget.h"
#include "core/tracking/timing_profile.h"
#include "core/tracking/tracker.h"
#include "core/tracking/tracking_options.h"
#include "core/tracking/unchanged_minimap.h"
#include "core/types.h"

namespace cv {
class SIFT;
}

namespace mmt {

class AnchorKdForest;
class IntDescriptors;
class MaskedCorrelation;
class TrainSet;
struct MatchRecord;
struct Neighbour;

class TrackerCore {
 public:
  // The public methods are Tracker's, which forwards to them.
  TrackerCore(const Settings& settings, const MapSet& maps, MinimapRegion region,
              CaptureFactory capture_factory, std::ostream& log);
  TrackerCore(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
              MinimapRegion region, CaptureFactory capture_factory, std::ostream& log);
  ~TrackerCore();
  TrackerCore(const TrackerCore&) = delete;
  TrackerCore& operator=(const TrackerCore&) = delete;

  TrackResult _run_tracking_core();
  void release_capture();  // the calling thread's (Tracker::release_capture)
  void store_result(const TrackResult& r);
  Lock lock() const { return lock_; }
  void request_relocation() { relocation_asked_.store(true); }
  void hint_position(double x, double y);
  void change_region(MinimapRegion region);
  MinimapRegion region() const;
  const std::string& map_id() const { return pairs_[lock_.map]->id; }
  Tracker::SiftFreeFrames sift_free_frames() const { return {still_frames_, probed_frames_}; }
  const LearnedLook& look(int map) const { return looks_.at(map); }
  bool restore_look(int map, const LookState& state) { return looks_.at(map).restore(state); }
  void wait_for_full_map_index();

 private:
  friend class TrackerTestAccess;
  struct FrameQuery;
  struct Fix {
    int x, y;
    std::optional<double> scale = std::nullopt;    // map pixels per captured pixel, when known
    double confidence = 0.0;                       // 0-1, see fix_confidence.h
    int map = 0;                                   // the map x, y lie on
    std::optional<double> heading = std::nullopt;  // clockwise from map up, when measured
    // The scale was measured on a broad correlation peak: it is taken as it
    // is, never as a zoom to predict with.
    bool loose_scale = false;
    bool soft_look = false;  // placed by the coarse shapes alone (the probe's soft look)
  };
  // A pose found on this frame, before the acceptance rules.
  struct Candidate {
    double x, y;
    std::optional<double> heading;
    int matches = 0;  // the pairs the pose was fitted to
    int inliers = 0;
    bool ambiguous = false;       // another pose elsewhere had nearly as much support
    bool voted = false;           // found by pose voting, not by the ratio test
    std::optional<double> scale;  // map pixels per captured pixel
    double confidence = 0.0;      // 0-1
    int map = 0;                  // the map x, y lie on
  };
  // What the last frame step that got as far as matching decided.
  struct FrameInfo {
    int raw_kp_count = 0;
    bool force_fullmap = false;
    int train_size = 0;  // anchors searched
  };

  // Over `atlas`, which the tracker owns when `own_atlas` holds it.
  TrackerCore(const Settings& settings, std::vector<const MapPair*> pairs,
              std::unique_ptr<AnchorAtlas> own_atlas, const AnchorAtlas* atlas,
              MinimapRegion region, CaptureFactory capture_factory, std::ostream& log);
  // The map this frame works on, and every map's anchors.
  const MapPair& map() const { return *pairs_[map_]; }
  const AnchorSet& anchors() const { return atlas_->anchors; }
  // A pose's centre in atlas pixels as a place on one map.
  void place_on_map(Candidate& c) const;

  // Frame step stages (frame_step.cpp).
  TrackResult frame_step();
  void apply_requests();
  TrackState state_of(const TrackResult& r) const;
  double confidence_of(const TrackResult& r) const;
  cv::Mat grab_minimap();
  void count_blackout_frame();
  FrameQuery prepare_query(const cv::Mat& minimap_gray, double prep_ms_so_far, StageTimes& times);
  // A frame placed by registering the minimap where the last fixes predict
  // it, without SIFT; nullopt runs the full step. `after_full_step`: the
  // full step found nothing, and only a placement that stands out in the
  // wider look is taken. The frame's soft image (frame_soft_image) gives
  // the soft look when the template feature image `minimap_tpl` places
  // nothing. `heading`: where to start the heading search instead of the
  // turn the motion predicts.
  std::optional<Fix> place_without_sift(const cv::Mat& minimap_tpl, const cv::Mat& mask,
                                        const Lock& lock, bool after_full_step = false,
                                        std::optional<double> heading = std::nullopt);
  // The one place where a frame's outcome becomes what the next frames
  // predict from: the heading, the motion the probe follows and the drift
  // the hold goes on with. The stages before it only find.
  // `relocated`: the fix was searched for afresh, not from the lock.
  void commit(const Lock& lock, const std::optional<Fix>& fix, bool relocated = false);
  void remember_motion(const std::optional<Fix>& fix);
  // The motion ends at this lock: it was fixed on the last frame and no
  // other result was stored since (`bridged`: or it is held over at most
  // SIFT_PROBE_BRIDGE frames since).
  bool motion_describes(const Lock& lock, bool bridged = false) const;
  void learn_overlay(const cv::Mat& gray, bool placed);
  // Whether the next frame step will likely search the whole map, and
  // whether it may take its time.
  bool expects_whole_map() const;
  bool at_leisure() const;
  // The move per frame between the last fixes (across lost frames, a frame's
  // share of it), each step counting half as much as the next; kept through
  // lost frames. Not for a jump (commit drops the drift then).
  void remember_drift(const Lock& lock, const std::optional<Fix>& fix, double turn_deg);
  // How far a candidate lies from where the player should be now, going on
  // as the last fixes moved, or as far turned the way the candidate's
  // heading says; on a minimap that keeps north up, or whose heading is not
  // the way the player walks, beyond where a player at that pace could have
  // gone any way.
  double distance_off_course(const Lock& lock, const Candidate& c) const;
  // Whether the last heading is about the way the last fixes moved: a
  // minimap that turns with the player. A camera swung or a player walking
  // sideways turns the minimap without turning the way.
  bool heading_shows_way() const;
  // Degrees clockwise from the last heading to `heading` (0 when either is
  // not known).
  double turn_from_last_heading(const std::optional<double>& heading) const;
  // An unchanged minimap gives the last fix again without SIFT.
  bool shows_last_fix_again(const cv::Mat& gray, const cv::Mat& mask, const Lock& lock);
  void remember_fixed_minimap(const cv::Mat& gray, const Fix& fix);
  // The minimap's grey for matching: in the learnt look where that is in use.
  cv::Mat matching_grey(const cv::Mat& minimap_bgr, const cv::Mat& gray_raw) const;
  // A trusted fix teaches the look of its map now and then.
  void learn_look(const cv::Mat& minimap_bgr, const cv::Mat& mask, const Fix& fix);
  bool template_due(bool force_fullmap, double texture);
  bool leave_occlusion();  // true: this frame relocates on the whole map
  bool enters_occlusion(bool found, int raw_kp_count);  // true: hold, now occluded
  TrackResult result_without_fix(Lock lock) const;
  void record_profile(StageTimes& times, int nq, int nt);
  MinimapCapture& _get_capture_handle();

  // Anchor matching and pose acceptance (anchor_matching.cpp).
  bool _force_fullmap_match_state(const Lock& lock) const;
  TrainSet _select_train_kp_des_state(const Lock& lock);
  // The anchors under the minimap where its motion predicts it, when that
  // is known and smaller than the usual window.
  std::optional<TrainSet> tight_window(const Lock& lock);
  std::optional<Fix> match_anchors(const FrameQuery& q, const TrainSet& train, const Lock& lock,
                                   bool force_fullmap, StageTimes& times);
  std::optional<Candidate> ratio_test_candidate(const FrameQuery& q,
                                                const std::vector<std::vector<Neighbour>>& lists,
                                                bool force_fullmap);
  std::optional<Candidate> candidate_from_pose(const FrameQuery& q, const cv::Mat& H, int matches,
                                               int inliers) const;
  bool accepted(const Candidate& c, const Lock& lock, bool force_fullmap) const;
  std::optional<Fix> confirm_far_hit(const Candidate& c, const Lock& lock, bool force_fullmap);
  // A weak pose (fewer than SIFT_RELOC_STRONG_INLIERS inliers) must show the
  // map under it: this frame's minimap laid on the map there agrees with it.
  // `agreement`: view_agreement's at its pose.
  bool view_agrees(const Candidate& c, std::optional<double> agreement) const;
  // A far hit SIFT fitted to more than half of SIFT_RELOC_STRONG_INLIERS
  // inliers whose view agrees with the map by SIFT_RELOC_AT_ONCE_AGREEMENT:
  // taken without waiting for the next frame.
  bool seen_at_once(const Candidate& c, std::optional<double> agreement) const;
  // Fewer than SIFT_RELOC_STRONG_INLIERS inliers, but fitted by SIFT.
  bool is_weak(const Candidate& c) const;
  // More than half of SIFT_RELOC_STRONG_INLIERS inliers.
  bool fairly_strong(const Candidate& c) const;
  // soft_view_agreement at the pose of `c`; none without a heading and scale.
  std::optional<double> view_agreement(const Candidate& c);
  // A pose of at most half of SIFT_RELOC_STRONG_INLIERS inliers, when
  // SIFT_WEAK_POSE_POLISH refines what such a pose measures.
  bool polishes(const Candidate& c) const;
  // Such a pose keeps the scale a pose of more inliers measured on its map
  // a few frames before.
  std::optional<double> polished_scale(const Candidate& c) const;
  // Where such a pose centres the minimap once its blurred grey is
  // registered on the map's around it; none when that finds nothing.
  std::optional<cv::Point2d> polished_centre(const Candidate& c);
  // Without a lock on smooth ground: the whole maps searched on the blurred
  // grey, as a far hit (none when SIFT_RELOC_SOFT_MIN_SCORE is 0; before a
  // fix has measured the scale, at the next scale of a sweep). A place that
  // stands out under the bar is a far hit only if the template feature image
  // `minimap_tpl` registers there too.
  std::optional<Fix> relocate_on_soft_ground(const cv::Mat& minimap_tpl, const cv::Mat& mask,
                                             const Lock& lock);
  // A lock on smooth ground that neither the probe nor the full step placed
  // the frame from: the same search around it only, as far as the player may
  // have gone; a place found is near, as a local fix is. One that stands out
  // but scores under the bar still gives the probe its heading.
  std::optional<Fix> find_near_lock_on_soft_ground(const cv::Mat& minimap_tpl, const cv::Mat& mask,
                                                   const Lock& lock);
  // This frame's minimap (grey after CLAHE) as soft_image blurs it, made
  // once, when something first needs it.
  const cv::Mat& frame_soft_image();
  std::vector<double> soft_search_headings() const;
  // The soft searches' bars; `down_to_probe_bar`: places standing out on
  // the probe's soft bar are found too, for the caller to check further.
  SoftSearchParams soft_search_params(bool down_to_probe_bar) const;
  // The probe's bars and margins (`after_full_step`: the wider look's alone).
  ProbeParams probe_params(bool after_full_step) const;
  // A soft search's place (searched at `scale`) registered exactly.
  std::optional<Candidate> soft_candidate(const SoftSearchHit& found, const cv::Mat& mask,
                                          double scale);
  // The candidate of a soft search's place registered at `hit`, carrying `scale`.
  Candidate soft_place(const SoftSearchHit& found, const ProbeHit& hit, double scale) const;
  // The same place registered on the template feature images instead, taken
  // only where it stands out in the probe's wider look.
  std::optional<Candidate> outline_candidate(const SoftSearchHit& found, const cv::Mat& minimap_tpl,
                                             const cv::Mat& mask, double scale);
  // This frame's soft image registered on map `on`'s around a pose (the
  // probe's soft look); none when nothing there scores p.min_score or the
  // place is off the map.
  std::optional<ProbeHit> register_soft_image(const MapPair& on, const cv::Mat& mask,
                                              cv::Point2d at, double heading, double scale,
                                              const ProbeParams& p);
  // The k nearest anchors of each query keypoint among `train`.
  std::vector<std::vector<Neighbour>> nearest_anchors(const FrameQuery& q, const TrainSet& train,
                                                      int k, int forest_checks);

  // Relocalisation by pose voting (relocalise.cpp).
  bool votes_on(const TrainSet& train) const;
  std::optional<Candidate> voted_candidate(const FrameQuery& q,
                                           const std::vector<std::vector<Neighbour>>& lists,
                                           const Lock& lock, bool force_fullmap);
  const AnchorKdForest* ready_full_map_index();
  void take_full_map_index();

  // Template-matching fallback (template_fallback.cpp).
  std::vector<double> _template_angle_candidates(bool global_mode) const;
  std::optional<MatchRecord> _match_template_over_angles(const cv::Mat& search,
                                                         const cv::Mat& templ, const cv::Mat& mask,
                                                         const std::vector<double>& angles) const;
  std::optional<MatchRecord> match_over_angles(const cv::Mat& search, const MaskedCorrelation* plan,
                                               const cv::Mat& templ, const cv::Mat& mask,
                                               const std::vector<double>& angles) const;
  // Where the template fallback places the minimap, and its heading.
  struct TemplateHit {
    cv::Point at;
    double heading;     // clockwise from map up
    double confidence;  // 0-1, from the correlation peaks
  };
  std::optional<TemplateHit> _run_template_fallback(const cv::Mat& minimap_tpl,
                                                    const cv::Mat& mask_gray, const Lock& lock,
                                                    bool force_fullmap);
  std::optional<MatchRecord> coarse_template_match(const cv::Mat& templ, const cv::Mat& mask,
                                                   const cv::Rect& window, double scale,
                                                   bool global_mode);
  const cv::Mat& scaled_logic_tpl(double scale);

  const TrackingOptions options_;            // read once: nothing is looked up by name per frame
  const std::vector<const MapPair*> pairs_;  // the maps, in set order
  const std::unique_ptr<AnchorAtlas> own_atlas_;
  const AnchorAtlas* atlas_;      // every map's anchors, in atlas pixels
  int map_ = 0;                   // the map of this frame's result
  MinimapRegion minimap_region_;  // written only by frame steps (apply_requests)
  CaptureFactory capture_factory_;
  std::ostream& log_;
  const int MAX_LOST_FRAMES;

  // The lock, written only by store_result, with the confidence of the
  // fix it holds.
  Lock lock_;
  double lock_confidence_ = 0.0;
  std::int64_t results_ = 0;  // results returned so far
  std::atomic<bool> relocation_asked_{false};
  // The player's requests, taken by the next frame step.
  mutable std::mutex requests_mutex_;
  std::optional<cv::Point2d> hinted_;
  std::optional<MinimapRegion> new_region_;

  // What this frame step found besides its result.
  struct FrameFindings {
    double confidence = 0.0;  // of this frame's fix
    bool held_back = false;   // a place found but not taken (far hit waiting, look-alike)
    // The minimap as matched (grey after CLAHE), its usable pixels, and its
    // soft image once something needed it (frame_soft_image).
    cv::Mat minimap_gray, mask, minimap_soft;
  };
  FrameFindings frame_;

  // State of the frame steps themselves.
  std::optional<double> last_align_angle_deg;  // clockwise from map up, [-180, 180)
  BlackoutRun blackout_;
  Relocation relocation_;
  SearchBackoff backoff_;           // whole-map searches of a lost tracker
  SearchBackoff template_backoff_;  // local template searches
  PendingHit pending_;
  Doubt doubt_;  // look-alikes of nearly equal support seen just before
  NorthUp north_up_;
  UnchangedMinimap unchanged_;
  ThreadBudget threads_;
  StaticOverlay overlay_;              // what stays put on the minimap: left out of the probe
  std::int64_t still_frames_ = 0;      // frames answered by an unchanged minimap
  std::int64_t probed_frames_ = 0;     // frames placed by the probe
  std::int64_t fullmap_misses_ = 0;    // full-map frames since the last fix
  std::optional<ProbeMotion> motion_;  // where the last fixes put the minimap
  double frame_clock_ = 0.0;           // this frame's capture time, as the motion counts it
  std::optional<cv::Point2d> drift_;   // map px per frame between the last two fixes
  std::vector<LearnedLook> looks_;     // per map
  std::int64_t look_fixes_ = 0;        // trusted fixes so far, of which every few teach
  ProbeSchedule probe_schedule_;
  // The last fix came from the coarse shapes alone: the soft look may place
  // the next frames without a full step first.
  bool on_soft_ground_ = false;
  // The scale the last pose of more than half of SIFT_RELOC_STRONG_INLIERS
  // inliers measured, on which map, and how many results had been returned.
  struct MeasuredScale {
    double scale = 0.0;  // 0: none yet
    int map = 0;
    std::int64_t at = 0;
  };
  MeasuredScale sift_scale_;
  double known_scale_ = 0.0;  // map px per captured px, as the last fix measured it; 0: never
  // The same, the last fix on each map (0: none yet; one a map): a cave's
  // map may be drawn at another scale than the overworld's.
  std::vector<double> map_scales_;
  // What the searches without a pose take: the scale the last fix on `map`
  // measured, else the last fix on any map.
  double scale_on(int map) const;
  std::int64_t soft_misses_ = 0;  // whole-map soft searches since the last fix that found nothing
  // The scales the soft search tries before any fix has measured one. Each
  // is found up to about 10 % off (a score of 0.9 where the exact scale has
  // 0.99), so steps of 1.2 leave no gap.
  static constexpr double kStartScaleRatio = 1.2;
  ScaleSweep start_scales_;
  Occlusion occlusion_;
  std::int64_t _profile_i = 0;
  FrameInfo last_info_;

  cv::Ptr<cv::SIFT> sift;
  // Over all anchors, built once on a helper thread at construction; until
  // it is ready, full-map frames search all anchors exactly.
  std::unique_ptr<AnchorKdForest> flann;
  std::future<CachedForest> flann_build_;        // read from its cache file or built
  std::unique_ptr<IntDescriptors> anchors_int_;  // exact local search when representable
  std::mt19937_64 _rng;
  // One capture per thread that steps frames (X11 and GDI handles belong to
  // the thread that made them); released by that thread (release_capture)
  // or with the tracker.
  std::mutex captures_mutex_;
  std::unordered_map<std::thread::id, std::unique_ptr<MinimapCapture>> captures_;

  double scaled_tpl_scale_ = 0.0;
  int scaled_tpl_map_ = -1;
  cv::Mat scaled_tpl_;
  std::unique_ptr<MaskedCorrelation> scaled_tpl_plan_;
};

}  // namespace mmt
