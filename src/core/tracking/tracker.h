#pragma once

// The tracker: one frame step at a time, it captures the minimap, finds where
// it lies on the logic map (anchor matching, then the template fallback),
// holds the last position for a while when nothing is found, and reports the
// track result. The caller hands each result back (store_result) before the
// next frame step; the lock changes only there.
//
// Threading: at most one frame step runs at a time. Frame steps may run on
// different threads as long as each start is ordered after the previous
// result's store (thread start and cross-thread posts order memory).

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "core/capture.h"
#include "core/tracking/learned_look.h"
#include "core/types.h"

namespace mmt {

class Settings;
struct AnchorSet;
struct MapPair;
struct MapSet;
class TrackerCore;

// The last returned position, around which the next frame step searches,
// how many frame steps in a row found nothing, and the map (its index in
// the set) the position lies on.
struct Lock {
  std::optional<int> x, y;
  int lost_frames = 0;
  int map = 0;
  bool has_position() const { return x.has_value() && y.has_value(); }
  bool operator==(const Lock&) const = default;
};

class Tracker {
 public:
  // Tracks on the maps of `maps`, starting on the first; local frames search
  // the map of the last fix, relocations every map at once. The maps and
  // `log` must outlive the tracker.
  Tracker(const Settings& settings, const MapSet& maps, MinimapRegion region,
          CaptureFactory capture_factory, std::ostream& log);
  // Tracks on one map.
  Tracker(const Settings& settings, const MapPair& maps, const AnchorSet& anchors,
          MinimapRegion region, CaptureFactory capture_factory, std::ostream& log);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // One frame step. Throws on a capture or OpenCV failure; the lock is then
  // unchanged (it changes only through store_result).
  TrackResult _run_tracking_core();
  // Closes the capture the calling thread's frame steps opened (its X11 or
  // GDI handles belong to that thread): a thread that steps frames calls it
  // before it ends. A capture not released closes with the tracker.
  void release_capture();
  // The hand-off: the result becomes the lock for the next frame step.
  void store_result(const TrackResult& r);
  Lock lock() const;
  // The player's "re-locate": the next frame step with a usable minimap
  // searches the whole map, as after a loading screen. Safe from any thread.
  void request_relocation();
  // The player's "I am here" (map pixels): the next frames search the whole
  // map and take a place near it as soon as one frame finds it, as if the
  // frame before had found it too (a far hit waiting for confirmation).
  // Nothing is taken on the hint alone. Safe from any thread.
  void hint_position(double x, double y);
  // Captures `region` from the next frame step on (the player picked it
  // again): what was learnt of the old picture is dropped and that frame
  // relocates. Safe from any thread.
  void change_region(MinimapRegion region);
  MinimapRegion region() const;
  // The id of the map the lock lies on.
  const std::string& map_id() const;
  // Frames answered without SIFT so far: an unchanged minimap given its fix
  // again, or the minimap registered where the last fixes predict it.
  struct SiftFreeFrames {
    std::int64_t unchanged = 0, probed = 0;
  };
  SiftFreeFrames sift_free_frames() const;
  // What was learnt of the game's look on each map (in set order), and a
  // look saved by an earlier run to start from. Call between frame steps.
  const LearnedLook& look(int map) const;
  bool restore_look(int map, const LookState& state);
  // Blocks until the full-map index built at construction is ready (for
  // measurements of the steady state; tracking never needs to wait).
  void wait_for_full_map_index();

 private:
  friend class TrackerTestAccess;
  // The stages and their state between frames (tracker_core.h).
  std::unique_ptr<TrackerCore> core_;
};

}  // namespace mmt
