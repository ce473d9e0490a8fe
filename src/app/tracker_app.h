#pragma once

// SiftMapTrackerApp: the tracker window, the map data, the tracker and the
// run-time state of the display, with the update loop and the smoothing tick.
// Everything here runs on the UI thread except the frame step, which runs on
// the update loop's worker in background mode.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>

#include <QObject>
#include <QString>
#include <QWidget>

#include "app/update_loop.h"
#include "core/capture.h"
#include "core/display/map_view.h"
#include "core/display/smoothing.h"
#include "core/map/map_set.h"
#include "core/settings/config.h"
#include "core/tracking/frame_driver.h"
#include "core/tracking/track_log.h"
#include "core/tracking/tracker.h"
#include "core/tracking/window_follow.h"

namespace mmt {

class LiveFeed;
class MapCanvas;
class WindowControls;

class SiftMapTrackerApp {
 public:
  // Builds the tracker window inside `root` over map data that is already
  // loaded (the loading sequence reads maps and anchors off the UI thread),
  // then starts the update loop, the smoothing tick and the profile header.
  // `region` absent means the MINIMAP setting. With `follow`, the game
  // window is followed: the region is its `region`, relative to the
  // window's client area, and `capture` is not used. Throws on failure.
  SiftMapTrackerApp(QWidget* root, std::optional<MinimapRegion> region, const Settings& settings,
                    std::unique_ptr<MapSet> data, CaptureFactory capture, std::ostream& out,
                    std::optional<FollowSetup> follow = std::nullopt);
  ~SiftMapTrackerApp();
  SiftMapTrackerApp(const SiftMapTrackerApp&) = delete;
  SiftMapTrackerApp& operator=(const SiftMapTrackerApp&) = delete;

  // The result hand-off (UI thread).
  void _on_tracker_result(const TrackResult& r);
  // One smoothing tick (UI thread); re-arms itself while smoothing is on.
  void _smooth_display_tick();
  // FPS label, then the canvas's one image object updated in place.
  void _apply_tracker_ui(cv::Mat view);

  Lock lock() const { return tracker_->lock(); }
  double fps() const { return rate_.fps(); }
  const MinimapRegion& minimap_region() const { return minimap_region_; }
  const MapCanvas& canvas() const { return *canvas_; }
  std::optional<DisplaySmoothing::Point> smoothed() const { return smoothing_.position(); }
  const UpdateLoop& loop() const { return *loop_; }
  WindowControls& controls() { return *controls_; }
  // At exit: no further frame step, one in progress given up to `limit`.
  void settle_for_exit(std::chrono::milliseconds limit) { loop_->settle(limit); }
  // The region came from an earlier run: when none of the next `frames`
  // results is a fix, the picker opens (the old region stays if cancelled).
  static constexpr int kRegionCheckResults = 90;
  void check_region_shows_minimap(int frames = kRegionCheckResults) {
    region_check_left_ = frames;
    region_check_looks_again_ = false;
  }
  // A picked or found region, placed in the followed game window, is kept
  // for the next start (SIFT_REGION_REMEMBER).
  void keep_followed_region();

 private:
  void draw(std::optional<double> x, std::optional<double> y, bool inertial);
  void redraw();  // the last drawn position again, after the layout changed
  void show_status();
  double shown_fps();
  void show_markers(cv::Mat& view, const ViewLayout& layout, const ViewMarker& m);
  void load_markers();
  void repick_region();
  void take_picked_region(const MinimapRegion& on_screen);
  CaptureFactory follow_capture(const FollowSetup& setup);
  void keep_placement(const WindowPlacement& at);
  void start_live_feed();

  QWidget* root;
  const Settings& settings_;
  const ViewOptions view_;  // read once: nothing is looked up by name per draw
  std::ostream& out_;
  std::unique_ptr<MapSet> data_;
  int shown_map_ = 0;  // the map of the last result, whose display map the window shows
  const MapPair& shown() const { return data_->maps[static_cast<std::size_t>(shown_map_)].maps; }
  MinimapRegion minimap_region_;
  std::unique_ptr<Tracker> tracker_;
  MapCanvas* canvas_;  // owned by root
  UpdateRate rate_;
  UpdateRate fix_rate_;  // new fixes only, for the status line
  DisplaySmoothing smoothing_;
  bool _track_inertial = false;
  std::vector<DisplayPyramid> pyramids_;  // one per map, levels made when first shown
  TrackState state_ = TrackState::lost;
  int lost_frames_ = 0;
  std::optional<double> heading_;  // the last known, kept while held
  struct Drawn {
    std::optional<double> x, y;
    bool inertial = false;
  } drawn_;
  // What the last draw showed: the same picture is not composed and painted
  // again (a player standing still, a held position), only its status line.
  struct Shown {
    std::optional<cv::Point2d> at;
    bool inertial = false;
    TrackState state = TrackState::lost;
    std::optional<double> heading;
    cv::Size size;
    double zoom = 1.0;
    ViewMode mode = ViewMode::north_up;
    int map = 0;
    std::string fps_label;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  std::unique_ptr<WindowControls> controls_;
  std::vector<Marker> markers_;
  FailureLines failure_lines_;
  QString rate_text_;  // the status line's rate, renewed twice a second
  double rate_shown_at_ = -1e9;
  double fps_shown_ = 0.0;  // the classic label's rate, renewed twice a second
  double fps_shown_at_ = -1e9;
  // Results left to show that the kept region holds a minimap; when none
  // does, the picker opens, or for a minimap the finder placed in the game
  // window, the follower looks for it again (`look_again_`).
  int region_check_left_ = 0;
  bool region_check_looks_again_ = false;
  std::shared_ptr<std::atomic<bool>> look_again_ = std::make_shared<std::atomic<bool>>(false);
  // The followed game window's name (SIFT_GAME_WINDOW), none when the region
  // is in screen pixels.
  std::optional<std::string> game_window_;
  std::optional<WindowPlacement> placement_;  // where the minimap is in it, when known
  TrackLog track_log_;
  std::unique_ptr<LiveFeed> feed_;    // none unless SIFT_FEED_PORT is set
  QObject context_;                   // the smoothing tick's timers die with the app
  std::unique_ptr<UpdateLoop> loop_;  // last: stopped before what its worker reads goes
};

// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace mmt
