#pragma once

// What the frame step and its stages take from the settings, one plain
// struct per component, read once when the tracker is made: no setting is
// looked up by name while tracking. `from_settings` reads the record (the
// settings table's compiled-in value where a record lacks a key: that table
// is the only place a default is written); `check` refuses values that
// contradict each other with a SettingsError naming the keys.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings/config.h"

namespace mmt {

// The model fitted to matched points. A minimap is a turned, scaled copy of
// the map: a similarity. An 8-parameter homography lets a few bunched inliers
// and one wrong match bend the pose and move the centre far away.
enum class PoseModel { Similarity, Affine, Homography };

// Minimap preparation: its mask, the black-frame test and the query image.
struct MinimapOptions {
  bool use_ellipse;                            // mask to the inscribed ellipse
  double ellipse_scale;                        // axis scale of that ellipse
  double centre_exclude_ratio;                 // centre disc radius / half the shorter side
  std::int64_t query_nfeatures;                // most SIFT features of a minimap; 0: no limit
  int query_max_edge;                          // px; longer minimaps are scaled down
  std::int64_t min_keypoints;                  // fewer: no feature matching this frame
  double min_contrast;                         // grey levels (std); fainter minimaps are stretched
  double blackout_max_mean, blackout_max_std;  // grey levels
  double blackout_max_bright_ratio;            // share of pixels of grey 24 or more
  static MinimapOptions from_settings(const Settings& s);
};

// Which poses are a minimap on the map.
struct PoseOptions {
  PoseModel model;
  double ransac_threshold;      // px
  double min_scale, max_scale;  // map px per captured px
  double max_anisotropy;
  static PoseOptions from_settings(const Settings& s);
};

// How far a fix may move, and what a fix needs.
struct AcceptOptions {
  double max_jump;             // map px at 0 lost frames
  double jump_per_lost_frame;  // map px
  double template_jump_scale;  // factor for template results
  double weak_jump_share;      // of the motion limit: farthest move of a local pose not
                               // overwhelmingly supported
  std::int64_t min_inliers;
  double min_inlier_ratio;
  double weak_min_agreement;  // of a weak pose's view with the map under it; 0: off
  bool weak_polish;  // a pose of few inliers: a recent scale kept, centred by the blurred grey
  static AcceptOptions from_settings(const Settings& s);
};

// Anchor matching of local and full-map frames.
struct MatchOptions {
  double ratio;
  std::int64_t min_match_count;
  std::int64_t reloc_extra_min_match;  // added on full-map frames without voting
  double local_radius, local_radius_grow, local_max_radius;  // map px; 0: all / no cap
  std::int64_t local_min_anchors, local_max_anchors;         // 0: no cap
  double local_tight_margin;  // captured px around the predicted footprint; 0: off
  std::int64_t random_seed;   // 0: unpredictable
  int flann_checks;
  bool local_exact;
  // The anchors hold the map at several levels of detail: the ratio test
  // compares with the nearest anchor at another place.
  bool detail_levels;
  std::int64_t use_bf_below;  // profile label
  std::int64_t force_fullmap_lost_frames;
  static MatchOptions from_settings(const Settings& s);
};

// Relocalisation by pose voting, and how far hits are trusted.
struct RelocOptions {
  bool voting, local_voting;
  int knn;
  int flann_checks;
  std::int64_t min_votes;
  double bin_px;  // map px
  double ambiguity;
  double ambiguity_release;  // the rival share that ends a doubt; 0: no doubt kept
  std::int64_t strong_inliers;
  bool confirm_far_hits;
  bool confirm_pose;         // a far hit's confirmation must see the minimap at its pose too
  double at_once_agreement;  // a far hit's view that needs no second frame; 0: off
  bool until_fix;
  double soft_min_score, soft_min_margin;   // the whole-map search on blurred grey; 0: off
  std::int64_t blackout_min_frames;         // black frames in a row before the next frame relocates
  std::int64_t backoff_after, backoff_max;  // failed whole-map searches; frames skipped (0: off)
  std::int64_t backoff_skip_after;          // failed whole-map searches before frames are skipped
  bool backoff_template;  // the whole-map template search on every backed-off search too
  static RelocOptions from_settings(const Settings& s);
};

// The minimap covered by game UI, and when the lock is dropped.
struct OcclusionOptions {
  std::int64_t max_kp, min_frames, resume_min_kp;
  std::int64_t clear_lock_after;  // lost frames; 0: never
  static OcclusionOptions from_settings(const Settings& s);
};

// Frames answered without SIFT.
struct ProbeOptions {
  double still_max_diff;  // grey levels; 0: off
  bool enabled;
  std::int64_t max_run;
  std::int64_t sure_run;  // a run of strong placements; 0: as max_run
  double sure_score;      // what a strong placement scores at least
  double radius;          // captured px
  double max_turn;        // degrees from the predicted heading
  double min_score, min_margin;
  double wide_min_margin;         // smooth ground's wider look; 0: off
  double soft_min_score;          // the look at the blurred grey images; 0: off
  double wide_shortfall_share;    // of 1 - score, as its margin near a perfect score
  double wide_radius, wide_ring;  // captured px
  std::int64_t bridge;            // frames without a fix the motion is kept over
  bool clock;                     // predict live captures over the time between them
  static ProbeOptions from_settings(const Settings& s);
};

// The game's look learnt from trusted fixes.
struct LookOptions {
  bool learn;             // learn it, and use it where it explains the map better
  double min_confidence;  // fixes below this confidence are never lessons
  static LookOptions from_settings(const Settings& s);
};

// The template-matching fallback.
struct TemplateOptions {
  bool enabled;
  std::int64_t global_every;
  double radius, radius_grow, max_radius;  // map px
  double min_score, min_delta, local_scale;
  double local_angle_span, local_angle_step;  // degrees
  double global_scale, global_min_score, global_min_delta;
  double global_angle_span, global_angle_step, global_angle_coarse_step;  // degrees
  std::int64_t refine_margin;                                             // map px
  double refine_angle_span, refine_angle_step;                            // degrees
  std::int64_t peak_suppress_radius, min_mask_pixels;
  // Local searches in a row that find nothing before they back off; frames
  // skipped at most (0: never).
  std::int64_t backoff_after, backoff_max;
  static TemplateOptions from_settings(const Settings& s);
};

// The timing profile.
struct ProfileOptions {
  bool enabled;
  std::int64_t every;
  std::string log_path;                           // blank: no log file
  std::vector<std::filesystem::path> log_inputs;  // the run's inputs: never written
  bool print;
  std::int64_t use_bf_below;
  static ProfileOptions from_settings(const Settings& s);
};

struct TrackingOptions {
  std::int64_t max_lost_frames;
  bool local_single_thread;  // frames near the lock run OpenCV's loops in line
  double clahe_limit;
  MinimapOptions minimap;
  PoseOptions pose;
  AcceptOptions accept;
  MatchOptions match;
  RelocOptions reloc;
  OcclusionOptions occlusion;
  ProbeOptions probe;
  TemplateOptions templ;
  LookOptions look;
  ProfileOptions profile;
  static TrackingOptions from_settings(const Settings& s);
  // Throws SettingsError for values that contradict each other.
  void check() const;
};

}  // namespace mmt
