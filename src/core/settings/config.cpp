// The settings record. Most of this file is data: the key table (every key
// with its kind and compiled-in value) and the range table of the numeric
// keys, kept side by side so that a key's value and limits are found in one
// place.

#include "core/settings/config.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "core/os/executable_path.h"
#include "core/os/file_time.h"
#include "core/os/user_folders.h"

namespace mmt {
namespace fs = std::filesystem;

namespace {

// A path value shipped as a file name inside the output folder.
struct OutFile {
  const char* name;
};

using Shipped =
    std::variant<std::monostate, bool, std::int64_t, double, const char*, OutFile, MinimapRegion>;

struct KeySpec {
  const char* key;
  SettingKind kind;
  bool shipped_present;  // false: known to readers but not in the compiled-in record
  Shipped shipped;
  bool nullable;  // a reader accepts "no value" (value-or-0, value-or-empty, flag, optional path)
};

constexpr auto I = SettingKind::Integer;
constexpr auto R = SettingKind::Real;
constexpr auto F = SettingKind::Flag;
constexpr auto T = SettingKind::Text;
constexpr auto P = SettingKind::Path;
constexpr auto G = SettingKind::Region;

std::int64_t i64(long long v) { return static_cast<std::int64_t>(v); }

// Every key of the compiled-in record with its shipped value. `_BASE` and
// `_OUT` are computed when the record is built.
const std::vector<KeySpec>& key_table() {
  static const std::vector<KeySpec> table = {
      {"PICK_SCREEN_COUNTDOWN_SEC", I, true, i64(5), false},
      {"MINIMAP", G, true, MinimapRegion{292, 1853, 150, 150}, false},
      {"WINDOW_GEOMETRY", T, true, "400x400+1500+100", false},
      {"VIEW_SIZE", I, true, i64(400), false},
      {"VIEW_MAP_HALF_SIZE", I, true, i64(400), false},
      {"LOGIC_MAP_PATH", P, true, OutFile{"milba_poi_overlay.png"}, false},
      {"DISPLAY_MAP_PATH", P, true, OutFile{"milba_caiji_overlay.png"}, false},
      {"LOGIC_MAP_MASK_PATH", P, true, std::monostate{}, true},
      {"SIFT_MASK_ALPHA_THRESHOLD", I, true, i64(16), false},
      {"SIFT_MASK_EDGE_SHRINK", I, true, i64(2), false},
      {"SIFT_ANCHORS_AUTO_NAME", F, true, true, true},
      {"SIFT_ANCHORS_PATH", P, true, OutFile{"sift_anchors.npz"}, true},
      {"MAX_LOST_FRAMES", I, true, i64(50), false},
      {"SIFT_REFRESH_RATE", I, true, i64(33), false},
      {"SIFT_CLAHE_LIMIT", R, true, 3.0, false},
      {"SIFT_MATCH_RATIO", R, true, 0.86, false},
      {"SIFT_MIN_MATCH_COUNT", I, true, i64(6), false},
      {"SIFT_RANSAC_THRESHOLD", R, true, 8.0, false},
      {"SIFT_MAP_NFEATURES", I, true, i64(120000), true},
      // Anchor extraction in overlapping tiles when the whole image's SIFT
      // pyramids would need more memory than this (0: never in tiles).
      {"SIFT_MAP_TILE_BUDGET_MB", I, true, i64(1024), true},
      {"SIFT_MAP_MAX_MEGAPIXELS", I, true, i64(270), false},
      {"SIFT_MAP_TILE_OVERLAP", I, true, i64(192), false},
      {"SIFT_QUERY_NFEATURES", I, true, i64(360), true},
      {"SIFT_QUERY_MAX_EDGE", I, true, i64(224), false},
      {"SIFT_MINIMAP_USE_INSCRIBED_ELLIPSE", F, true, true, true},
      {"SIFT_MINIMAP_ELLIPSE_SCALE", R, true, 0.98, false},
      {"SIFT_MINIMAP_CENTER_EXCLUDE_RADIUS_RATIO", R, true, 0.17, false},
      {"SIFT_LOCAL_SEARCH_RADIUS", R, true, i64(400), false},
      {"SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", R, true, i64(28), false},
      {"SIFT_LOCAL_SEARCH_MAX_RADIUS", R, true, i64(760), false},
      {"SIFT_LOCAL_MIN_ANCHORS", I, true, i64(500), false},
      {"SIFT_LOCAL_MAX_ANCHORS", I, true, i64(12000), true},
      {"SIFT_LOCAL_MAX_JUMP", R, true, 170.0, false},
      {"SIFT_LOCAL_JUMP_PER_LOST_FRAME", R, true, 36.0, false},
      {"SIFT_MIN_INLIER_COUNT", I, true, i64(5), false},
      {"SIFT_MIN_INLIER_RATIO", R, true, 0.4, false},
      {"SIFT_FLANN_CHECKS", I, true, i64(22), false},
      // Local windows: exact neighbours (true) or a KD-forest built on the
      // window every frame and searched with SIFT_FLANN_CHECKS (false).
      {"SIFT_LOCAL_EXACT", F, true, true, true},
      // Plausible poses: scale of the captured minimap on the map, and the
      // largest ratio between how much its sides are stretched.
      {"SIFT_POSE_MIN_SCALE", R, true, 1.0 / 3.0, false},
      {"SIFT_POSE_MAX_SCALE", R, true, 3.0, false},
      {"SIFT_POSE_MAX_ANISOTROPY", R, true, 2.0, false},
      {"SIFT_USE_BF_BELOW", I, true, i64(3500), false},
      {"SIFT_FORCE_FULLMAP_LOST_FRAMES", I, true, i64(10), false},
      {"SIFT_TELEPORT_BLACKOUT_MIN_FRAMES", I, true, i64(2), false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_MEAN", R, true, 8.0, false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_STD", R, true, 8.0, false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_BRIGHT_RATIO", R, true, 0.012, false},
      {"SIFT_UI_OCCLUDE_MAX_KP", I, true, i64(4), false},
      {"SIFT_UI_OCCLUDE_MIN_FRAMES", I, true, i64(8), false},
      {"SIFT_UI_OCCLUDE_RESUME_MIN_KP", I, true, i64(10), false},
      {"SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", I, true, i64(45), false},
      {"SIFT_MINIMAP_MIN_KP", I, true, i64(8), false},
      {"SIFT_RELOC_EXTRA_MIN_MATCH", I, true, i64(5), false},
      // The pose fitted to matches: "similarity" (a minimap is a turned,
      // scaled copy of the map), "affine" (a minimap that skews) or
      // "homography" (the single-shot form, for comparison).
      {"SIFT_POSE_MODEL", T, true, "similarity", false},
      // Full-map frames: pose voting among the k nearest anchors of every
      // query keypoint (false: the ratio test and extra matches only).
      {"SIFT_RELOC_VOTING", F, true, true, true},
      {"SIFT_LOCAL_VOTING", F, true, true, true},
      {"SIFT_RELOC_KNN", I, true, i64(5), false},
      {"SIFT_RELOC_FLANN_CHECKS", I, true, i64(64), false},
      {"SIFT_RELOC_MIN_VOTES", I, true, i64(5), false},
      {"SIFT_RELOC_BIN_PX", R, true, 32.0, false},
      {"SIFT_RELOC_AMBIGUITY", R, true, 0.8, false},
      // A far hit below this many inliers waits for the next frame to agree.
      {"SIFT_RELOC_STRONG_INLIERS", I, true, i64(12), false},
      {"SIFT_RELOC_CONFIRM_FAR_HITS", F, true, true, true},
      // Relocation after a loading screen or a panel lasts until a fix
      // (false: one frame).
      {"SIFT_RELOC_UNTIL_FIX", F, true, true, true},
      // A minimap that differs from the one of the last fix by at most this
      // mean (smoothed grey levels) gives that fix again without SIFT (0: off).
      {"SIFT_STILL_MAX_DIFF", R, true, 1.0, false},
      // Frames placed without SIFT by registering the minimap where the last
      // fixes predict it, at most SIFT_PROBE_MAX_RUN in a row (false: SIFT on
      // every frame whose minimap changed).
      {"SIFT_PROBE", F, true, true, true},
      {"SIFT_PROBE_MAX_RUN", I, true, i64(4), false},
      {"SIFT_PROBE_RADIUS", R, true, 12.0, false},
      {"SIFT_PROBE_MIN_SCORE", R, true, 0.45, false},
      {"SIFT_PROBE_MIN_MARGIN", R, true, 0.12, false},
      {"SIFT_TEMPLATE_FALLBACK", F, true, true, true},
      // While relocating without a fix, the whole-map template search runs
      // on every n-th frame only (1: every frame).
      {"SIFT_TEMPLATE_GLOBAL_EVERY", I, true, i64(3), false},
      {"SIFT_TEMPLATE_RADIUS", R, true, 230.0, false},
      {"SIFT_TEMPLATE_RADIUS_GROW_PER_LOST_FRAME", R, true, 32.0, false},
      {"SIFT_TEMPLATE_MAX_RADIUS", R, true, 620.0, false},
      {"SIFT_TEMPLATE_MIN_SCORE", R, true, 0.79, false},
      {"SIFT_TEMPLATE_MIN_DELTA", R, true, 0.01, false},
      {"SIFT_TEMPLATE_LOCAL_SCALE", R, true, 0.55, false},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_SPAN", R, true, 30.0, false},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_STEP", R, true, 10.0, false},
      {"SIFT_TEMPLATE_GLOBAL_SCALE", R, true, 0.14, false},
      {"SIFT_TEMPLATE_GLOBAL_MIN_SCORE", R, true, 0.73, false},
      {"SIFT_TEMPLATE_GLOBAL_MIN_DELTA", R, true, 0.006, false},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_SPAN", R, true, 180.0, false},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_STEP", R, true, 15.0, false},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP", R, true, 30.0, false},
      {"SIFT_TEMPLATE_REFINE_MARGIN", I, true, i64(128), false},
      {"SIFT_TEMPLATE_REFINE_ANGLE_SPAN", R, true, 6.0, false},
      {"SIFT_TEMPLATE_REFINE_ANGLE_STEP", R, true, 2.0, false},
      {"SIFT_TEMPLATE_PEAK_SUPPRESS_RADIUS", I, true, i64(18), false},
      {"SIFT_TEMPLATE_JUMP_SCALE", R, true, 1.35, false},
      {"SIFT_TEMPLATE_MIN_MASK_PIXELS", I, true, i64(80), false},
      {"SIFT_SHOW_FPS", F, true, true, true},
      {"SIFT_TRACK_PROFILE", F, true, false, true},
      {"SIFT_TRACK_PROFILE_EVERY", I, true, i64(25), false},
      {"SIFT_TRACK_PROFILE_LOG_PATH", P, true, OutFile{"sift_track_profile.txt"}, true},
      {"SIFT_TRACK_PROFILE_PRINT", F, true, false, true},
      {"SIFT_DISPLAY_INTERP_MS", I, true, i64(33), true},
      {"SIFT_DISPLAY_SMOOTH_TAU", R, true, 0.11, false},
      {"SIFT_DISPLAY_TELEPORT_PX", R, true, 200.0, false},
      {"SIFT_TRACK_IN_BACKGROUND", F, false, std::monostate{}, true},
      // Extension: a CSV route log appended on every result hand-off (off when no value).
      {"SIFT_TRACK_LOG_PATH", P, true, std::monostate{}, true},
      // Extension: the live position feed for other programs (off when no port).
      {"SIFT_FEED_PORT", I, true, std::monostate{}, true},
      {"SIFT_FEED_BIND", T, true, "127.0.0.1", false},
  };
  return table;
}

// Ranges of the numeric keys, checked when a settings file is read: values
// outside them overflow, build huge lists or allocate without bound (an angle
// step of 1e-9, a template scale of 40, 3000000000 lost frames). `zero_ok`:
// 0 is also allowed (it switches the feature off).
struct KeyRange {
  const char* key;
  double lo, hi;
  bool zero_ok;
};

const std::vector<KeyRange>& range_table() {
  static const std::vector<KeyRange> table = {
      {"PICK_SCREEN_COUNTDOWN_SEC", -3600, 3600, false},
      {"VIEW_SIZE", 50, 4000, false},
      {"VIEW_MAP_HALF_SIZE", 1, 100000, false},
      {"SIFT_MASK_ALPHA_THRESHOLD", -1, 255, false},
      {"SIFT_MASK_EDGE_SHRINK", 0, 1000, false},
      {"MAX_LOST_FRAMES", 0, 1e6, false},
      {"SIFT_REFRESH_RATE", 0, 60000, false},
      {"SIFT_CLAHE_LIMIT", 0, 1000, false},
      {"SIFT_MATCH_RATIO", 0, 1, false},
      {"SIFT_MIN_MATCH_COUNT", 0, 100000, false},
      {"SIFT_RANSAC_THRESHOLD", 0.001, 10000, false},
      {"SIFT_MAP_NFEATURES", 0, 1e7, false},
      {"SIFT_QUERY_NFEATURES", 0, 100000, false},
      {"SIFT_QUERY_MAX_EDGE", 8, 8192, false},
      {"SIFT_MINIMAP_ELLIPSE_SCALE", 0.05, 1.5, false},
      {"SIFT_MINIMAP_CENTER_EXCLUDE_RADIUS_RATIO", 0, 1, false},
      {"SIFT_LOCAL_SEARCH_RADIUS", 0, 1e6, false},
      {"SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", 0, 1e5, false},
      {"SIFT_LOCAL_SEARCH_MAX_RADIUS", 0, 1e6, false},
      {"SIFT_LOCAL_MIN_ANCHORS", 0, 1e8, false},
      {"SIFT_LOCAL_MAX_ANCHORS", 0, 1e8, false},
      {"SIFT_LOCAL_MAX_JUMP", 0, 1e6, false},
      {"SIFT_LOCAL_JUMP_PER_LOST_FRAME", 0, 1e5, false},
      {"SIFT_MIN_INLIER_COUNT", 0, 100000, false},
      {"SIFT_MIN_INLIER_RATIO", 0, 1, false},
      {"SIFT_FLANN_CHECKS", 1, 100000, false},
      {"SIFT_POSE_MIN_SCALE", 0, 1000, false},
      {"SIFT_POSE_MAX_SCALE", 0, 1000, false},
      {"SIFT_POSE_MAX_ANISOTROPY", 1, 1000, false},
      {"SIFT_USE_BF_BELOW", 0, 1e12, false},
      {"SIFT_FORCE_FULLMAP_LOST_FRAMES", 0, 1e6, false},
      {"SIFT_RELOC_KNN", 1, 8, false},
      {"SIFT_STILL_MAX_DIFF", 0, 255, true},
      {"SIFT_PROBE_MAX_RUN", 0, 1000, true},
      {"SIFT_PROBE_RADIUS", 1, 1000, false},
      {"SIFT_PROBE_MIN_SCORE", 0, 1, false},
      {"SIFT_PROBE_MIN_MARGIN", 0, 1, true},
      {"SIFT_MAP_TILE_BUDGET_MB", 64, 1 << 20, true},
      {"SIFT_MAP_MAX_MEGAPIXELS", 1, 100000, false},
      {"SIFT_MAP_TILE_OVERLAP", 0, 4096, false},
      {"SIFT_TEMPLATE_GLOBAL_EVERY", 1, 1000, false},
      {"SIFT_RELOC_FLANN_CHECKS", 1, 100000, false},
      {"SIFT_RELOC_MIN_VOTES", 2, 10000, false},
      {"SIFT_RELOC_BIN_PX", 1, 100000, false},
      {"SIFT_RELOC_AMBIGUITY", 0, 1, true},
      {"SIFT_RELOC_STRONG_INLIERS", 0, 100000, false},
      {"SIFT_TELEPORT_BLACKOUT_MIN_FRAMES", 0, 1e6, false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_MEAN", 0, 255, false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_STD", 0, 255, false},
      {"SIFT_TELEPORT_BLACKOUT_MAX_BRIGHT_RATIO", 0, 1, false},
      {"SIFT_UI_OCCLUDE_MAX_KP", 0, 100000, false},
      {"SIFT_UI_OCCLUDE_MIN_FRAMES", 0, 1e6, false},
      {"SIFT_UI_OCCLUDE_RESUME_MIN_KP", 0, 100000, false},
      {"SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", 0, 1e6, false},
      {"SIFT_MINIMAP_MIN_KP", 0, 100000, false},
      {"SIFT_RELOC_EXTRA_MIN_MATCH", 0, 100000, false},
      {"SIFT_TEMPLATE_RADIUS", 0, 100000, false},
      {"SIFT_TEMPLATE_RADIUS_GROW_PER_LOST_FRAME", 0, 10000, false},
      {"SIFT_TEMPLATE_MAX_RADIUS", 0, 100000, false},
      {"SIFT_TEMPLATE_MIN_SCORE", -1, 1, false},
      {"SIFT_TEMPLATE_MIN_DELTA", 0, 2, false},
      {"SIFT_TEMPLATE_LOCAL_SCALE", 0.02, 1, false},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_SPAN", 0, 360, false},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_STEP", 0.5, 360, true},
      {"SIFT_TEMPLATE_GLOBAL_SCALE", 0.01, 1, false},
      {"SIFT_TEMPLATE_GLOBAL_MIN_SCORE", -1, 1, false},
      {"SIFT_TEMPLATE_GLOBAL_MIN_DELTA", 0, 2, false},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_SPAN", 0, 360, false},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_STEP", 0.5, 360, true},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP", 0.5, 360, true},
      {"SIFT_TEMPLATE_REFINE_MARGIN", 0, 10000, false},
      {"SIFT_TEMPLATE_REFINE_ANGLE_SPAN", 0, 180, false},
      {"SIFT_TEMPLATE_REFINE_ANGLE_STEP", 0.1, 180, true},
      {"SIFT_TEMPLATE_PEAK_SUPPRESS_RADIUS", 0, 10000, false},
      {"SIFT_TEMPLATE_JUMP_SCALE", 0, 100, false},
      {"SIFT_TEMPLATE_MIN_MASK_PIXELS", 0, 1e8, false},
      {"SIFT_TRACK_PROFILE_EVERY", -1e6, 1e6, false},
      {"SIFT_DISPLAY_INTERP_MS", -60000, 60000, false},
      {"SIFT_DISPLAY_SMOOTH_TAU", 0, 3600, false},
      {"SIFT_DISPLAY_TELEPORT_PX", 0, 1e6, false},
      {"SIFT_FEED_PORT", 1, 65535, false},
  };
  return table;
}

