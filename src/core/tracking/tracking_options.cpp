/*
 * Builds the tracker's option structs from one settings record and refuses pairs of limits that
 * contradict each other. TrackingOptions::from_settings reads its own few fields and hands the
 * same record to the from_settings of each component, which returns a filled struct by value. The
 * numbers, flags and enum have no initialisers in their structs, so a new field of these kinds
 * holds an indeterminate value until it is assigned here. Building does not validate: check() is a
 * separate call, to be made on the finished options before they are relied on.
 */
#include "core/tracking/tracking_options.h"

#include <sstream>

#include "core/errors.h"
#include "core/map/map_data.h"

namespace mmt {

namespace {

// Narrows without a range check, so the setting's own range has to keep the value within an int.
// It serves the few fields declared int; the other whole numbers stay 64-bit.
int as_int(std::int64_t v) { return static_cast<int>(v); }

// The match is exact and case-sensitive. Any other text, "Affine" with a capital included, gives
// Similarity and raises no error.
PoseModel pose_model_named(const std::string& name) {
  if (name == "affine") return PoseModel::Affine;
  if (name == "homography") return PoseModel::Homography;
  return PoseModel::Similarity;
}

}  // namespace

MinimapOptions MinimapOptions::from_settings(const Settings& s) {
  MinimapOptions o;
  o.use_ellipse = setting_flag(s, "SIFT_MINIMAP_USE_INSCRIBED_ELLIPSE");
  o.ellipse_scale = setting_real(s, "SIFT_MINIMAP_ELLIPSE_SCALE");
  // A ratio to half the shorter side, not a length: 0.2 on a 200 by 180 minimap means a disc of
  // radius 18.
  o.centre_exclude_ratio = setting_real(s, "SIFT_MINIMAP_CENTER_EXCLUDE_RADIUS_RATIO");
  o.query_nfeatures = setting_int(s, "SIFT_QUERY_NFEATURES");
  o.query_max_edge = as_int(setting_int(s, "SIFT_QUERY_MAX_EDGE"));
  o.min_contrast = setting_real(s, "SIFT_MINIMAP_MIN_CONTRAST");
  o.min_keypoints = setting_int(s, "SIFT_MINIMAP_MIN_KP");
  o.blackout_max_mean = setting_real(s, "SIFT_TELEPORT_BLACKOUT_MAX_MEAN");
  o.blackout_max_std = setting_real(s, "SIFT_TELEPORT_BLACKOUT_MAX_STD");
  o.blackout_max_bright_ratio = setting_real(s, "SIFT_TELEPORT_BLACKOUT_MAX_BRIGHT_RATIO");
  return o;
}

PoseOptions PoseOptions::from_settings(const Settings& s) {
  PoseOptions o;
  // The name becomes an enum value once, here, so later code never compares strings to pick the
  // model.
  o.model = pose_model_named(setting_text(s, "SIFT_POSE_MODEL"));
  o.ransac_threshold = setting_real(s, "SIFT_RANSAC_THRESHOLD");
  o.min_scale = setting_real(s, "SIFT_POSE_MIN_SCALE");
  o.max_scale = setting_real(s, "SIFT_POSE_MAX_SCALE");
  o.max_anisotropy = setting_real(s, "SIFT_POSE_MAX_ANISOTROPY");
  return o;
}

AcceptOptions AcceptOptions::from_settings(const Settings& s) {
  AcceptOptions o;
  o.max_jump = setting_real(s, "SIFT_LOCAL_MAX_JUMP");
  o.jump_per_lost_frame = setting_real(s, "SIFT_LOCAL_JUMP_PER_LOST_FRAME");
  o.template_jump_scale = setting_real(s, "SIFT_TEMPLATE_JUMP_SCALE");
  o.weak_jump_share = setting_real(s, "SIFT_LOCAL_WEAK_JUMP_SHARE");
  o.min_inliers = setting_int(s, "SIFT_MIN_INLIER_COUNT");
  o.min_inlier_ratio = setting_real(s, "SIFT_MIN_INLIER_RATIO");
  o.weak_min_agreement = setting_real(s, "SIFT_WEAK_POSE_MIN_AGREEMENT");
  o.weak_polish = setting_flag(s, "SIFT_WEAK_POSE_POLISH");
  return o;
}

MatchOptions MatchOptions::from_settings(const Settings& s) {
  MatchOptions o;
  o.ratio = setting_real(s, "SIFT_MATCH_RATIO");
  o.min_match_count = setting_int(s, "SIFT_MIN_MATCH_COUNT");
  o.reloc_extra_min_match = setting_int(s, "SIFT_RELOC_EXTRA_MIN_MATCH");
  o.local_radius = setting_real(s, "SIFT_LOCAL_SEARCH_RADIUS");
  o.local_radius_grow = setting_real(s, "SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME");
  o.local_max_radius = setting_real(s, "SIFT_LOCAL_SEARCH_MAX_RADIUS");
  o.local_min_anchors = setting_int(s, "SIFT_LOCAL_MIN_ANCHORS");
  o.local_max_anchors = setting_int(s, "SIFT_LOCAL_MAX_ANCHORS");
  o.local_tight_margin = setting_real(s, "SIFT_LOCAL_TIGHT_MARGIN");
  // Read through the record's own int_or_zero, unlike the neighbouring keys. A 0 is a meaningful
  // value here: it asks for an unpredictable seed.
  o.random_seed = s.int_or_zero("SIFT_RANDOM_SEED");
  o.flann_checks = as_int(setting_int(s, "SIFT_FLANN_CHECKS"));
  o.local_exact = setting_flag(s, "SIFT_LOCAL_EXACT");
  // The setting is a count, but only whether it is positive is kept: 1 and 3 both give true, 0
  // gives false.
  o.detail_levels = setting_int(s, "SIFT_MAP_DETAIL_LEVELS") > 0;
  o.use_bf_below = setting_int(s, "SIFT_USE_BF_BELOW");
  o.force_fullmap_lost_frames = setting_int(s, "SIFT_FORCE_FULLMAP_LOST_FRAMES");
  return o;
}

RelocOptions RelocOptions::from_settings(const Settings& s) {
  RelocOptions o;
  o.voting = setting_flag(s, "SIFT_RELOC_VOTING");
  o.local_voting = setting_flag(s, "SIFT_LOCAL_VOTING");
  o.knn = as_int(setting_int(s, "SIFT_RELOC_KNN"));
  // Separate from the SIFT_FLANN_CHECKS that MatchOptions reads, so changing one leaves the other
  // as it was.
  o.flann_checks = as_int(setting_int(s, "SIFT_RELOC_FLANN_CHECKS"));
  o.min_votes = setting_int(s, "SIFT_RELOC_MIN_VOTES");
  o.bin_px = setting_real(s, "SIFT_RELOC_BIN_PX");
  o.ambiguity = setting_real(s, "SIFT_RELOC_AMBIGUITY");
  o.ambiguity_release = setting_real(s, "SIFT_RELOC_AMBIGUITY_RELEASE");
  o.strong_inliers = setting_int(s, "SIFT_RELOC_STRONG_INLIERS");
  o.confirm_far_hits = setting_flag(s, "SIFT_RELOC_CONFIRM_FAR_HITS");
  o.confirm_pose = setting_flag(s, "SIFT_RELOC_CONFIRM_POSE");
  o.at_once_agreement = setting_real(s, "SIFT_RELOC_AT_ONCE_AGREEMENT");
  o.until_fix = setting_flag(s, "SIFT_RELOC_UNTIL_FIX");
  o.soft_min_score = setting_real(s, "SIFT_RELOC_SOFT_MIN_SCORE");
  o.soft_min_margin = setting_real(s, "SIFT_RELOC_SOFT_MIN_MARGIN");
  // Counts black frames in a row. The thresholds that go with the black-frame test itself are in
  // MinimapOptions, under the same key prefix.
  o.blackout_min_frames = setting_int(s, "SIFT_TELEPORT_BLACKOUT_MIN_FRAMES");
  // These back off whole-map searches. TemplateOptions has fields of the same names, read from
  // SIFT_TEMPLATE_ keys, for its local searches.
  o.backoff_after = setting_int(s, "SIFT_LOST_BACKOFF_AFTER");
  o.backoff_max = setting_int(s, "SIFT_LOST_BACKOFF_MAX");
  o.backoff_skip_after = setting_int(s, "SIFT_LOST_BACKOFF_SKIP_AFTER");
  o.backoff_template = setting_flag(s, "SIFT_LOST_BACKOFF_TEMPLATE");
  return o;
}

OcclusionOptions OcclusionOptions::from_settings(const Settings& s) {
  OcclusionOptions o;
  o.max_kp = setting_int(s, "SIFT_UI_OCCLUDE_MAX_KP");
  o.min_frames = setting_int(s, "SIFT_UI_OCCLUDE_MIN_FRAMES");
  o.resume_min_kp = setting_int(s, "SIFT_UI_OCCLUDE_RESUME_MIN_KP");
  // Counts lost frames, unlike min_frames above, and 0 means the lock is never dropped for this
  // reason.
  o.clear_lock_after = setting_int(s, "SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES");
  return o;
}

ProbeOptions ProbeOptions::from_settings(const Settings& s) {
  ProbeOptions o;
  o.still_max_diff = setting_real(s, "SIFT_STILL_MAX_DIFF");
  o.enabled = setting_flag(s, "SIFT_PROBE");
  o.max_run = setting_int(s, "SIFT_PROBE_MAX_RUN");
  // Stored as read: a 0, which stands for "as max_run", is not replaced here, so whoever uses the
  // field must apply that fallback.
  o.sure_run = setting_int(s, "SIFT_PROBE_SURE_RUN");
  o.sure_score = setting_real(s, "SIFT_PROBE_SURE_SCORE");
  o.radius = setting_real(s, "SIFT_PROBE_RADIUS");
  o.max_turn = setting_real(s, "SIFT_PROBE_MAX_TURN");
  o.min_score = setting_real(s, "SIFT_PROBE_MIN_SCORE");
  o.min_margin = setting_real(s, "SIFT_PROBE_MIN_MARGIN");
  o.wide_min_margin = setting_real(s, "SIFT_PROBE_WIDE_MIN_MARGIN");
  o.soft_min_score = setting_real(s, "SIFT_PROBE_SOFT_MIN_SCORE");
  // A share of what the score lacks to 1, not a fixed margin: with a share of 0.5, a score of 0.9
  // gives 0.05.
  o.wide_shortfall_share = setting_real(s, "SIFT_PROBE_WIDE_SHORTFALL_SHARE");
  o.wide_radius = setting_real(s, "SIFT_PROBE_WIDE_RADIUS");
  o.wide_ring = setting_real(s, "SIFT_PROBE_WIDE_RING");
  o.bridge = setting_int(s, "SIFT_PROBE_BRIDGE");
  o.clock = setting_flag(s, "SIFT_PROBE_CLOCK");
  return o;
}

LookOptions LookOptions::from_settings(const Settings& s) {
  LookOptions o;
  o.learn = setting_flag(s, "SIFT_LOOK_LEARN");
  o.min_confidence = setting_real(s, "SIFT_LOOK_MIN_CONFIDENCE");
  return o;
}

TemplateOptions TemplateOptions::from_settings(const Settings& s) {
  TemplateOptions o;
  o.enabled = setting_flag(s, "SIFT_TEMPLATE_FALLBACK");
  o.global_every = setting_int(s, "SIFT_TEMPLATE_GLOBAL_EVERY");
  o.radius = setting_real(s, "SIFT_TEMPLATE_RADIUS");
  o.radius_grow = setting_real(s, "SIFT_TEMPLATE_RADIUS_GROW_PER_LOST_FRAME");
  // Zero or less counts as no cap in check(), so the value must not be taken as a plain upper
  // bound without testing for that.
  o.max_radius = setting_real(s, "SIFT_TEMPLATE_MAX_RADIUS");
  o.min_score = setting_real(s, "SIFT_TEMPLATE_MIN_SCORE");
  o.min_delta = setting_real(s, "SIFT_TEMPLATE_MIN_DELTA");
  o.local_scale = setting_real(s, "SIFT_TEMPLATE_LOCAL_SCALE");
  o.local_angle_span = setting_real(s, "SIFT_TEMPLATE_LOCAL_ANGLE_SPAN");
  o.local_angle_step = setting_real(s, "SIFT_TEMPLATE_LOCAL_ANGLE_STEP");
  o.global_scale = setting_real(s, "SIFT_TEMPLATE_GLOBAL_SCALE");
  o.global_min_score = setting_real(s, "SIFT_TEMPLATE_GLOBAL_MIN_SCORE");
  o.global_min_delta = setting_real(s, "SIFT_TEMPLATE_GLOBAL_MIN_DELTA");
  o.global_angle_span = setting_real(s, "SIFT_TEMPLATE_GLOBAL_ANGLE_SPAN");
  o.global_angle_step = setting_real(s, "SIFT_TEMPLATE_GLOBAL_ANGLE_STEP");
  o.global_angle_coarse_step = setting_real(s, "SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP");
  o.refine_margin = setting_int(s, "SIFT_TEMPLATE_REFINE_MARGIN");
  o.refine_angle_span = setting_real(s, "SIFT_TEMPLATE_REFINE_ANGLE_SPAN");
  o.refine_angle_step = setting_real(s, "SIFT_TEMPLATE_REFINE_ANGLE_STEP");
  o.backoff_after = setting_int(s, "SIFT_TEMPLATE_BACKOFF_AFTER");
  o.backoff_max = setting_int(s, "SIFT_TEMPLATE_BACKOFF_MAX");
  o.peak_suppress_radius = setting_int(s, "SIFT_TEMPLATE_PEAK_SUPPRESS_RADIUS");
  o.min_mask_pixels = setting_int(s, "SIFT_TEMPLATE_MIN_MASK_PIXELS");
  return o;
}

ProfileOptions ProfileOptions::from_settings(const Settings& s) {
  ProfileOptions o;
  o.enabled = setting_flag(s, "SIFT_TRACK_PROFILE");
  o.every = setting_int(s, "SIFT_TRACK_PROFILE_EVERY");
  o.log_path = setting_text(s, "SIFT_TRACK_PROFILE_LOG_PATH");
  // Collected along with log_path so that the log can be kept from overwriting a file the run
  // reads.
  o.log_inputs = run_input_files(s);
  o.print = setting_flag(s, "SIFT_TRACK_PROFILE_PRINT");
  // The same key as MatchOptions::use_bf_below. Both copies come from one record, so they agree as
  // long as neither is changed afterwards.
  o.use_bf_below = setting_int(s, "SIFT_USE_BF_BELOW");
  return o;
}

// The component calls only read the record, so their order is free. A new component needs its own
// line here, or its plain fields stay unset.
TrackingOptions TrackingOptions::from_settings(const Settings& s) {
  TrackingOptions o;
  o.max_lost_frames = setting_int(s, "MAX_LOST_FRAMES");
  o.local_single_thread = setting_flag(s, "SIFT_LOCAL_SINGLE_THREAD");
  o.clahe_limit = setting_real(s, "SIFT_CLAHE_LIMIT");
  o.minimap = MinimapOptions::from_settings(s);
  o.pose = PoseOptions::from_settings(s);
  o.accept = AcceptOptions::from_settings(s);
  o.match = MatchOptions::from_settings(s);
  o.reloc = RelocOptions::from_settings(s);
  o.occlusion = OcclusionOptions::from_settings(s);
  o.probe = ProbeOptions::from_settings(s);
  o.templ = TemplateOptions::from_settings(s);
  o.look = LookOptions::from_settings(s);
  o.profile = ProfileOptions::from_settings(s);
  return o;
}

namespace {

// The two value types are separate parameters because the pairs are doubles in some calls and
// 64-bit integers in others. `relation` is only wording for the message: the test is the caller's
// `ok`, and the two must be kept in step by hand.
template <typename A, typename B>
void require(bool ok, const char* key_a, A a, const char* relation, const char* key_b, B b) {
  // The message is built only on failure. A NaN on either side makes the callers' comparisons
  // false, so it ends in the error as well.
  if (ok) return;
  std::ostringstream os;
  // Reads like "settings: SIFT_POSE_MIN_SCALE (2) must be below SIFT_POSE_MAX_SCALE (1.5)".
  // Doubles print with the stream's default six significant digits, so two nearly equal values can
  // look the same in the message.
  os << "settings: " << key_a << " (" << a << ") must be " << relation << " " << key_b << " (" << b
     << ")";
  throw SettingsError(os.str());
}

}  // namespace

// Each key's own range is checked when a settings file is read; these are the
// limits that come in pairs, a lower one that must not pass its upper one.
void TrackingOptions::check() const {
  // Strict, so equal scales are refused too. The first failing pair throws, which means a record
  // with several conflicts reports them one at a time, in the order below.
  require(pose.min_scale < pose.max_scale, "SIFT_POSE_MIN_SCALE", pose.min_scale, "below",
          "SIFT_POSE_MAX_SCALE", pose.max_scale);
  // A cap of zero or less means no cap and must not be compared: radius 400 passes with cap 0,
  // passes with cap 400 and throws with cap 300.
  require(match.local_max_radius <= 0 || match.local_radius <= match.local_max_radius,
          "SIFT_LOCAL_SEARCH_RADIUS", match.local_radius, "at most", "SIFT_LOCAL_SEARCH_MAX_RADIUS",
          match.local_max_radius);
  require(match.local_max_anchors <= 0 || match.local_min_anchors <= match.local_max_anchors,
          "SIFT_LOCAL_MIN_ANCHORS", match.local_min_anchors, "at most", "SIFT_LOCAL_MAX_ANCHORS",
          match.local_max_anchors);
  // Here max_run is the lower limit despite its name, since a run of strong placements may last
  // longer than an ordinary one: 8 against a sure_run of 5 throws, against 0 it passes.
  require(probe.sure_run <= 0 || probe.max_run <= probe.sure_run, "SIFT_PROBE_MAX_RUN",
          probe.max_run, "at most", "SIFT_PROBE_SURE_RUN", probe.sure_run);
  // No value switches this test or the next one off, and both apply even when probe.enabled is
  // false.
  require(probe.radius <= probe.wide_radius, "SIFT_PROBE_RADIUS", probe.radius, "at most",
          "SIFT_PROBE_WIDE_RADIUS", probe.wide_radius);
  // Strict, unlike the radius test above: a ring equal to the wide radius is refused, so 0 and 0
  // fail here although a radius of 0 would pass there.
  require(probe.wide_ring < probe.wide_radius, "SIFT_PROBE_WIDE_RING", probe.wide_ring, "below",
          "SIFT_PROBE_WIDE_RADIUS", probe.wide_radius);
  // Follows the same no-cap rule as the local search radius, and is tested whether or not the
  // template fallback is enabled.
  require(templ.max_radius <= 0 || templ.radius <= templ.max_radius, "SIFT_TEMPLATE_RADIUS",
          templ.radius, "at most", "SIFT_TEMPLATE_MAX_RADIUS", templ.max_radius);
}

}  // namespace mmt
