// The settings table: every key the program knows, one row each, with its
// group, unit, compiled-in value, range and meaning. It is the only place a
// key's value and limits are written: the record, the settings file's checks
// and the README's settings reference are all made from it.

#include "core/settings/key_table.h"

namespace mmt::settings_detail {

namespace {

constexpr auto I = SettingKind::Integer;
// A key that may hold a fraction. Most of these rows give a double, written with a decimal point
// even for round numbers (8.0, 50.0), but SIFT_LOCAL_SEARCH_RADIUS,
// SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME and SIFT_LOCAL_SEARCH_MAX_RADIUS give i64(400), i64(28)
// and i64(760). The kind therefore does not tell which type the compiled-in value is stored as:
// code that reads a real row has to cope with a std::int64_t as well as a double. Like the integer
// rows, each of these carries a numeric range.
constexpr auto R = SettingKind::Real;
// An on/off key. Its rows hold three bools side by side, and the compiler cannot notice when two
// are swapped: first the compiled-in value, then whether the key is in the record, then whether it
// takes "no value". SIFT_CLICK_THROUGH reads false, true, false: off, in the record, and "no
// value" not taken. SIFT_TRACK_IN_BACKGROUND reads true, false, true: on, not in the record, "no
// value" taken; it is the one row of the table kept out of the record. A flag has no limits, so
// the range column is any.
constexpr auto F = SettingKind::Flag;
// A key holding a string. Its range column is any, so the row itself limits nothing: the words a
// key accepts, such as similarity, affine or homography for SIFT_POSE_MODEL, and the form of a
// window geometry or a key combination stand only in the meaning, as prose. Adding a word to such
// a key means changing that sentence along with the code that interprets the string.
// SIFT_GAME_WINDOW is the text row that starts with std::monostate{} instead of a string; the
// three hotkeys start with a string but can be set to "no value".
constexpr auto T = SettingKind::Text;
// A key naming a file. The compiled-in value is either a bare file name wrapped in OutFile, as for
// the two map images, the anchor cache and the profile log, or std::monostate{} for files that are
// optional: the mask, the map set, the markers and the route log. The wrapper gives such a name a
// type of its own, so it stays distinct from the plain strings of the text rows; a new path row
// that gave a bare string would lose that difference.
constexpr auto P = SettingKind::Path;
// A rectangle key, used by the MINIMAP row alone. The four numbers are one MinimapRegion value,
// filled in the order in which that struct declares its members, so reordering the struct would
// silently change what 292 and 1853 mean here; the two 150s would hide the mistake, being equal.
// The range column holds one low and one high number for a single value and cannot describe four,
// which is why this row uses any.
constexpr auto G = SettingKind::Region;

// Gives an integer its exact type before it goes into a row. A bare 5 is an int, and the value
// column takes several types, among them bool, double and std::int64_t, so the conversion should
// not be left to overload rules; i64(5) settles it as an integer. The difference matters most in
// the real rows, where 400.0 and i64(400) are both accepted and stored as different types. The
// parameter is long long because std::int64_t is long on some platforms and long long on others; a
// literal of either width passes through unchanged.
std::int64_t i64(long long v) { return static_cast<std::int64_t>(v); }

// Numeric ranges, checked when a settings file is read: values outside them
// overflow, build huge lists or allocate without bound (an angle step of
// 1e-9, a template scale of 40, 3000000000 lost frames).
std::optional<SettingSpec::Range> in(double lo, double hi) {
  // The last member, false, says that 0 gets no special treatment: it passes only if the bounds
  // admit it. With in(8, 8192), the range of SIFT_QUERY_MAX_EDGE, 0 is outside; with in(0, 1e6) it
  // is the lower end. Bounds are doubles for integer keys too, which loses nothing here, because
  // doubles hold whole numbers exactly up to 2^53 and the largest bound in the table is 1e12. The
  // arguments are stored as given, with no check that lo is below hi, so swapped bounds would
  // compile and leave a range no number fits.
  return SettingSpec::Range{lo, hi, false};
}
// The same, and 0 too: it switches the feature off.
std::optional<SettingSpec::Range> in_or_0(double lo, double hi) {
  // Needed where the values just above 0 are harmful but 0 itself has a meaning, which one
  // interval cannot express. SIFT_MAP_TILE_BUDGET_MB uses in_or_0(64, 1 << 20): 1024 lies between
  // 64 and 1048576, 0 is admitted by the flag, and 32 is neither. Widening the range to in(0, 1 <<
  // 20) would let 32 in as well. Rows such as SIFT_RELOC_AMBIGUITY pass 0 as the lower bound too;
  // there the interval already reaches 0, and the flag marks it as a switch, not just the smallest
  // setting.
  return SettingSpec::Range{lo, hi, true};
}
// An empty optional, meaning that the row states no numeric limits; it is copied into the flag,
// text, path and region rows. Empty is different from a very wide range: code that uses the range
// column must test for a value before reading the bounds. The default constructor of std::optional
// is constexpr, so this object is ready before any dynamic initialisation runs, and key_table()
// can be called from another file's static initialiser without finding it unset.
const std::optional<SettingSpec::Range> any;

}  // namespace

// The table is a function-local static: the first call builds it, and later calls return the same
// object. C++ guarantees that threads arriving together wait for one construction, and if that
// throws, the next call tries again. Rows keep the order written here, but a group's rows are not
// all adjacent: "maps", "anchors", "view" and "matching" each resume after others, so a reader
// that wants sections has to gather by group. Nothing here rejects a key written twice. A row
// whose value is std::monostate{} must also say true for "no value", as all six such rows do.
const std::vector<KeyRow>& key_table() {
  // key, group, kind, unit, compiled-in value, in the record, takes "no value", range, meaning
  static const std::vector<KeyRow> table = {
      {"PICK_SCREEN_COUNTDOWN_SEC", "start", I, "s", i64(5), true, false, in(-3600, 3600),
       "Countdown before the screenshot for picking the minimap; 0 or less: the picker at once"},
      {"SIFT_REGION_REMEMBER", "start", F, "flag", true, true, false, any,
       "Keep the picked minimap region in the config folder; the next start uses it without "
       "countdown or picker, and opens the picker when it shows no minimap in the first frames"},
      {"SIFT_GAME_WINDOW", "start", T, "", std::monostate{}, true, true, any,
       "Follow the game's window, named by a part of its title or class: the minimap region is "
       "kept relative to the window, a resized window has the minimap found again, a closed "
       "one is waited for; empty: the region is in screen pixels"},
      {"SIFT_AUTO_MIN_CONFIDENCE", "start", R, "", 0.4, true, false, in(0, 1),
       "--auto takes the minimap found on the screen at this confidence or more; below it, the "
       "picker opens with the found rectangle drawn (Enter takes it)"},
      {"MINIMAP", "start", G, "screen px", MinimapRegion{292, 1853, 150, 150}, true, false, any,
       "The minimap's rectangle on the screen, used with --no-pick (X11: 16-bit coordinates)"},
      {"WINDOW_GEOMETRY", "view", T, "screen px", "400x400+1500+100", true, false, any,
       "Tracker window: WIDTHxHEIGHT+LEFT+TOP, sides 32 to 8192; moved onto a monitor when off "
       "every one"},
      {"VIEW_SIZE", "view", I, "px", i64(400), true, false, in(50, 4000),
       "Side of the square view and of the tracker canvas"},
      {"VIEW_MAP_HALF_SIZE", "view", I, "map px", i64(400), true, false, in(1, 100000),
       "Half side of the display-map crop shown; at least half of VIEW_SIZE"},
      {"LOGIC_MAP_PATH", "maps", P, "path", OutFile{"milba_poi_overlay.png"}, true, false, any,
       "Logic map image (PNG with alpha marking the map area, ideally); its name also names the "
       "anchor cache"},
      {"DISPLAY_MAP_PATH", "maps", P, "path", OutFile{"milba_caiji_overlay.png"}, true, false, any,
       "Display map image, the same size as the logic map"},
      {"LOGIC_MAP_MASK_PATH", "maps", P, "path", std::monostate{}, true, true, any,
       "Optional mask image over the logic map (above 127: map area); blank or no file: none"},
      {"SIFT_MAP_SET", "maps", P, "path", std::monostate{}, true, true, any,
       "Map-set file listing several maps ({\"maps\": [{\"id\", \"name\", \"logic\", "
       "\"display\", \"mask\"}]}, the first where a run starts); the tracker switches between "
       "them by itself. Each map's anchor cache is sift_anchors_ID.npz in the anchor cache's "
       "folder. Blank: the one map of LOGIC_MAP_PATH and DISPLAY_MAP_PATH"},
      {"SIFT_MASK_ALPHA_THRESHOLD", "maps", I, "alpha", i64(16), true, false, in(-1, 255),
       "Logic-map pixels with alpha above this are map area; -1: every pixel"},
      {"SIFT_MASK_EDGE_SHRINK", "maps", I, "map px", i64(2), true, false, in(0, 1000),
       "Radius by which the map area is eroded; 0: none"},
      {"SIFT_ANCHORS_AUTO_NAME", "anchors", F, "flag", true, true, true, any,
       "Name the anchor cache after the logic map in the output folder; false: SIFT_ANCHORS_PATH"},
      {"SIFT_ANCHORS_PATH", "anchors", P, "path", OutFile{"sift_anchors.npz"}, true, true, any,
       "Anchor cache file when automatic naming is off"},
      {"SIFT_FOREST_CACHE", "anchors", F, "flag", true, true, false, any,
       "Keep the whole-map search index (the KD-forest over every anchor, about 240 bytes an "
       "anchor) beside the anchor cache as NAME.npz.kdforest, so that a start reads it instead "
       "of building it again (1-2 s of CPU on a map of 120,000 anchors); false: built every run"},
      {"MAX_LOST_FRAMES", "tracking", I, "frames", i64(50), true, false, in(0, 1e6),
       "Frames without a fix during which the last position is still reported (inertial hold)"},
      {"SIFT_REFRESH_RATE", "tracking", I, "ms", i64(33), true, false, in(0, 60000),
       "Delay from one handled result to the next frame step"},
      {"SIFT_CLAHE_LIMIT", "tracking", R, "", 3.0, true, false, in(0, 1000),
       "CLAHE clip limit (8 x 8 tiles) for the logic map and every minimap; stored in the cache"},
      {"SIFT_MATCH_RATIO", "matching", R, "", 0.86, true, false, in(0, 1),
       "Ratio test: a match counts when its distance is below this times the second best's"},
      {"SIFT_MIN_MATCH_COUNT", "matching", I, "matches", i64(6), true, false, in(0, 100000),
       "Good matches needed before a pose is fitted"},
      {"SIFT_RANSAC_THRESHOLD", "matching", R, "px", 8.0, true, false, in(0.001, 10000),
       "RANSAC reprojection threshold of the pose fit"},
      {"SIFT_MAP_NFEATURES", "anchors", I, "features", i64(120000), true, true, in(0, 1e7),
       "Most SIFT anchors taken from the logic map; 0: no limit"},
      {"SIFT_MAP_DETAIL_LEVELS", "anchors", I, "levels", i64(0), true, false, in(0, 4),
       "Coarser levels of detail the logic map is also seen at for anchors (2 for a map image "
       "with more detail than the game's minimap: a wiki's or a map screen's); 0: the map as it "
       "is only; stored in the cache"},
      {"SIFT_MAP_DETAIL_STEP", "anchors", R, "", 0.67, true, false, in(0.3, 0.9),
       "Each coarser level's share of the one before (0.67: the map at 0.67 and 0.45 of its "
       "size); stored in the cache"},
      {"SIFT_MAP_TILE_BUDGET_MB", "anchors", I, "MB", i64(1024), true, true, in_or_0(64, 1 << 20),
       "Extract anchors in overlapping tiles when the whole map's SIFT pyramids would need more; "
       "0: never in tiles"},
      {"SIFT_MAP_MAX_MEGAPIXELS", "maps", I, "megapixels", i64(270), true, false, in(1, 100000),
       "Largest map file accepted; a larger one is refused before it is decoded"},
      {"SIFT_MAP_TILE_OVERLAP", "anchors", I, "map px", i64(192), true, false, in(0, 4096),
       "Overlap of neighbouring extraction tiles"},
      {"SIFT_QUERY_NFEATURES", "minimap", I, "features", i64(360), true, true, in(0, 100000),
       "Most SIFT features taken from a minimap (at least 64); 0: no limit"},
      {"SIFT_QUERY_MAX_EDGE", "minimap", I, "px", i64(224), true, false, in(8, 8192),
       "Longest edge of the minimap as SIFT sees it; larger minimaps are scaled down"},
      {"SIFT_MINIMAP_USE_INSCRIBED_ELLIPSE", "minimap", F, "flag", true, true, true, any,
       "Mask the minimap to its inscribed ellipse (round minimaps); false: no mask"},
      {"SIFT_MINIMAP_ELLIPSE_SCALE", "minimap", R, "", 0.98, true, false, in(0.05, 1.5),
       "Axis scale of that ellipse"},
      {"SIFT_MINIMAP_CENTER_EXCLUDE_RADIUS_RATIO", "minimap", R, "", 0.17, true, false, in(0, 1),
       "Radius of the masked centre disc (the player's arrow), as a share of half the shorter "
       "side"},
      {"SIFT_MINIMAP_MIN_CONTRAST", "minimap", R, "grey", 50.0, true, false, in_or_0(1, 128),
       "A minimap whose grey varies less (standard deviation under the mask) is stretched to it "
       "before matching, so that SIFT sees the faint texture of pale or hazy minimaps; 0: off"},
      {"SIFT_LOCAL_SINGLE_THREAD", "matching", F, "flag", true, true, true, any,
       "Run a frame that searches near the last position on the tracker's thread alone (whole-map "
       "frames use all cores): it costs the least CPU for a minimap; false: all cores always"},
      {"SIFT_LOCAL_SEARCH_RADIUS", "matching", R, "map px", i64(400), true, false, in(0, 1e6),
       "Half side of the square around the last position whose anchors are searched; 0: all"},
      {"SIFT_LOCAL_RADIUS_GROW_PER_LOST_FRAME", "matching", R, "map px", i64(28), true, false,
       in(0, 1e5), "Added to that half side per lost frame"},
      {"SIFT_LOCAL_SEARCH_MAX_RADIUS", "matching", R, "map px", i64(760), true, false, in(0, 1e6),
       "Cap on the grown half side; 0: none"},
      {"SIFT_LOCAL_TIGHT_MARGIN", "matching", R, "captured px", 48.0, true, false,
       in_or_0(1, 10000),
       "A frame right after a fix whose motion is known first searches only the anchors under "
       "the minimap where that motion puts it, widened by this margin on every side (a fraction "
       "of the window above on a dense map); when that finds nothing, the window above; 0: the "
       "window above always"},
      {"SIFT_LOCAL_MIN_ANCHORS", "matching", I, "anchors", i64(500), true, false, in(0, 1e8),
       "With fewer local anchors, all anchors are searched"},
      {"SIFT_LOCAL_MAX_ANCHORS", "matching", I, "anchors", i64(12000), true, true, in(0, 1e8),
       "With more local anchors, a random subset of this size; 0: no cap"},
      {"SIFT_RANDOM_SEED", "matching", I, "", i64(0), true, true, in(0, 2147483647),
       "Seed of that random subset, for replays that repeat exactly; 0: a new one every run"},
      {"SIFT_LOCAL_MAX_JUMP", "matching", R, "map px", 170.0, true, false, in(0, 1e6),
       "Farthest accepted move from the last position at 0 lost frames"},
      {"SIFT_LOCAL_JUMP_PER_LOST_FRAME", "matching", R, "map px", 36.0, true, false, in(0, 1e5),
       "Added to that distance per lost frame"},
      {"SIFT_LOCAL_WEAK_JUMP_SHARE", "matching", R, "", 0.25, true, false, in(0, 1),
       "While the lock lasts (not after a loading screen or a cover) and two fixes have shown "
       "the way the player goes, a pose with fewer than twice SIFT_RELOC_STRONG_INLIERS inliers "
       "is taken only within this share of the motion limit from where the player should be by "
       "now (the last position moved on as the last fixes moved, each step counting half as much "
       "as the one after it and the steps before a turn of the minimap turned with it, or, for a "
       "pose turned from the last heading, anywhere on the way of a player who turned so since; on "
       "a minimap that kept north up over ten fixes, or whose last heading was more than 30 "
       "degrees off the way the last fixes moved, anywhere a player at that pace reaches); "
       "farther, it is more often a look-alike, which the next frame sees again, than a sprint; "
       "1: anywhere within the limit"},
      {"SIFT_MIN_INLIER_COUNT", "matching", I, "inliers", i64(5), true, false, in(0, 100000),
       "Fewest inliers of an accepted pose"},
      {"SIFT_WEAK_POSE_MIN_AGREEMENT", "matching", R, "", 0.5, true, false, in(0, 1),
       "A pose with fewer than SIFT_RELOC_STRONG_INLIERS inliers is taken only where the "
       "minimap's blurred grey, laid on the map at that pose, correlates (zero mean, normalised) "
       "with the map's at least this much, in the better half of the cells of a 3 x 3 grid: a few "
       "matches agree by chance on ground the map does not show; 0: off"},
      {"SIFT_WEAK_POSE_POLISH", "matching", F, "flag", true, true, true, any,
       "A pose with at most half of SIFT_RELOC_STRONG_INLIERS inliers keeps the scale a pose "
       "of more inliers measured on its map within the last 30 frames, and its centre is "
       "taken where the minimap's blurred grey, registered on the map's within a few pixels "
       "of it, fits best (when that scores at least SIFT_PROBE_SOFT_MIN_SCORE): a homography "
       "fitted to a handful of matches is often a few pixels off, and its scale a few "
       "percent; false: the pose's own centre and scale"},
      {"SIFT_MIN_INLIER_RATIO", "matching", R, "", 0.4, true, false, in(0, 1),
       "Smallest share of inliers among the good matches of an accepted pose"},
      {"SIFT_FLANN_CHECKS", "matching", I, "checks", i64(22), true, false, in(1, 100000),
       "Leaf checks of the KD-forest search of local windows (exact search off)"},
      {"SIFT_LOCAL_EXACT", "matching", F, "flag", true, true, true, any,
       "Exact nearest anchors in local windows; false: a KD-forest built on the window each frame"},
      {"SIFT_POSE_MIN_SCALE", "matching", R, "map px per px", 1.0 / 3.0, true, false, in(0, 1000),
       "Smallest plausible scale of the minimap on the map"},
      {"SIFT_POSE_MAX_SCALE", "matching", R, "map px per px", 5.0, true, false, in(0, 1000),
       "Largest plausible scale of the minimap on the map (a minimap drawn at a quarter of the "
       "map image's resolution, with room for how a scale is measured)"},
      {"SIFT_POSE_MAX_ANISOTROPY", "matching", R, "", 2.0, true, false, in(1, 1000),
       "Largest ratio between how much a pose stretches the minimap's two axes"},
      {"SIFT_USE_BF_BELOW", "matching", I, "anchors", i64(3500), true, false, in(0, 1e12),
       "Profile label: searches of fewer anchors are labelled brute force, others FLANN"},
      {"SIFT_FORCE_FULLMAP_LOST_FRAMES", "relocalisation", I, "frames", i64(10), true, false,
       in(0, 1e6), "From this many lost frames on, the whole map is searched"},
      {"SIFT_TELEPORT_BLACKOUT_MIN_FRAMES", "relocalisation", I, "frames", i64(2), true, false,
       in(0, 1e6), "Black frames in a row after which the next frame relocates on the whole map"},
      {"SIFT_TELEPORT_BLACKOUT_MAX_MEAN", "relocalisation", R, "grey", 8.0, true, false, in(0, 255),
       "Black frame test: mean grey at most this"},
      {"SIFT_TELEPORT_BLACKOUT_MAX_STD", "relocalisation", R, "grey", 8.0, true, false, in(0, 255),
       "Black frame test: standard deviation at most this"},
      {"SIFT_TELEPORT_BLACKOUT_MAX_BRIGHT_RATIO", "relocalisation", R, "", 0.012, true, false,
       in(0, 1), "Black frame test: share of pixels of grey 24 or more at most this"},
      {"SIFT_UI_OCCLUDE_MAX_KP", "occlusion", I, "keypoints", i64(4), true, false, in(0, 100000),
       "A frame without a fix and with at most this many keypoints counts toward a covered "
       "minimap"},
      {"SIFT_UI_OCCLUDE_MIN_FRAMES", "occlusion", I, "frames", i64(8), true, false, in(0, 1e6),
       "Such frames in a row that declare the minimap covered (the position is held)"},
      {"SIFT_UI_OCCLUDE_RESUME_MIN_KP", "occlusion", I, "keypoints", i64(10), true, false,
       in(0, 100000), "Keypoints needed to leave the covered state"},
      {"SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", "occlusion", I, "frames", i64(45), true, false,
       in(0, 1e6), "At this many lost frames the last position is dropped; 0: never"},
      {"SIFT_MINIMAP_MIN_KP", "minimap", I, "keypoints", i64(8), true, false, in(0, 100000),
       "With fewer minimap keypoints the frame does no feature matching"},
      {"SIFT_RELOC_EXTRA_MIN_MATCH", "relocalisation", I, "matches", i64(5), true, false,
       in(0, 100000), "Extra good matches needed on whole-map frames without voting"},
      {"SIFT_POSE_MODEL", "matching", T, "", "similarity", true, false, any,
       "Pose fitted to matches: similarity, affine or homography"},
      {"SIFT_RELOC_VOTING", "relocalisation", F, "flag", true, true, true, any,
       "Whole-map frames vote for poses among the nearest anchors of every keypoint"},
      {"SIFT_LOCAL_VOTING", "relocalisation", F, "flag", true, true, true, any,
       "Local frames vote too when the ratio test finds nothing"},
      {"SIFT_RELOC_KNN", "relocalisation", I, "anchors", i64(5), true, false, in(1, 8),
       "Nearest anchors per keypoint that take part in voting"},
      {"SIFT_RELOC_FLANN_CHECKS", "relocalisation", I, "checks", i64(64), true, false,
       in(1, 100000), "Leaf checks of the whole-map KD-forest search"},
      {"SIFT_RELOC_MIN_VOTES", "relocalisation", I, "votes", i64(5), true, false, in(2, 10000),
       "Fewest votes for a pose to be fitted"},
      {"SIFT_RELOC_BIN_PX", "relocalisation", R, "map px", 32.0, true, false, in(1, 100000),
       "Size of the position bins votes fall into"},
      {"SIFT_RELOC_AMBIGUITY", "relocalisation", R, "", 0.8, true, false, in_or_0(0, 1),
       "A rival place with this share of the best pose's inliers makes it ambiguous: held, not "
       "taken"},
      {"SIFT_RELOC_AMBIGUITY_RELEASE", "relocalisation", R, "", 0.5, true, false, in_or_0(0, 1),
       "Within 5 frames of an ambiguous one, a rival place with this share of the best pose's "
       "inliers keeps it ambiguous too: ground drawn twice (a cave's map holding a copy of the "
       "overworld's) parts the two counts a little from frame to frame, which tells nothing of "
       "which place holds; 0: SIFT_RELOC_AMBIGUITY alone"},
      {"SIFT_RELOC_STRONG_INLIERS", "relocalisation", I, "inliers", i64(12), true, false,
       in(0, 100000), "A far hit with fewer inliers waits for the next frame to agree"},
      {"SIFT_RELOC_CONFIRM_FAR_HITS", "relocalisation", F, "flag", true, true, true, any,
       "Confirm weak far hits on the next frame; false: take every accepted hit at once"},
      {"SIFT_RELOC_CONFIRM_POSE", "relocalisation", F, "flag", true, true, true, any,
       "A weak far hit fitted by SIFT is confirmed only by one that saw the minimap at nearly the "
       "same heading and scale (15 degrees and 15 % a frame); false: by its place alone"},
      {"SIFT_RELOC_AT_ONCE_AGREEMENT", "relocalisation", R, "", 0.8, true, false, in_or_0(0, 1),
       "A far hit SIFT fitted to more than half of SIFT_RELOC_STRONG_INLIERS inliers is taken on "
       "its own frame, without waiting for the next to agree, where the minimap's view agrees "
       "with the map under its pose (as SIFT_WEAK_POSE_MIN_AGREEMENT measures it) at least this "
       "much; 0: it waits"},
      {"SIFT_RELOC_UNTIL_FIX", "relocalisation", F, "flag", true, true, true, any,
       "Relocation after a loading screen or a panel lasts until a fix; false: one frame"},
      {"SIFT_RELOC_SOFT_MIN_SCORE", "relocalisation", R, "", 0.85, true, false, in_or_0(0, 1),
       "Smooth ground without a lock: a whole-map search that finds nothing correlates the "
       "minimap's blurred grey, at the last fix's scale (before any fix, the next scale of a "
       "sweep) and every 15 degrees (north only on a north-up minimap), with every map's, and "
       "takes a place scoring at least this as a far hit the next frame must confirm; around "
       "a lock whose frame neither the probe nor the full step placed, the same search looks "
       "for a local fix; 0: never"},
      {"SIFT_RELOC_SOFT_MIN_MARGIN", "relocalisation", R, "", 0.07, true, false, in(0, 1),
       "How far that place must score above the best place elsewhere, on any map"},
      {"SIFT_LOST_BACKOFF_AFTER", "relocalisation", I, "frames", i64(10), true, false,
       in(1, 100000),
       "Whole-map searches in a row that find nothing before the searches back off: one thread, "
       "and no routine whole-map template search"},
      {"SIFT_LOST_BACKOFF_SKIP_AFTER", "relocalisation", I, "searches", i64(30), true, false,
       in(1, 100000),
       "Whole-map searches in a row that find nothing before frames are skipped between them "
       "(SIFT_LOST_BACKOFF_MAX)"},
      {"SIFT_LOST_BACKOFF_MAX", "relocalisation", I, "frames", i64(8), true, false, in(0, 100),
       "While nothing can be placed, frames skipped between whole-map searches (1, 2, 4, ... up "
       "to this); a minimap that gains texture is searched at once; 0: search every frame"},
      {"SIFT_LOST_BACKOFF_TEMPLATE", "relocalisation", F, "flag", false, true, true, any,
       "Once the whole-map searches back off, the whole-map template search still runs on every "
       "SIFT_TEMPLATE_GLOBAL_EVERY-th of them; false: only on those a minimap that gained texture "
       "woke"},
      {"SIFT_STILL_MAX_DIFF", "probe", R, "grey", 1.0, true, false, in_or_0(0, 255),
       "An unchanged minimap (mean difference at most this) gives the last fix again without SIFT; "
       "0: off"},
      {"SIFT_PROBE", "probe", F, "flag", true, true, true, any,
       "Place frames without SIFT by registering the minimap where the last fixes predict it"},
      {"SIFT_PROBE_MAX_RUN", "probe", I, "frames", i64(12), true, false, in_or_0(0, 1000),
       "Most frames in a row placed without SIFT; 0: none"},
      {"SIFT_PROBE_SURE_RUN", "probe", I, "frames", i64(36), true, false, in_or_0(0, 1000),
       "Most frames in a row placed without SIFT while every placement since the last full step "
       "scored at least SIFT_PROBE_SURE_SCORE (at least SIFT_PROBE_MAX_RUN); 0: SIFT_PROBE_MAX_RUN "
       "always"},
      {"SIFT_PROBE_SURE_SCORE", "probe", R, "", 0.6, true, false, in(0, 1),
       "Lowest correlation of a placement that lets its run go on to SIFT_PROBE_SURE_RUN"},
      {"SIFT_PROBE_RADIUS", "probe", R, "px", 12.0, true, false, in(1, 1000),
       "Search radius of the placement around the prediction, in captured pixels (after a "
       "first fix, whose way is not yet measured, SIFT_PROBE_WIDE_RADIUS when that is larger)"},
      {"SIFT_PROBE_MAX_TURN", "probe", R, "degrees", 21.0, true, false, in(3, 90),
       "Widest turn from the predicted heading the placement tries, in steps of 3 degrees, while "
       "the best lies at the edge of those tried; a minimap turned further goes to the full step"},
      {"SIFT_PROBE_MIN_SCORE", "probe", R, "", 0.45, true, false, in(0, 1),
       "Lowest correlation of a placement"},
      {"SIFT_PROBE_MIN_MARGIN", "probe", R, "", 0.12, true, false, in_or_0(0, 1),
       "Lowest margin of the placement over any 2 or more pixels away"},
      {"SIFT_PROBE_WIDE_MIN_MARGIN", "probe", R, "", 0.10, true, false, in_or_0(0, 1),
       "Smooth ground: a placement short of SIFT_PROBE_MIN_MARGIN is still taken when, searched "
       "within SIFT_PROBE_WIDE_RADIUS, it beats every placement SIFT_PROBE_WIDE_RING or more away "
       "by this much; such a placement also answers a full step that found nothing; 0: off"},
      {"SIFT_PROBE_WIDE_SHORTFALL_SHARE", "probe", R, "", 0.5, true, false, in_or_0(0, 10),
       "A placement close to a perfect correlation needs less in that wider look: this share of "
       "its shortfall from 1, when smaller than SIFT_PROBE_WIDE_MIN_MARGIN, but never below half "
       "of it; 0: the margin alone"},
      {"SIFT_PROBE_WIDE_RADIUS", "probe", R, "px", 32.0, true, false, in(1, 1000),
       "Search radius of that wider look around the prediction, in captured pixels"},
      {"SIFT_PROBE_WIDE_RING", "probe", R, "px", 12.0, true, false, in(2, 1000),
       "How far from the placement, in captured pixels, the wider look's rivals begin"},
      {"SIFT_PROBE_SOFT_MIN_SCORE", "probe", R, "", 0.55, true, false, in_or_0(0, 1),
       "Smooth ground under grain or detail the map lacks: once a full step has found nothing, "
       "and on the frames after one placed so, a frame the template feature images cannot place "
       "is registered on the grey images blurred to the coarse shapes both show, and taken when "
       "it scores at least this (with the same margins); a place the soft searches find "
       "standing out at this score, under their own bar, gives the probe its heading around the "
       "lock, and on the whole maps is a far hit where the template feature images register "
       "there in the wider look; 0: never"},
      {"SIFT_PROBE_BRIDGE", "probe", I, "frames", i64(3), true, false, in(0, 3),
       "Frames without a fix over which the last motion is kept, so that the wider look may "
       "place the next frame from it (smooth ground the full step cannot place); 0: none"},
      {"SIFT_PROBE_CLOCK", "probe", F, "flag", true, true, true, any,
       "Live captures: predict the minimap's motion over the time since the last placed frame, "
       "since a step after a full step sees the game further on; false: one step per frame, as "
       "a recording always counts"},
      {"SIFT_LOOK_LEARN", "look", F, "flag", true, true, true, any,
       "Learn how the minimap's colours relate to the map's grey from trusted fixes, and use "
       "that where it explains the map clearly better than plain grey (a map from another "
       "source); false: plain grey always"},
      {"SIFT_LOOK_MIN_CONFIDENCE", "look", R, "", 0.8, true, false, in(0, 1),
       "Fixes below this confidence never teach the look"},
      {"SIFT_TEMPLATE_FALLBACK", "template", F, "flag", true, true, true, any,
       "Try template matching when feature matching gives no fix"},
      {"SIFT_TEMPLATE_GLOBAL_EVERY", "template", I, "frames", i64(3), true, false, in(1, 1000),
       "While relocating, the whole-map template search runs on every n-th frame"},
      {"SIFT_TEMPLATE_BACKOFF_AFTER", "template", I, "searches", i64(3), true, false, in(1, 100000),
       "Local searches in a row that find nothing before the next ones back off"},
      {"SIFT_TEMPLATE_BACKOFF_MAX", "template", I, "frames", i64(8), true, false, in(0, 100),
       "Frames skipped between local searches once they back off (1, 2, 4, ... up to this); a "
       "minimap that gains texture is searched at once; 0: search every frame"},
      {"SIFT_TEMPLATE_RADIUS", "template", R, "map px", 230.0, true, false, in(0, 100000),
       "Local search radius around the last position"},
      {"SIFT_TEMPLATE_RADIUS_GROW_PER_LOST_FRAME", "template", R, "map px", 32.0, true, false,
       in(0, 10000), "Added to that radius per lost frame"},
      {"SIFT_TEMPLATE_MAX_RADIUS", "template", R, "map px", 620.0, true, false, in(0, 100000),
       "Cap on the grown radius; 0: none"},
      {"SIFT_TEMPLATE_MIN_SCORE", "template", R, "", 0.79, true, false, in(-1, 1),
       "Local search: lowest accepted score"},
      {"SIFT_TEMPLATE_MIN_DELTA", "template", R, "", 0.01, true, false, in(0, 2),
       "Local search: lowest margin of the best score over the second best"},
      {"SIFT_TEMPLATE_LOCAL_SCALE", "template", R, "", 0.55, true, false, in(0.02, 1),
       "Local search: image scale of the coarse pass"},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_SPAN", "template", R, "degrees", 30.0, true, false, in(0, 360),
       "Local search with a known heading: angles tried either side of it"},
      {"SIFT_TEMPLATE_LOCAL_ANGLE_STEP", "template", R, "degrees", 10.0, true, false,
       in_or_0(0.5, 360), "Local search: step between those angles"},
      {"SIFT_TEMPLATE_GLOBAL_SCALE", "template", R, "", 0.14, true, false, in(0.01, 1),
       "Whole-map search: image scale of the coarse pass"},
      {"SIFT_TEMPLATE_GLOBAL_MIN_SCORE", "template", R, "", 0.73, true, false, in(-1, 1),
       "Whole-map search: lowest accepted score"},
      {"SIFT_TEMPLATE_GLOBAL_MIN_DELTA", "template", R, "", 0.006, true, false, in(0, 2),
       "Whole-map search: lowest margin of the best score over the second best"},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_SPAN", "template", R, "degrees", 180.0, true, false, in(0, 360),
       "Whole-map search with a known heading: angles tried either side of it"},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_STEP", "template", R, "degrees", 15.0, true, false,
       in_or_0(0.5, 360), "Whole-map search: step between those angles"},
      {"SIFT_TEMPLATE_GLOBAL_ANGLE_COARSE_STEP", "template", R, "degrees", 30.0, true, false,
       in_or_0(0.5, 360),
       "Step of the full circle of angles tried without a heading (and added to the whole-map "
       "search)"},
      {"SIFT_TEMPLATE_REFINE_MARGIN", "template", I, "map px", i64(128), true, false, in(0, 10000),
       "Margin around the coarse hit for the full-scale refine pass"},
      {"SIFT_TEMPLATE_REFINE_ANGLE_SPAN", "template", R, "degrees", 6.0, true, false, in(0, 180),
       "Refine pass: angles tried either side of the coarse angle"},
      {"SIFT_TEMPLATE_REFINE_ANGLE_STEP", "template", R, "degrees", 2.0, true, false,
       in_or_0(0.1, 180), "Refine pass: step between those angles"},
      {"SIFT_TEMPLATE_PEAK_SUPPRESS_RADIUS", "template", I, "px", i64(18), true, false,
       in(0, 10000),
       "Half side of the square blanked around the best peak before the second best is taken"},
      {"SIFT_TEMPLATE_JUMP_SCALE", "template", R, "", 1.35, true, false, in(0, 100),
       "Factor on the motion limit for template results"},
      {"SIFT_TEMPLATE_MIN_MASK_PIXELS", "template", I, "px", i64(80), true, false, in(0, 1e8),
       "An angle whose turned minimap mask keeps fewer pixels is skipped"},
      {"SIFT_SHOW_FPS", "view", F, "flag", true, true, true, any,
       "Draw the location update rate on the view"},
      {"SIFT_VIEW_ZOOM", "view", R, "", 1.0, true, false, in(0.25, 8),
       "Zoom of the view: 1 shows VIEW_MAP_HALF_SIZE map px either side of the centre across "
       "VIEW_SIZE, 2 half as many; wheel, +/- and the menu change it"},
      {"SIFT_VIEW_MODE", "view", T, "", "north-up", true, false, any,
       "north-up: the map as it is; heading-up: the map turned with the minimap's heading (the "
       "marker is then an arrow pointing up)"},
      {"SIFT_VIEW_ARROW", "view", F, "flag", false, true, false, any,
       "The marker as an arrow along the minimap's heading also in north-up mode"},
      {"SIFT_VIEW_STATUS", "view", F, "flag", false, true, false, any,
       "A status line on the view (the state and the rate of fixes, on a backing box), the "
       "marker coloured by state; false: the FPS label and marker as classic"},
      {"SIFT_MARKERS_PATH", "view", P, "path", std::monostate{}, true, true, any,
       "The player's markers (CSV with a header x,y,label,category,map, or JSON), drawn on the "
       "view with the nearest ones outside it at its edge; no value: none"},
      {"SIFT_WINDOW_OPACITY", "view", R, "", 1.0, true, false, in(0.2, 1),
       "Opacity of the tracker window, 0.2 (see-through) to 1"},
      {"SIFT_CLICK_THROUGH", "view", F, "flag", false, true, false, any,
       "The tracker window lets every mouse event through to the window below (turn it off with "
       "SIFT_HOTKEY_CLICK_THROUGH)"},
      {"SIFT_WINDOW_REMEMBER", "view", F, "flag", true, true, false, any,
       "Keep the window's place, size, zoom, opacity, view mode and click-through in the user's "
       "config folder when it closes, and start with them (WINDOW_GEOMETRY until then)"},
      {"SIFT_UI_LANGUAGE", "view", T, "", "zh", true, false, any,
       "Language of the tracker window's texts: zh (as written) or en"},
      {"SIFT_HOTKEY_TOGGLE", "hotkeys", T, "keys", "Ctrl+Alt+M", true, true, any,
       "Global key that shows or hides the tracker window; no value: none"},
      {"SIFT_HOTKEY_CLICK_THROUGH", "hotkeys", T, "keys", "Ctrl+Alt+T", true, true, any,
       "Global key that turns click-through on or off; no value: none"},
      {"SIFT_HOTKEY_RELOCATE", "hotkeys", T, "keys", "Ctrl+Alt+R", true, true, any,
       "Global key that makes the next frame search the whole map; no value: none"},
      {"SIFT_TRACK_PROFILE", "logs", F, "flag", false, true, true, any,
       "Timing profile of frame steps on"},
      {"SIFT_TRACK_PROFILE_EVERY", "logs", I, "frames", i64(25), true, false, in(-1e6, 1e6),
       "A profile line for the first profiled frame step and every n-th after; 0 or less: every "
       "one"},
      {"SIFT_TRACK_PROFILE_LOG_PATH", "logs", P, "path", OutFile{"sift_track_profile.txt"}, true,
       true, any, "Profile log (appended; only a profile log is ever written); blank: none"},
      {"SIFT_TRACK_PROFILE_PRINT", "logs", F, "flag", false, true, true, any,
       "Also print profile lines"},
      {"SIFT_DISPLAY_INTERP_MS", "view", I, "ms", i64(33), true, true, in(-60000, 60000),
       "Period of the smoothing tick that glides the marker; 0: each result drawn at once"},
      {"SIFT_DISPLAY_SMOOTH_TAU", "view", R, "s", 0.11, true, false, in(0, 3600),
       "Time constant of the smoothing"},
      {"SIFT_DISPLAY_TELEPORT_PX", "view", R, "map px", 200.0, true, false, in(0, 1e6),
       "A new result farther than this is jumped to, not glided to"},
      {"SIFT_TRACK_IN_BACKGROUND", "tracking", F, "flag", true, false, true, any,
       "Frame steps on a worker thread (absent: yes); false: on the UI thread"},
      {"SIFT_TRACK_LOG_PATH", "logs", P, "path", std::monostate{}, true, true, any,
       "Route log: a CSV line per result (appended; only a route log is ever written); no value: "
       "off"},
      {"SIFT_FEED_PORT", "feed", I, "port", std::monostate{}, true, true, in(1, 65535),
       "Live position feed (WebSocket and page) on this port; no value: off"},
      {"SIFT_FEED_BIND", "feed", T, "address", "127.0.0.1", true, false, any,
       "Address the feed listens on; not loopback: every request needs the access token"},
  };
  // Returned by reference, so callers share one table, and pointers or references to its rows stay
  // valid until static objects are destroyed at exit. An object constructed before the first call
  // is destroyed after the table and must not read it in its destructor. A range covers one key
  // only. Relations between keys stand in the meanings, so changing one value means checking its
  // partners: VIEW_MAP_HALF_SIZE is to be at least half of VIEW_SIZE (400 against 200), and a
  // local search radius of 400 growing by 28 reaches its cap of 760 at the 13th lost frame (400 +
  // 364 = 764).
  return table;
}

}  // namespace mmt::settings_detail