const KeySpec* find_spec(std::string_view key) {
  for (const auto& spec : key_table()) {
    if (key == spec.key) return &spec;
  }
  return nullptr;
}

std::string describe(const SettingValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "no value"; }
    std::string operator()(bool) const { return "a flag"; }
    std::string operator()(std::int64_t) const { return "an integer"; }
    std::string operator()(double) const { return "a real"; }
    std::string operator()(const std::string&) const { return "a text"; }
    std::string operator()(const MinimapRegion&) const { return "a minimap region"; }
  } visitor;
  return std::visit(visitor, v);
}

[[noreturn]] void conversion_error(std::string_view key, const SettingValue& v, const char* want) {
  throw SettingsError("setting " + std::string(key) + " holds " + describe(v) +
                      " and cannot be read as " + want);
}

bool is_zero_like(const SettingValue& v) { return !setting_truth(v); }

}  // namespace

// ---- record ---------------------------------------------------------------

const SettingValue* Settings::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Settings::set(std::string key, SettingValue value) {
  values_.insert_or_assign(std::move(key), std::move(value));
}

void Settings::erase(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

const SettingValue& Settings::lookup_required(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v) throw SettingsError("required setting " + std::string(key) + " is missing");
  return *v;
}

std::int64_t Settings::required_int(std::string_view key) const {
  return setting_to_int(key, lookup_required(key));
}
double Settings::required_real(std::string_view key) const {
  return setting_to_real(key, lookup_required(key));
}
std::string Settings::required_text(std::string_view key) const {
  return setting_to_text(key, lookup_required(key));
}
MinimapRegion Settings::required_region(std::string_view key) const {
  const SettingValue& v = lookup_required(key);
  if (const auto* r = std::get_if<MinimapRegion>(&v)) return *r;
  conversion_error(key, v, "a minimap region");
}

