// The frame step: capture, blackout and UI-occlusion handling, anchor
// matching, the template fallback and the inertial hold.

#include <algorithm>
#include <limits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/map/map_mask.h"
#include "core/numeric.h"
#include "core/tracking/anchor_matching.h"
#include "core/tracking/fix_confidence.h"
#include "core/tracking/minimap_prep.h"
#include "core/tracking/pose.h"
#include "core/tracking/pose_probe.h"
#include "core/tracking/soft_search.h"
#include "core/tracking/tracker_core.h"
#include "core/tracking/tracker_internal.h"

namespace mmt {
namespace {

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

// The minimap's detail: mean gradient magnitude inside its mask (grey levels
// per pixel). Flat ground and plain panels are near 0.
double minimap_texture(const cv::Mat& gray, const cv::Mat& mask) {
  cv::Mat gx, gy, mag;
  cv::Sobel(gray, gx, CV_32F, 1, 0);
  cv::Sobel(gray, gy, CV_32F, 0, 1);
  cv::magnitude(gx, gy, mag);
  return mask.empty() ? cv::mean(mag)[0] : cv::mean(mag, mask)[0];
}

// The lock as held: inertial while it has a position (on the lock's map).
TrackResult held(const Lock& lock) {
  if (lock.has_position()) return {lock.x, lock.y, lock.lost_frames, true};
  return {std::nullopt, std::nullopt, lock.lost_frames, false};
}

}  // namespace

TrackResult TrackerCore::_run_tracking_core() {
  frame_ = {};
  ready_full_map_index();  // says whether its cache served as soon as it is there
  TrackResult r;
  try {
    r = threads_.run(expects_whole_map() && !at_leisure(), [this] { return frame_step(); });
    r.state = state_of(r);
    r.confidence = confidence_of(r);
  } catch (const CaptureUnavailable&) {
    // The game is not on view: no position, and when it is back it may show
    // anywhere, so its first frame searches the whole map.
    relocation_asked_.store(true);
    r = TrackResult{};
    r.state = TrackState::waiting;
  }
  r.seq = ++results_;
  r.map = map().id;
  return r;
}

bool TrackerCore::expects_whole_map() const {
  return relocation_.active() || relocation_asked_.load() || blackout_.relocation_pending() ||
         _force_fullmap_match_state(lock_);
}

// A lost tracker whose whole-map searches back off has no reason to hurry
// them onto every core; a loading screen's end or the player's re-locate
// does.
bool TrackerCore::at_leisure() const {
  return backoff_.backing_off() && !relocation_asked_.load() && !blackout_.relocation_pending();
}

TrackState TrackerCore::state_of(const TrackResult& r) const {
  if (r.x && r.y && !r.inertial) return TrackState::tracking;
  if (frame_.held_back) return TrackState::ambiguous;
  if (relocation_.active()) return TrackState::relocating;
  return r.x && r.y ? TrackState::held : TrackState::lost;
}

double TrackerCore::confidence_of(const TrackResult& r) const {
  if (!r.x || !r.y) return 0.0;
  if (!r.inertial) return frame_.confidence;
  return held_confidence(lock_confidence_, r.lost_frames, MAX_LOST_FRAMES);
}

TrackResult TrackerCore::frame_step() {
  const auto t_start = Clock::now();
  StageTimes times;
  apply_requests();

  // Lock clearing comes before the capture, so every exit sees it.
  Lock lock = lock_;
  const auto clear_after = options_.occlusion.clear_lock_after;
  if (clear_after > 0 && lock.lost_frames >= clear_after) lock = Lock{{}, {}, 0, lock.map};
  map_ = lock.map;

  auto t = Clock::now();
  const cv::Mat minimap_bgr = grab_minimap();
  times.grab = ms_since(t);

  t = Clock::now();
  cv::Mat gray_raw;
  cv::cvtColor(minimap_bgr, gray_raw, cv::COLOR_BGR2GRAY);
  const cv::Mat mask_gray = _build_minimap_mask(options_.minimap, gray_raw.rows, gray_raw.cols);
  if (_is_probably_blackout(options_.minimap, gray_raw, mask_gray)) {
    count_blackout_frame();
    return held(lock);
  }
  // After a loading screen, or when the player asks, the frame looks afresh:
  // no shortcut from the last fix, and the whole map is searched.
  const bool after_blackout = blackout_.usable_frame() || relocation_asked_.exchange(false);
  if (!after_blackout && shows_last_fix_again(gray_raw, mask_gray, lock)) {
    still_frames_ += 1;
    if (motion_) motion_->halt(frame_clock_);
    drift_ = cv::Point2d(0, 0);
    frame_.confidence = lock_confidence_;
    return {lock.x, lock.y, 0, false, last_align_angle_deg};
  }

  // While nothing can be placed, whole-map searches back off; the frames
  // between cost a capture and this check.
  std::optional<double> texture;
  const auto texture_now = [&] {
    if (!texture) texture = minimap_texture(gray_raw, mask_gray);
    return *texture;
  };
  if (after_blackout) backoff_.reset();
  const bool whole_map = relocation_.active() || _force_fullmap_match_state(lock);
  if (whole_map && !after_blackout && !occlusion_.occluded() && !backoff_.due(texture_now()))
    return result_without_fix(lock);

  cv::Mat minimap_gray, minimap_tpl;
  map().clahe->apply(_with_min_contrast(matching_grey(minimap_bgr, gray_raw), mask_gray,
                                        options_.minimap.min_contrast),
                     minimap_gray);
  minimap_tpl = _build_template_feature_image(minimap_gray);
  frame_.minimap_gray = minimap_gray;
  frame_.mask = mask_gray;
  if (!after_blackout) {
    if (auto probed = place_without_sift(minimap_tpl, mask_gray, lock)) {
      commit(lock, probed);
      remember_fixed_minimap(gray_raw, *probed);
      learn_overlay(gray_raw, true);
      frame_.confidence = probed->confidence;
      times.total = ms_since(t_start);
      return {probed->x, probed->y, 0, false, last_align_angle_deg};
    }
  }
  const FrameQuery q = prepare_query(minimap_gray, ms_since(t), times);
  const int raw_kp_count = static_cast<int>(q.kp.size());
  if (occlusion_.holds(raw_kp_count)) return held(lock);

  t = Clock::now();
  // A relocation frame (after a teleport or an occlusion) matches the whole
  // map: the anchors around the old lock are the wrong ones to search.
  const bool after_occlusion = leave_occlusion();
  const bool relocating = relocation_.begin(after_blackout || after_occlusion, lock.has_position());
  const bool force_fullmap = relocating || _force_fullmap_match_state(lock);
  pending_.age();
  // Right after a fix with a known motion, the anchors under the predicted
  // footprint first: on a dense map a fraction of the usual window.
  std::optional<TrainSet> tight = force_fullmap ? std::nullopt : tight_window(lock);
  const bool tried_tight = tight.has_value();
  TrainSet train = tried_tight     ? std::move(*tight)
                   : force_fullmap ? TrainSet::all_anchors()
                                   : _select_train_kp_des_state(lock);
  times.train = ms_since(t);
  int nt = train.size(anchors().des_big.rows);

  std::optional<Fix> fix;
  const bool can_match = !q.des.empty() && raw_kp_count >= 2;
  if (can_match && nt > 0) fix = match_anchors(q, train, lock, force_fullmap, times);
  // Nothing there, not even a place held back: the motion missed, so the
  // usual window around the lock.
  if (tried_tight && !fix && !frame_.held_back && !pending_.found_this_frame()) {
    const double first_knn = times.knn;
    train = _select_train_kp_des_state(lock);
    nt = train.size(anchors().des_big.rows);
    if (can_match && nt > 0) fix = match_anchors(q, train, lock, force_fullmap, times);
    times.knn += first_knn;
  }
  last_info_ = {raw_kp_count, force_fullmap, nt};
  // A far hit waiting for confirmation is this frame's answer: the
  // template fallback must not guess elsewhere meanwhile.
  const bool hit_pending = pending_.found_this_frame();
  if (!fix && !hit_pending && options_.templ.enabled &&
      template_due(force_fullmap, texture_now())) {
    t = Clock::now();
    // A template hit on the whole map is never strong evidence: far from
    // the lock it waits for the next frame to agree, as weak anchor hits do.
    if (auto found = _run_template_fallback(minimap_tpl, mask_gray, lock, force_fullmap)) {
      Candidate hit{};  // no anchors: never strong
      hit.map = map_;   // the map it searched
      hit.x = found->at.x;
      hit.y = found->at.y;
      hit.heading = found->heading;
      hit.confidence = found->confidence;
      fix = force_fullmap ? confirm_far_hit(hit, lock, true)
                          : Fix{found->at.x,       found->at.y, std::nullopt,
                                found->confidence, map_,        found->heading};
    }
    times.tmpl = ms_since(t);
    if (!force_fullmap) template_backoff_.searched(fix.has_value(), texture_now());
  }

  // Smooth ground no anchor places: the whole maps once more, on the
  // blurred grey.
  if (!fix && force_fullmap && !pending_.found_this_frame() && !frame_.held_back)
    fix = relocate_on_soft_ground(minimap_tpl, mask_gray, lock);
  // Ground the full step cannot place, right after a fix: the probe's wider
  // look may still place it, as it does on the frames between full steps;
  // failing that, the blurred grey around the lock, as far as the player
  // may have gone.
  if (!fix && !hit_pending && !force_fullmap && !frame_.held_back) {
    fix = place_without_sift(minimap_tpl, mask_gray, lock, true);
    if (!fix) fix = find_near_lock_on_soft_ground(minimap_tpl, mask_gray, lock);
  }
  relocation_.end(fix.has_value());
  if (fix) {
    backoff_.reset();
  } else if (force_fullmap) {
    backoff_.searched(false, texture_now());
    if (pending_.found_this_frame()) backoff_.search_next_frame();  // it alone can confirm
  }
  if (enters_occlusion(fix.has_value(), raw_kp_count)) return held(lock);
  probe_schedule_.full_step();
  commit(lock, fix, relocating);
  if (fix) {
    map_ = fix->map;
    remember_fixed_minimap(gray_raw, *fix);
    learn_look(minimap_bgr, mask_gray, *fix);
    fullmap_misses_ = 0;
    frame_.confidence = fix->confidence;
  }
  learn_overlay(gray_raw, fix.has_value());
  const TrackResult result =
      fix ? TrackResult{fix->x, fix->y, 0, false, last_align_angle_deg} : result_without_fix(lock);

  times.total = ms_since(t_start);
  if (options_.profile.enabled) record_profile(times, q.des.empty() ? 0 : q.des.rows, nt);
  return result;
}

cv::Mat TrackerCore::grab_minimap() {
  MinimapCapture& capture = _get_capture_handle();
  cv::Mat bgr = drop_alpha(capture.grab(minimap_region_));
  const std::optional<double> taken = options_.probe.clock ? capture.taken_at() : std::nullopt;
  // Without a clock (a recording), each frame is one span on from the last
  // placed one (the frames lost since, over which the motion may be kept,
  // count too).
  frame_clock_ = taken ? *taken : (motion_ ? motion_->taken + 1.0 + lock_.lost_frames : 0.0);
  return bgr;
}

void TrackerCore::count_blackout_frame() {
  if (blackout_.black_frame()) {
    pending_.clear();
    doubt_.clear();
    last_align_angle_deg.reset();
    drift_.reset();
  }
}

TrackerCore::FrameQuery TrackerCore::prepare_query(const cv::Mat& minimap_gray,
                                                   double prep_ms_so_far, StageTimes& times) {
  const auto t_prep = Clock::now();
  FrameQuery q;
  q.capture_width = minimap_gray.cols;
  q.mini_gray = _downscale_gray_max_edge(minimap_gray, options_.minimap.query_max_edge);
  const cv::Mat mask_mini =
      _build_minimap_mask(options_.minimap, q.mini_gray.rows, q.mini_gray.cols);
  times.prep = prep_ms_so_far + ms_since(t_prep);

  const auto t = Clock::now();
  if (mask_mini.empty()) {
    sift->detectAndCompute(q.mini_gray, cv::noArray(), q.kp, q.des);
  } else {
    sift->detectAndCompute(q.mini_gray, mask_mini, q.kp, q.des);
  }
  times.sift_q = ms_since(t);
  // Too few keypoints: no anchor matching on this frame (the template
  // fallback may still run).
  if (q.kp.empty() || static_cast<std::int64_t>(q.kp.size()) < options_.minimap.min_keypoints)
    q.des.release();
  return q;
}

bool TrackerCore::shows_last_fix_again(const cv::Mat& gray, const cv::Mat& mask, const Lock& lock) {
  if (!lock.has_position() || lock.lost_frames != 0 || relocation_.active() ||
      occlusion_.occluded())
    return false;
  return unchanged_.shows(gray, mask, cv::Point(*lock.x, *lock.y));
}

void TrackerCore::remember_fixed_minimap(const cv::Mat& gray, const Fix& fix) {
  unchanged_.remember(gray, cv::Point(fix.x, fix.y));
}

cv::Mat TrackerCore::matching_grey(const cv::Mat& minimap_bgr, const cv::Mat& gray_raw) const {
  const LearnedLook& look = looks_[map_];
  return look.in_use() ? look.grey(minimap_bgr) : gray_raw;
}

void TrackerCore::learn_look(const cv::Mat& minimap_bgr, const cv::Mat& mask, const Fix& fix) {
  // Only fixes whose whole pose the anchors gave, and which the tracker
  // trusts. Until the look is established every one teaches; after that a
  // lesson now and then is enough for a look that changes slowly.
  constexpr std::int64_t kLessonEvery = 3;
  // Nor before the minimap was seen moving: a panel over it is told from
  // the map only then.
  if (!options_.look.learn || !fix.scale || !last_align_angle_deg ||
      fix.confidence < options_.look.min_confidence || !overlay_.known())
    return;
  LearnedLook& look = looks_[fix.map];
  if (look.established() && look_fixes_++ % kLessonEvery != 0) return;
  const cv::Mat under =
      map_grey_under(pairs_[fix.map]->logic_map_bgr, minimap_bgr.size(), cv::Point2d(fix.x, fix.y),
                     *last_align_angle_deg, *fix.scale);
  // A panel or icon over the minimap is not the game's look of the map.
  look.learn(minimap_bgr, under, overlay_.without_overlay(mask));
}

bool TrackerCore::template_due(bool force_fullmap, double texture) {
  // The whole-map template search costs about ten local frames; while a
  // relocation goes on over ground SIFT cannot place, it runs on every
  // SIFT_TEMPLATE_GLOBAL_EVERY-th full-map frame only. The local one grows
  // with the frames lost (50-300 ms on smooth ground) and, where it found
  // nothing three times in a row, backs off.
  if (!force_fullmap) {
    fullmap_misses_ = 0;
    return template_backoff_.due(texture);
  }
  // A lost tracker's routine searches leave it out: it costs about three
  // anchor searches, and ground that neither placed ten times in a row is
  // rarely the map's. A minimap that gained detail is still searched with it.
  if (at_leisure() && !options_.reloc.backoff_template && !backoff_.gains_texture(texture))
    return false;
  const auto every = std::max<std::int64_t>(1, options_.templ.global_every);
  return fullmap_misses_++ % every == 0;
}

void TrackerCore::remember_drift(const Lock& lock, const std::optional<Fix>& fix, double turn_deg) {
  if (!fix) return;  // a lost frame keeps the drift of the last fixes
  // Across frames without a fix the way from the lock is still the
  // player's: a frame's share of it (with none, a player walking faster than
  // the weak-jump share grows a frame was refused until the lock was
  // dropped). Half of it, half the drift before: a weak fix a few pixels off
  // would otherwise throw where the player should be next twice as far (on a
  // blurred walk, the true place was refused for 45 frames after one such
  // fix).
  const auto gap = lock.lost_frames;
  if (lock.has_position()) {
    const cv::Point2d step =
        cv::Point2d(fix->x - *lock.x, fix->y - *lock.y) / static_cast<double>(gap + 1);
    // The drift before a turn is turned with the minimap: after a U-turn it
    // would otherwise put the player on the old way, and the true place,
    // weak, was refused as a look-alike until the lock was dropped.
    drift_ = drift_ ? 0.5 * (turned_clockwise(*drift_, turn_deg) + step) : step;
  } else {
    drift_.reset();
  }
}

double TrackerCore::distance_off_course(const Lock& lock, const Candidate& c) const {
  const cv::Point2d at(*lock.x, *lock.y), drift = drift_.value_or(cv::Point2d());
  const double frames = lock.lost_frames + 1.0;
  // A minimap that keeps north up shows no turn, and one turned by a swung
  // camera shows none of the player's: they may have gone any way at their
  // pace.
  if (north_up_.holds() || !heading_shows_way())
    return distance_beyond_walk({c.x, c.y}, at, cv::norm(drift), frames);
  // A player who turned round walks back past the lock; a look-alike behind
  // one who walked on shows the heading they had.
  return distance_from_expected({c.x, c.y}, at, drift, frames, turn_from_last_heading(c.heading));
}

bool TrackerCore::heading_shows_way() const {
  // Within a few tens of degrees of the way the last fixes moved. While the
  // player stands, or before a heading and a way are known, nothing says
  // otherwise.
  constexpr double kToleranceDeg = 30.0, kMinPace = 2.0;
  if (!drift_ || !last_align_angle_deg || cv::norm(*drift_) < kMinPace) return true;
  const double way = std::atan2(drift_->x, -drift_->y) * 180.0 / CV_PI;  // clockwise from up
  return std::abs(_normalize_angle_deg(way - *last_align_angle_deg)) <= kToleranceDeg;
}

double TrackerCore::turn_from_last_heading(const std::optional<double>& heading) const {
  return heading && last_align_angle_deg ? _normalize_angle_deg(*heading - *last_align_angle_deg)
                                         : 0.0;
}

// A fix whose heading was not measured leaves the heading as it was. A
// frame without a fix keeps the drift, which the hold goes on with, and the
// motion only over SIFT_PROBE_BRIDGE frames (then the probe waits for the
// next fix).
void TrackerCore::commit(const Lock& lock, const std::optional<Fix>& fix, bool relocated) {
  // How far the minimap turned since the last heading: the player walks on
  // the way they now face, if the heading was the way they walked.
  const double turn = fix ? turn_from_last_heading(fix->heading) : 0.0;
  const bool turned_the_way = heading_shows_way();
  if (fix && fix->heading) {
    last_align_angle_deg = fix->heading;
    north_up_.fixed(*fix->heading);
  }
  if (fix) {
    template_backoff_.reset();
    doubt_.clear();
    on_soft_ground_ = fix->soft_look;
    soft_misses_ = 0;
  }
  // Another map (a cave, a realm behind the loading screen), or a place found
  // afresh after a loading screen or a cover: the way from the old lock is a
  // jump, and nothing learnt of the motion before it carries over.
  const bool jumped = fix && (fix->map != lock.map || relocated);
  if (jumped) motion_.reset();
  // A frame nothing placed keeps the motion for a few frames, over which the
  // probe's wider look may still place the next ones from it.
  const bool bridged = !fix && motion_ && lock.lost_frames < options_.probe.bridge;
  if (fix && fix->scale && !fix->loose_scale) known_scale_ = map_scales_[fix->map] = *fix->scale;
  if (!bridged) remember_motion(fix);
  if (jumped) {
    drift_.reset();
  } else {
    remember_drift(lock, fix, turned_the_way ? turn : 0.0);
  }
}

void TrackerCore::remember_motion(const std::optional<Fix>& fix) {
  if (!fix || !fix->scale || !last_align_angle_deg) {
    motion_.reset();
    return;
  }
  const cv::Point2d at(fix->x, fix->y);
  motion_ = motion_ ? motion_->then(at, *last_align_angle_deg, *fix->scale, frame_clock_)
                    : ProbeMotion::start(at, *last_align_angle_deg, *fix->scale, frame_clock_);
  if (fix->loose_scale) motion_->zoom = 1.0;
}

bool TrackerCore::motion_describes(const Lock& lock, bool bridged) const {
  const bool fresh =
      lock.lost_frames == 0 || (bridged && lock.lost_frames <= options_.probe.bridge);
  return motion_ && lock.has_position() && fresh && *lock.x == static_cast<int>(motion_->at.x) &&
         *lock.y == static_cast<int>(motion_->at.y);
}

void TrackerCore::learn_overlay(const cv::Mat& gray, bool placed) {
  // A frame nothing placed says nothing of how far the view moved, even
  // while the motion is kept over it.
  const bool known = placed && motion_;
  overlay_.observe(gray, known ? cv::norm(motion_->velocity) / motion_->scale : -1.0);
}

std::optional<TrackerCore::Fix> TrackerCore::place_without_sift(const cv::Mat& minimap_tpl,
                                                                const cv::Mat& mask,
                                                                const Lock& lock,
                                                                bool after_full_step,
                                                                std::optional<double> heading) {
  // Only right after a fix whose pose is known (or a few frames after, once
  // the full step found nothing), and never for long: every few frames the
  // full step checks the track.
  if (!options_.probe.enabled || relocation_.active() || occlusion_.occluded()) return {};
  if (!motion_describes(lock, after_full_step)) return {};
  // Where the probe keeps failing (ground without texture, a panel over the
  // minimap) it only costs: after repeated failures it waits a few frames.
  if (!after_full_step && !probe_schedule_.due()) return {};
  if (after_full_step && !(options_.probe.wide_min_margin > 0)) return {};
  ProbeParams p = probe_params(after_full_step);
  // After a first fix the way the player goes is unknown: a fast one may be
  // anywhere the wider look reaches.
  p.radius_px = motion_->moved ? options_.probe.radius
                               : std::max(options_.probe.radius, options_.probe.wide_radius);
  p.max_angle_steps =
      std::max(1, static_cast<int>(std::lround(options_.probe.max_turn / p.angle_step)));
  // A fast turn may have turned further than predicted: start wider.
  const double spans = motion_->spans_to(frame_clock_);
  if (std::abs(motion_->turn * spans) > p.angle_step) p.angle_steps = 2;
  // A longer step (after a full one) leaves the heading longer to wander.
  if (spans > 1.0)
    p.max_angle_steps = std::min(std::max(8, p.max_angle_steps),
                                 static_cast<int>(std::ceil(p.max_angle_steps * spans)));
  const cv::Mat probe_mask = overlay_.without_overlay(mask);
  const auto probe = [&](const ProbeMap& on, const cv::Mat& minimap, const ProbeParams& params) {
    return probe_pose(on, minimap, probe_mask, motion_->next_at(frame_clock_),
                      heading.value_or(motion_->next_heading(frame_clock_)),
                      motion_->next_scale(frame_clock_), params);
  };
  auto hit = probe({map().logic_map_tpl, map().logic_map_tpl_half}, minimap_tpl, p);
  // Smooth ground under grain the map lacks (or the other way round): the
  // gradients of the grain drown the outlines, and only the coarse shapes
  // both images show can place the minimap. They are less exact, so they
  // never stand in for a full step that could have placed the frame: first
  // the full step must have found nothing, then they may go on until
  // something else places a frame.
  const bool soft_look =
      !hit && options_.probe.soft_min_score > 0 && (after_full_step || on_soft_ground_);
  if (soft_look) {
    const cv::Mat half_size_only;
    ProbeParams soft = p;
    soft.min_score = options_.probe.soft_min_score;
    hit = probe({half_size_only, map().logic_map_soft_half}, frame_soft_image(), soft);
  }
  if (!hit || !_is_valid_center(map()._region_mask, hit->centre.x, hit->centre.y)) {
    if (!after_full_step) probe_schedule_.failed();
    return {};
  }
  // The ring around a sharp peak is the same place, not a rival one.
  if (!after_full_step) probe_schedule_.placed(hit->score);
  probed_frames_ += 1;
  // A broad peak's rival is the best placement a ring away, as the wider
  // look measured it.
  const bool broad = hit->wide_margin > 0;
  const double rival = broad ? hit->score - hit->wide_margin : 0.0;
  // A broad peak barely tells scales apart: its zoom search wanders, and a
  // wander carried on as a zoom registers the next frames ever smaller or
  // larger, and off (14 % and 14 px in 12 frames on soft grass).
  return Fix{round_half_even_int(hit->centre.x),
             round_half_even_int(hit->centre.y),
             hit->scale,
             correlation_confidence(hit->score, rival),
             map_,
             _normalize_angle_deg(hit->heading_deg),
             broad,
             soft_look};
}

const cv::Mat& TrackerCore::frame_soft_image() {
  if (frame_.minimap_soft.empty()) frame_.minimap_soft = soft_image(frame_.minimap_gray);
  return frame_.minimap_soft;
}

std::vector<double> TrackerCore::soft_search_headings() const {
  // The heading is lost with the lock; a north-up minimap keeps it.
  std::vector<double> headings{0.0};
  if (!north_up_.holds())
    for (int k = 1; k < 24; ++k) headings.push_back(-180.0 + 15.0 * k);
  return headings;
}

ProbeParams TrackerCore::probe_params(bool after_full_step) const {
  ProbeParams p;
  p.min_score = options_.probe.min_score;
  // Where the full step's check found nothing (smooth ground SIFT cannot
  // place), a sharp peak alone is not enough: the placement must stand out
  // in the wider look too.
  p.min_margin =
      after_full_step ? std::numeric_limits<double>::infinity() : options_.probe.min_margin;
  p.wide_min_margin = options_.probe.wide_min_margin;
  p.wide_shortfall_share = options_.probe.wide_shortfall_share;
  p.wide_radius_px = options_.probe.wide_radius;
  p.wide_ring_px = options_.probe.wide_ring;
  return p;
}

SoftSearchParams TrackerCore::soft_search_params(bool down_to_probe_bar) const {
  SoftSearchParams sp;
  sp.min_score = options_.reloc.soft_min_score;
  sp.min_margin = options_.reloc.soft_min_margin;
  const double probe_bar = options_.probe.soft_min_score;
  if (down_to_probe_bar && probe_bar > 0) sp.min_score = std::min(sp.min_score, probe_bar);
  return sp;
}

TrackerCore::Candidate TrackerCore::soft_place(const SoftSearchHit& found, const ProbeHit& hit,
                                               double scale) const {
  Candidate c{};  // no anchors: never strong
  c.map = found.map;
  c.x = hit.centre.x;
  c.y = hit.centre.y;
  c.heading = _normalize_angle_deg(hit.heading_deg);
  c.scale = scale;
  c.confidence = correlation_confidence(found.score, found.rival);
  return c;
}

std::optional<ProbeHit> TrackerCore::register_soft_image(const MapPair& on, const cv::Mat& mask,
                                                         cv::Point2d at, double heading,
                                                         double scale, const ProbeParams& p) {
  const cv::Mat half_size_only;
  auto hit = probe_pose({half_size_only, on.logic_map_soft_half}, frame_soft_image(), mask, at,
                        heading, scale, p);
  if (!hit || !_is_valid_center(on._region_mask, hit->centre.x, hit->centre.y)) return {};
  return hit;
}

std::optional<TrackerCore::Candidate> TrackerCore::soft_candidate(const SoftSearchHit& found,
                                                                  const cv::Mat& mask,
                                                                  double scale) {
  // The coarse place, made exact by registering the same images around it:
  // the search has already shown that nothing elsewhere rivals it, so the
  // best placement near it is taken, however broad its peak.
  const bool sweeping = !(known_scale_ > 0);
  ProbeParams p;
  p.radius_px = options_.probe.wide_radius / 2;
  p.min_score = options_.probe.soft_min_score > 0 ? options_.probe.soft_min_score : p.min_score;
  p.min_margin = 0.0;
  p.max_angle_steps = 4;
  if (sweeping)
    p.max_zoom_steps = 20;  // half a sweep step and more: a broad peak leans to larger scales
  const auto hit = register_soft_image(*pairs_[found.map], mask, found.centre, found.heading_deg,
                                       scale * found.zoom, p);
  if (!hit) return {};
  // The scale the place was found at (the first fix's, until SIFT measures
  // one): with it the probe follows the next frames from this fix.
  return soft_place(found, *hit, sweeping ? hit->scale : scale);
}

std::optional<TrackerCore::Candidate> TrackerCore::outline_candidate(const SoftSearchHit& found,
                                                                     const cv::Mat& minimap_tpl,
                                                                     const cv::Mat& mask,
                                                                     double scale) {
  // As the probe takes a frame the full step found nothing on: by its
  // wider look alone.
  ProbeParams p = probe_params(true);
  p.radius_px = options_.probe.wide_radius / 2;
  p.max_angle_steps = 4;
  const MapPair& on = *pairs_[found.map];
  const auto hit = probe_pose({on.logic_map_tpl, on.logic_map_tpl_half}, minimap_tpl,
                              overlay_.without_overlay(mask), found.centre, found.heading_deg,
                              scale * found.zoom, p);
  if (!hit || !_is_valid_center(on._region_mask, hit->centre.x, hit->centre.y)) return {};
  return soft_place(found, *hit, scale);
}

std::optional<TrackerCore::Fix> TrackerCore::relocate_on_soft_ground(const cv::Mat& minimap_tpl,
                                                                     const cv::Mat& mask,
                                                                     const Lock& lock) {
  if (!(options_.reloc.soft_min_score > 0)) return {};
  // It costs about 170-230 ms of CPU time for two maps of 4096 x 3072 at a
  // scale of 2 (BM_SoftWholeMapSearch), four times that at 1: where it
  // keeps finding nothing (ground no map shows, a menu with texture), only
  // every 8th whole-map search that finds nothing runs it, unless a far hit
  // waits for confirmation.
  constexpr std::int64_t kEagerSearches = 8;
  const bool due =
      soft_misses_ < kEagerSearches || soft_misses_ % kEagerSearches == 0 || pending_.waiting();
  if (!due) {
    ++soft_misses_;
    return {};
  }
  std::vector<const cv::Mat*> maps;
  for (const MapPair* m : pairs_) maps.push_back(&m->logic_map_soft_half);
  // Before any fix has measured the scale, each search tries the next one
  // of a sweep, and a place found waits for the next frame at its own. A
  // hit SIFT fitted outside the sweep is no guide, and below it one search
  // can cost seconds.
  const bool sweeping = !(known_scale_ > 0);
  std::optional<double> waiting_scale = pending_.waiting() ? pending_.pose().scale : std::nullopt;
  if (waiting_scale && !start_scales_.covers(*waiting_scale)) waiting_scale.reset();
  // Once fixes have measured it, each map at its own.
  std::vector<double> scales(maps.size(), waiting_scale.value_or(start_scales_.current()));
  if (!sweeping)
    for (std::size_t m = 0; m < scales.size(); ++m) scales[m] = scale_on(static_cast<int>(m));
  // At a measured scale, a place that stands out on the probe's soft bar is
  // asked of the outlines too: after loading screens onto grass the true
  // place scored 0.65-0.85 here, as high as look-alikes on other worlds'
  // maps, but only the true place also stood out on the outlines.
  SoftSearchParams sp = soft_search_params(!sweeping);
  if (sweeping) sp.refine_zoom = 0.05;  // within half a step of the sweep's scales
  const cv::Mat& soft = frame_soft_image();
  const auto found = search_soft_whole_maps(maps, soft, mask, scales, soft_search_headings(), sp);
  const auto found_nothing = [&]() -> std::optional<Fix> {
    ++soft_misses_;
    if (sweeping && !waiting_scale) start_scales_.next();
    return {};
  };
  if (!found) return found_nothing();
  const double scale = scales[found->map];
  const bool under_bar = found->score < options_.reloc.soft_min_score;
  const auto c = under_bar ? outline_candidate(*found, minimap_tpl, mask, scale)
                           : soft_candidate(*found, mask, scale);
  if (!c) return under_bar ? found_nothing() : std::nullopt;
  return confirm_far_hit(*c, lock, true);
}

std::optional<TrackerCore::Fix> TrackerCore::find_near_lock_on_soft_ground(
    const cv::Mat& minimap_tpl, const cv::Mat& mask, const Lock& lock) {
  if (!(options_.reloc.soft_min_score > 0) || !(known_scale_ > 0) || !lock.has_position())
    return {};
  const double scale = scale_on(map_);
  const cv::Mat& soft = frame_soft_image();
  // As far as the player may have gone, and the minimap's reach beyond.
  const double reach = _local_motion_limit(options_.accept, lock.lost_frames) +
                       0.5 * std::hypot(soft.cols, soft.rows) * scale;
  const cv::Mat& half = map().logic_map_soft_half;
  const cv::Rect window =
      cv::Rect(static_cast<int>((*lock.x - reach) / 2), static_cast<int>((*lock.y - reach) / 2),
               static_cast<int>(reach), static_cast<int>(reach)) &
      cv::Rect(0, 0, half.cols, half.rows);
  if (window.empty()) return {};
  const cv::Mat around = half(window);
  // A place that stands out on the probe's soft bar still shows which way
  // the minimap faces: a camera swung further than the probe's turn leaves
  // every frame after it unplaced, until the probe starts from there.
  const SoftSearchParams sp = soft_search_params(true);
  auto found = search_soft_whole_maps({&around}, soft, mask, scale, soft_search_headings(), sp);
  if (!found) return {};
  if (found->score < options_.reloc.soft_min_score)
    return place_without_sift(minimap_tpl, mask, lock, true, found->heading_deg);
  found->map = map_;
  found->centre += cv::Point2d(2.0 * window.x, 2.0 * window.y);  // half-size pixels
  const auto c = soft_candidate(*found, mask, scale);
  return c ? confirm_far_hit(*c, lock, false) : std::nullopt;
}

double TrackerCore::scale_on(int map) const {
  return map_scales_[map] > 0 ? map_scales_[map] : known_scale_;
}

bool TrackerCore::leave_occlusion() {
  if (!occlusion_.leave()) return false;
  last_align_angle_deg.reset();
  return true;
}

bool TrackerCore::enters_occlusion(bool found, int raw_kp_count) {
  if (!occlusion_.enters(found, raw_kp_count)) return false;
  last_align_angle_deg.reset();
  return true;
}

TrackResult TrackerCore::result_without_fix(Lock lock) const {
  if (!lock.has_position()) return {std::nullopt, std::nullopt, lock.lost_frames, false};
  lock.lost_frames += 1;
  if (lock.lost_frames <= MAX_LOST_FRAMES) return {lock.x, lock.y, lock.lost_frames, true};
  return {std::nullopt, std::nullopt, lock.lost_frames, false};
}

void TrackerCore::record_profile(StageTimes& times, int nq, int nt) {
  _profile_i += 1;
  write_profile_line_if_due(options_.profile, _profile_i, times, nq, nt, log_);
}

}  // namespace mmt
