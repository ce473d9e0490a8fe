#include "core/tracking/tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/features2d.hpp>

#include "core/errors.h"
#include "core/tracking/descriptor_search.h"
#include "core/tracking/masked_correlation.h"
#include "core/tracking/minimap_prep.h"
#include "core/tracking/tracker_core.h"
#include "core/tracking/tracker_internal.h"

namespace mmt {
namespace {

// Collects pointers into the set without copying, so the set must outlive the tracker.
std::vector<const MapPair*> pairs_of(const MapSet& set) {
  std::vector<const MapPair*> pairs;
  for (const MapData& d : set.maps) pairs.push_back(&d.maps);
  return pairs;
}

// One soft search at a scale s over maps of A pixels in all costs about
// 20-30 ns * A / s^2 of CPU time for a minimap of 150 pixels: 0.6-0.8 s for
// two maps of 4096 x 3072 at a scale of 1. It goes with the square of the
// map pixels the minimap spans, so a minimap twice as large costs as much
// at half the scale. A sweep goes no lower than where a search costs that
// much.
ScaleSweep start_scale_sweep(const PoseOptions& pose, const std::vector<const MapPair*>& pairs,
                             double ratio, const MinimapRegion& region) {
  constexpr double kMaxAreaAtScaleOne = 2.0 * 4096 * 3072;
  constexpr double kMeasuredSide = 150.0;
  double area = 0.0;
  for (const MapPair* m : pairs) area += double(m->map_width) * m->map_height;
  const int side = std::min(region.width, region.height);
  const double dearest =
      std::sqrt(area / kMaxAreaAtScaleOne) * (side > 0 ? kMeasuredSide / side : 1.0);
  return ScaleSweep(std::max(pose.min_scale, dearest), pose.max_scale, ratio);
}

}  // namespace

TrackerCore::TrackerCore(const Settings& settings, const MapSet& maps, MinimapRegion region,
                         CaptureFactory capture_factory, std::ostream& log)
    : TrackerCore(settings, pairs_of(maps), nullptr, &maps.atlas, region,
                  std::move(capture_factory), log) {}

// For a single map, an atlas is made from its anchors and owned by the tracker; the other
// constructor borrows the one in the map set.
TrackerCore::TrackerCore(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
                         MinimapRegion region, CaptureFactory capture_factory, std::ostream& log)
    : TrackerCore(settings, {&maps},
                  std::make_unique<AnchorAtlas>(
                      anchor_atlas({&anchors}, {maps.map_width}, {maps.map_height})),
                  nullptr, region, std::move(capture_factory), log) {}

TrackerCore::TrackerCore(const Settings& settings, std::vector<const MapPair*> pairs,
                         std::unique_ptr<AnchorAtlas> own_atlas, const AnchorAtlas* atlas,
                         MinimapRegion region, CaptureFactory capture_factory, std::ostream& log)
    : options_(TrackingOptions::from_settings(settings)),
      pairs_(std::move(pairs)),
      own_atlas_(std::move(own_atlas)),
      atlas_(own_atlas_ ? own_atlas_.get() : atlas),
      minimap_region_(region),
      capture_factory_(std::move(capture_factory)),
      log_(log),
      MAX_LOST_FRAMES(static_cast<int>(options_.max_lost_frames)),
      blackout_(options_.reloc.blackout_min_frames),
      relocation_(options_.reloc.until_fix),
      backoff_(options_.reloc.backoff_after, options_.reloc.backoff_max,
               options_.reloc.backoff_skip_after),
      template_backoff_(options_.templ.backoff_after, options_.templ.backoff_max,
                        options_.templ.backoff_after),
      pending_(options_.reloc.confirm_pose),
      doubt_(options_.reloc.ambiguity, options_.reloc.ambiguity_release),
      unchanged_(options_.probe.still_max_diff),
      threads_(options_.local_single_thread),
      looks_(pairs_.size()),
      probe_schedule_(options_.probe.max_run, options_.probe.sure_run, options_.probe.sure_score),
      map_scales_(pairs_.size(), 0.0),
      start_scales_(start_scale_sweep(options_.pose, pairs_, kStartScaleRatio, region)),
      occlusion_(options_.occlusion, options_.minimap.min_keypoints),
      _rng(options_.match.random_seed > 0 ? std::uint64_t(options_.match.random_seed)
                                          : std::random_device{}()) {
  options_.check();
  sift = _create_sift_query(options_.minimap);
  // Exact local search runs on integer descriptors; SIFT's are whole numbers.
  if (IntDescriptors::representable(anchors().des_big))
    anchors_int_ = std::make_unique<IntDescriptors>(anchors().des_big);
  // The full-map index is built once instead of on every full-map frame (or
  // read from its cache file), and off the start-up path: the first frames
  // do not wait for it.
  if (anchors().des_big.rows >= options_.match.use_bf_below) {
    flann_build_ = std::async(std::launch::async, [this] {
      return cached_kd_forest(anchors().des_big, kKdTrees, atlas_->forest_cache);
    });
  }
}

TrackerCore::~TrackerCore() {
  // A run that ended before its index was there still says whether the
  // index was read or kept; a build that failed is of no use any more.
  if (flann_build_.valid()) {
    try {
      take_full_map_index();
    } catch (...) {
    }
  }
}

void TrackerCore::store_result(const TrackResult& r) {
  // A result whose map id matches no pair keeps the map of the previous lock.
  int map = lock_.map;
  for (std::size_t i = 0; i < pairs_.size(); ++i)
    if (pairs_[i]->id == r.map) map = static_cast<int>(i);
  lock_ = {r.x, r.y, r.lost_frames, map};
  // Only a measured fix updates the confidence; an inertial or empty result leaves the last one in
  // place.
  if (r.x && r.y && !r.inertial) lock_confidence_ = r.confidence;
}

void TrackerCore::hint_position(double x, double y) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  // A newer hint replaces one that hasn't been applied yet.
  hinted_ = cv::Point2d(x, y);
}