std::int64_t Settings::int_or(std::string_view key, std::int64_t fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_to_int(key, *v) : fallback;
}
double Settings::real_or(std::string_view key, double fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_to_real(key, *v) : fallback;
}
std::optional<std::string> Settings::text_or_none(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  return setting_to_text(key, *v);
}

std::int64_t Settings::int_or_zero(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v || is_zero_like(*v)) return 0;
  return setting_to_int(key, *v);
}
std::string Settings::text_or_empty(std::string_view key) const {
  const SettingValue* v = find(key);
  if (!v || is_zero_like(*v)) return {};
  return setting_to_text(key, *v);
}
bool Settings::flag(std::string_view key, bool fallback) const {
  const SettingValue* v = find(key);
  return v ? setting_truth(*v) : fallback;
}

bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// ---- conversions ----------------------------------------------------------

std::int64_t setting_to_int(std::string_view key, const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d) || std::fabs(*d) > 9.0e18) conversion_error(key, v, "an integer");
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  conversion_error(key, v, "an integer");
}

double setting_to_real(std::string_view key, const SettingValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  conversion_error(key, v, "a real number");
}

bool setting_truth(const SettingValue& v) {
  struct {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const MinimapRegion&) const { return true; }
  } visitor;
  return std::visit(visitor, v);
}

