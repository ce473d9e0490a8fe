/*
 * Carries one tracking frame from captured image to result: dark frames are screened out, SIFT
 * features are matched to the map anchors, template matching is tried if that finds nothing, and
 * otherwise the old position is held or dropped. The step works on local copies of the lock, and
 * store_result commits the outcome, so it has to run before the next step starts. The blackout and
 * occlusion state, by contrast, changes during the step itself and decides whether a later frame
 * searches the whole map. Each thread that runs a step opens its own capture handle.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include <opencv2/imgproc.hpp>

#include "map_mask.h"
#include "minimap_prep.h"
#include "timing_profile.h"
#include "tracker.h"
#include "tracker_internal.h"

namespace mmt {
namespace {

// Per-thread capture handles, one slot per tracker on each thread.
thread_local std::unordered_map<std::uint64_t, std::unique_ptr<MinimapCapture>> tls_capture;
// Slot numbers are handed out once and not reused, so a new tracker cannot pick up a handle that
// an earlier tracker left in some thread's map.
std::atomic<std::uint64_t> next_capture_slot{1};

// Brings a grab to three 8-bit channels, which the grey conversion in the frame step relies on. A
// three-channel image is passed through sharing its pixels with the grab; the other layouts get a
// new buffer. Empty, deeper or oddly laid out images throw.
cv::Mat drop_alpha(const cv::Mat& grabbed) {
  if (grabbed.empty() || grabbed.depth() != CV_8U)
    throw CaptureError("capture returned no 8-bit image");
  if (grabbed.channels() == 4) {
    cv::Mat bgr;
    cv::cvtColor(grabbed, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  if (grabbed.channels() == 3) return grabbed;
  if (grabbed.channels() == 1) {
    cv::Mat bgr;
    cv::cvtColor(grabbed, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  }
  throw CaptureError("capture returned an image with " + std::to_string(grabbed.channels()) +
                     " channels");
}

}  // namespace

// Keeps references to the settings, maps, anchors and log, so all four must outlive the tracker.
Tracker::Tracker(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
                 MinimapRegion region, CaptureFactory capture_factory, std::ostream& log)
    : MAX_LOST_FRAMES(static_cast<int>(settings.required_int("MAX_LOST_FRAMES"))),
      settings_(settings),
      maps_(maps),
      anchors_(anchors),
      minimap_region_(region),
      capture_factory_(std::move(capture_factory)),
      log_(log),
      _rng(std::random_device{}()),
      capture_slot_(next_capture_slot.fetch_add(1)) {
  sift = _create_sift_query(settings_);
  flann_checks_ = static_cast<int>(settings_.int_or("SIFT_FLANN_CHECKS", 28));
  // Exact local search runs on integer descriptors; SIFT's are whole numbers.
  if (IntDescriptors::representable(anchors_.des_big)) anchors_int_.emplace(anchors_.des_big);
  // The full-map index is built once instead of on every full-map frame, and
  // off the start-up path: the first frames do not wait for it.
  if (anchors_.des_big.rows >= settings_.int_or("SIFT_USE_BF_BELOW", 3500)) {
    // The helper reads anchors_ through this, which is why the destructor waits for the build
    // before the members go away.
    flann_build_ = std::async(std::launch::async, [this] {
      return std::make_unique<AnchorKdForest>(anchors_.des_big, kKdTrees);
    });
  }
}

Tracker::~Tracker() {
  if (flann_build_.valid()) flann_build_.wait();
  // Reaches only the destroying thread's map; a handle opened on another thread lives until that
  // thread ends.
  tls_capture.erase(capture_slot_);
}

// An expired result has no coordinates, so storing it drops the lock while its lost-frame count is
// kept.
void Tracker::store_result(const TrackResult& r) {
  last_x = r.x;
  last_y = r.y;
  lost_frames = r.lost_frames;
}

// get() empties the future, so a second call does nothing, as does a call when the anchors were
// too few for an index. An exception from the build is rethrown here.
void Tracker::wait_for_full_map_index() {
  if (!flann && flann_build_.valid()) flann = flann_build_.get();
}

// If the factory throws or returns null, the slot stays empty and the next call on this thread
// tries the factory again.
MinimapCapture& Tracker::_get_capture_handle() {
  auto& handle = tls_capture[capture_slot_];
  if (!handle) {
    handle = capture_factory_();
    if (!handle) throw CaptureError("no capture backend is available");
  }
  return *handle;
}

cv::Mat Tracker::_build_minimap_mask(int h, int w) const {
  return mmt::_build_minimap_mask(settings_, h, w);
}

bool Tracker::_is_probably_blackout(const cv::Mat& gray_raw, const cv::Mat& mask) const {
  return mmt::_is_probably_blackout(settings_, gray_raw, mask);
}

TrackResult Tracker::_run_tracking_core() {
  const bool profiling = settings_.flag("SIFT_TRACK_PROFILE", false);
  const auto t_start = Clock::now();
  StageTimes times;

  std::optional<int> lx = last_x, ly = last_y;
  int lf = lost_frames;

  // Lock clearing comes before the capture, so every exit sees it.
  const auto clear_after = settings_.int_or("SIFT_CLEAR_LOCK_AFTER_LOST_FRAMES", 0);
  if (clear_after > 0 && lf >= clear_after) {
    lx.reset();
    ly.reset();
    lf = 0;
  }
  // Returns the lock with lf as it stands, so blacked-out and covered frames do not age it.
  const auto hold = [&]() -> TrackResult {
    if (lx && ly) return {lx, ly, lf, true};
    return {std::nullopt, std::nullopt, lf, false};
  };

  auto t = Clock::now();
  const cv::Mat minimap_bgr = drop_alpha(_get_capture_handle().grab(minimap_region_));
  times["grab"] = ms_since(t);

  t = Clock::now();
  cv::Mat gray_raw;
  cv::cvtColor(minimap_bgr, gray_raw, cv::COLOR_BGR2GRAY);
  const cv::Mat mask_gray = _build_minimap_mask(gray_raw.rows, gray_raw.cols);
  if (_is_probably_blackout(gray_raw, mask_gray)) {
    count_blackout_frame();
    return hold();
  }
  const bool force_fullmap_override = end_blackout_run();

  cv::Mat minimap_tpl;
  const FrameQuery q = prepare_query(gray_raw, t, times, minimap_tpl);
  // Counted from the keypoints, which prepare_query keeps even when it releases the descriptors,
  // so the occlusion checks see the real number.
  const int raw_kp_count = static_cast<int>(q.kp.size());
  const auto min_kp = settings_.int_or("SIFT_MINIMAP_MIN_KP", 8);

  const auto resume_kp = std::max(min_kp, settings_.int_or("SIFT_UI_OCCLUDE_RESUME_MIN_KP", 10));
  // Leaving occlusion takes more keypoints than entering it: by default a frame with at most 4
  // counts towards it, but 10 are needed to resume, so counts in between do not flip the state
  // back and forth.
  if (_ui_occluded && raw_kp_count < resume_kp) return hold();

  t = Clock::now();
  bool force_fullmap = force_fullmap_override || _force_fullmap_match_state(lx, ly, lf);
  if (_ui_occluded) {
    _ui_occluded = false;
    _ui_occlusion_run_frames = 0;
    last_align_angle_deg.reset();
    force_fullmap = true;
  }
  // A relocation frame (after a teleport or an occlusion) matches the whole
  // map: the anchors around the old lock are the wrong ones to search.
  const TrainSet train = force_fullmap ? TrainSet{} : _select_train_kp_des_state(lx, ly, lf);
  times["train"] = ms_since(t);
  const int nt = train.all ? anchors_.des_big.rows : static_cast<int>(train.indices.size());
  last_info_ = {raw_kp_count, force_fullmap, nt};

  bool found = false;
  if (!q.des.empty() && raw_kp_count >= 2 && nt > 0) {
    if (auto fix = match_anchors(q, train, lx, ly, lf, force_fullmap, &times)) {
      lx = fix->x;
      ly = fix->y;
      lf = 0;
      found = true;
    }
  }

  if (!found && settings_.flag("SIFT_TEMPLATE_FALLBACK", true)) {
    t = Clock::now();
    auto pos = _run_template_fallback(minimap_tpl, mask_gray, lx, ly, lf, force_fullmap);
    times["tmpl"] = ms_since(t);
    if (pos) {
      lx = pos->x;
      ly = pos->y;
      lf = 0;
      found = true;
    }
  }

  // Has to come before the lost-frame count below. With the default of 8 frames, the first seven
  // sparse frames without a fix each age a held lock, and from the eighth on it is frozen.
  if (enters_occlusion(found, raw_kp_count)) return hold();

  TrackResult result{std::nullopt, std::nullopt, lf, false};
  if (found) {
    result = {lx, ly, 0, false};
  } else if (lx && ly) {
    // With MAX_LOST_FRAMES at 50, a count of 49 becomes 50 and the position is still held; the
    // next miss gives 51 and drops it. Without a position the count then stays at 51 until a fix
    // or the clearing rule resets it.
    lf += 1;
    result = lf <= MAX_LOST_FRAMES ? TrackResult{lx, ly, lf, true}
                                   : TrackResult{std::nullopt, std::nullopt, lf, false};
  }

  times["total"] = ms_since(t_start);
  last_times_ = times;
  if (profiling) record_profile(times, q.des.empty() ? 0 : q.des.rows, nt);
  return result;
}

// With the default minimum of 2, one dark frame only counts, while the second arms the relocation
// and forgets the heading.
void Tracker::count_blackout_frame() {
  _blackout_run_frames += 1;
  const auto min_frames =
      std::max<std::int64_t>(1, settings_.int_or("SIFT_TELEPORT_BLACKOUT_MIN_FRAMES", 2));
  if (_blackout_run_frames >= min_frames) {
    _teleport_reloc_pending = true;
    last_align_angle_deg.reset();
  }
}

// A run that was too short returns false but still resets the count, so separate single dark
// frames do not add up to a relocation.
bool Tracker::end_blackout_run() {
  // The first usable frame after a long enough blackout relocates, once.
  if (_blackout_run_frames == 0) return false;
  const bool relocate = _teleport_reloc_pending;
  _blackout_run_frames = 0;
  _teleport_reloc_pending = false;
  return relocate;
}

// prep_start is taken before the grey conversion, so the "prep" time also covers the first mask
// and the blackout test.
Tracker::FrameQuery Tracker::prepare_query(const cv::Mat& gray_raw, Clock::time_point prep_start,
                                           StageTimes& times, cv::Mat& minimap_tpl) {
  FrameQuery q;
  q.capture_width = gray_raw.cols;
  cv::Mat minimap_gray;
  maps_.clahe->apply(gray_raw, minimap_gray);
  minimap_tpl = _build_template_feature_image(minimap_gray);
  // Keypoints are found in this reduced image and have its coordinates, hence the second mask at
  // its size; the template image keeps the captured size.
  q.mini_gray = _downscale_gray_max_edge(
      minimap_gray, static_cast<int>(settings_.int_or("SIFT_QUERY_MAX_EDGE", 256)));
  const cv::Mat mask_mini = _build_minimap_mask(q.mini_gray.rows, q.mini_gray.cols);
  times["prep"] = ms_since(prep_start);

  const auto t = Clock::now();
  if (mask_mini.empty()) {
    sift->detectAndCompute(q.mini_gray, cv::noArray(), q.kp, q.des);
  } else {
    sift->detectAndCompute(q.mini_gray, mask_mini, q.kp, q.des);
  }
  times["sift_q"] = ms_since(t);
  // Too few keypoints: no anchor matching on this frame (the template
  // fallback may still run).
  if (q.kp.empty() ||
      static_cast<std::int64_t>(q.kp.size()) < settings_.int_or("SIFT_MINIMAP_MIN_KP", 8))
    q.des.release();
  return q;
}

// Only an unbroken run of sparse frames without a fix counts: a fix, or more keypoints than the
// limit, starts it again from zero. Blacked-out frames return before this call and leave the run
// as it is.
bool Tracker::enters_occlusion(bool found, int raw_kp_count) {
  if (found) {
    _ui_occlusion_run_frames = 0;
    _ui_occluded = false;
    return false;
  }
  if (raw_kp_count > settings_.int_or("SIFT_UI_OCCLUDE_MAX_KP", 4)) {
    _ui_occlusion_run_frames = 0;
    return false;
  }
  _ui_occlusion_run_frames += 1;
  if (_ui_occlusion_run_frames <
      std::max<std::int64_t>(1, settings_.int_or("SIFT_UI_OCCLUDE_MIN_FRAMES", 8)))
    return false;
  _ui_occluded = true;
  last_align_angle_deg.reset();
  return true;
}

void Tracker::record_profile(StageTimes& times, int nq, int nt) {
  _profile_i += 1;
  write_profile_line_if_due(settings_, _profile_i, times, nq, nt, log_);
}

}  // namespace mmt