void TrackerCore::change_region(MinimapRegion region) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  new_region_ = region;
}

MinimapRegion TrackerCore::region() const {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  // Returns a requested region even before a frame has applied it, so a caller reads back what it
  // set.
  return new_region_ ? *new_region_ : minimap_region_;
}

void TrackerCore::apply_requests() {
  std::optional<cv::Point2d> hint;
  std::optional<MinimapRegion> region;
  {
    std::lock_guard<std::mutex> lock(requests_mutex_);
    hint.swap(hinted_);
    if (new_region_) minimap_region_ = *new_region_;
    region.swap(new_region_);
  }
  if (region) {
    // Another picture: its size, scale and look are new.
    motion_.reset();
    start_scales_ = start_scale_sweep(options_.pose, pairs_, kStartScaleRatio, *region);
    unchanged_ = UnchangedMinimap(options_.probe.still_max_diff);
    overlay_.reset();
    relocation_asked_.store(true);
  }
  if (hint) {
    pending_.wait(hint->x, hint->y, lock_.map);
    relocation_asked_.store(true);
  }
}

void TrackerCore::place_on_map(Candidate& c) const {
  // The map must be looked up before the shift, since the lookup needs the atlas x. With a span
  // starting at 5000, atlas x 5200 becomes 200 on that map; y is the same in both.
  c.map = atlas_->map_at(c.x);
  c.x -= atlas_->spans[c.map].x_offset;
}

void TrackerCore::wait_for_full_map_index() {
  if (!flann && flann_build_.valid()) take_full_map_index();
}

// On the frame step's thread, so that its line never interleaves with
// the frame step's own.
void TrackerCore::take_full_map_index() {
  CachedForest built = flann_build_.get();
  flann = std::move(built.forest);
  if (!built.note.empty()) log_ << built.note << std::endl;
}

MinimapCapture& TrackerCore::_get_capture_handle() {
  std::lock_guard<std::mutex> lock(captures_mutex_);
  auto& handle = captures_[std::this_thread::get_id()];
  if (!handle) {
    handle = capture_factory_();
    if (!handle) throw CaptureError("no capture backend is available");
  }
  return *handle;
}

void TrackerCore::release_capture() {
  std::unique_ptr<MinimapCapture> mine;  // closed outside the lock
  {
    std::lock_guard<std::mutex> lock(captures_mutex_);
    const auto it = captures_.find(std::this_thread::get_id());
    if (it == captures_.end()) return;
    mine = std::move(it->second);
    captures_.erase(it);
  }
}

Tracker::Tracker(const Settings& settings, const MapSet& maps, MinimapRegion region,
                 CaptureFactory capture_factory, std::ostream& log)
    : core_(
          std::make_unique<TrackerCore>(settings, maps, region, std::move(capture_factory), log)) {}

Tracker::Tracker(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
                 MinimapRegion region, CaptureFactory capture_factory, std::ostream& log)
    : core_(std::make_unique<TrackerCore>(settings, maps, anchors, region,
                                          std::move(capture_factory), log)) {}

// Defined here, where TrackerCore is a complete type, as the unique_ptr needs for deleting it.
Tracker::~Tracker() = default;

TrackResult Tracker::_run_tracking_core() { return core_->_run_tracking_core(); }
void Tracker::store_result(const TrackResult& r) { core_->store_result(r); }
Lock Tracker::lock() const { return core_->lock(); }
void Tracker::request_relocation() { core_->request_relocation(); }
void Tracker::release_capture() { core_->release_capture(); }
void Tracker::hint_position(double x, double y) { core_->hint_position(x, y); }
void Tracker::change_region(MinimapRegion region) { core_->change_region(region); }
MinimapRegion Tracker::region() const { return core_->region(); }
const std::string& Tracker::map_id() const { return core_->map_id(); }
Tracker::SiftFreeFrames Tracker::sift_free_frames() const { return core_->sift_free_frames(); }
const LearnedLook& Tracker::look(int map) const { return core_->look(map); }
bool Tracker::restore_look(int map, const LookState& state) {
  return core_->restore_look(map, state);
}
void Tracker::wait_for_full_map_index() { core_->wait_for_full_map_index(); }

}  // namespace mmt