std::string setting_to_text(std::string_view key, const SettingValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    std::ostringstream os;
    os << *d;
    return os.str();
  }
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  conversion_error(key, v, "text");
}

// ---- run-time folders -----------------------------------------------------

fs::path _runtime_base_dir() {
#if defined(MMT_PACKAGED)
  return fs::absolute(executable_path()).parent_path();
#else
  // Development build: the folder of this source file, whatever the working folder.
  return fs::absolute(fs::path(MMT_CONFIG_SOURCE_FILE)).parent_path();
#endif
}

fs::path _resolve_out_dir() {
#if defined(MMT_PACKAGED)
  // An installed package cannot write beside its executable (/usr/bin): the
  // anchor cache would never be saved and every start would extract again.
  // There the user's cache folder takes the output folder's place.
  if (!is_portable_folder(_runtime_base_dir())) return user_cache_dir();
#endif
  return _runtime_base_dir() / "out";
}

Settings shipped_settings() { return shipped_settings(_resolve_out_dir()); }

Settings shipped_settings(const fs::path& out_dir) {
  Settings s;
  s.set("_BASE", out_dir.parent_path().string());
  s.set("_OUT", out_dir.string());
  for (const auto& spec : key_table()) {
    if (!spec.shipped_present) continue;
    struct {
      const fs::path& out;
      SettingValue operator()(std::monostate) const { return std::monostate{}; }
      SettingValue operator()(bool b) const { return b; }
      SettingValue operator()(std::int64_t i) const { return i; }
      SettingValue operator()(double d) const { return d; }
      SettingValue operator()(const char* t) const { return std::string(t); }
      SettingValue operator()(OutFile f) const { return (out / f.name).string(); }
      SettingValue operator()(const MinimapRegion& r) const { return r; }
    } visitor{out_dir};
    s.set(spec.key, std::visit(visitor, spec.shipped));
  }
  return s;
}

std::optional<SettingSpec> setting_spec(std::string_view key) {
  const KeySpec* spec = find_spec(key);
  if (!spec) return std::nullopt;
  SettingSpec out{spec->kind, spec->nullable, std::nullopt, {}};
  for (const KeyRange& r : range_table()) {
    if (key == r.key) out.range = SettingSpec::Range{r.lo, r.hi, r.zero_ok};
  }
  // Text keys that name one of a few forms.
  if (key == "SIFT_POSE_MODEL") out.choices = {"similarity", "affine", "homography"};
  return out;
}

const char* setting_kind_name(SettingKind kind) {
  switch (kind) {
    case SettingKind::Integer:
      return "a number (integer)";
    case SettingKind::Real:
      return "a number";
    case SettingKind::Flag:
      return "true or false (or a number)";
    case SettingKind::Text:
      return "a string";
    case SettingKind::Path:
      return "a string (file path)";
    case SettingKind::Region:
      return R"(an object {"top", "left", "width", "height"} of integers)";
  }
  return "?";
}

std::vector<const char*> known_setting_keys() {
  std::vector<const char*> keys;
  for (const auto& spec : key_table()) keys.push_back(spec.key);
  return keys;
}

}  // namespace mmt
