#include "app/tracker_app.h"

#include <chrono>
#include <iostream>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <QVBoxLayout>

#include "app/followed_window.h"
#include "app/map_canvas.h"
#include "app/position_picker.h"
#include "app/region_picker.h"
#include "app/ui_language.h"
#include "app/window_controls.h"
#include "core/display/map_view.h"
#include "core/os/image_file.h"
#include "core/os/opencv_threads.h"
#include "core/texts.h"
#include "core/tracking/frame_driver.h"
#include "core/tracking/look_store.h"
#include "core/tracking/minimap_finder.h"
#include "core/tracking/timing_profile.h"
#include "feed/live_feed.h"
#include "platform/screen_capture.h"

namespace mmt {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// The status line's words and colour for each state.
struct StateLook {
  const char* text;
  QColor colour;
};
StateLook look_of(TrackState s) {
  switch (s) {
    case TrackState::tracking:
      return {QT_TRANSLATE_NOOP("TrackerWindow", "跟踪中"), QColor(255, 90, 90)};
    case TrackState::held:
      return {QT_TRANSLATE_NOOP("TrackerWindow", "保持上次位置"), QColor(255, 235, 80)};
    case TrackState::relocating:
      return {QT_TRANSLATE_NOOP("TrackerWindow", "重新定位中"), QColor(80, 190, 255)};
    case TrackState::ambiguous:
      return {QT_TRANSLATE_NOOP("TrackerWindow", "待确认"), QColor(215, 130, 225)};
    case TrackState::waiting:
      return {QT_TRANSLATE_NOOP("TrackerWindow", "等待游戏窗口"), QColor(220, 220, 220)};
    case TrackState::lost:
      break;
  }
  return {QT_TRANSLATE_NOOP("TrackerWindow", "搜索中"), QColor(220, 220, 220)};
}

// A rate on show is read, not watched: renewed twice a second, since each
// new figure is drawn again. True (and `renewed_at` moved on) when due.
bool renewal_due(double& renewed_at) {
  const double now = monotonic_seconds();
  if (now - renewed_at < 0.5) return false;
  renewed_at = now;
  return true;
}

}  // namespace

SiftMapTrackerApp::SiftMapTrackerApp(QWidget* root_window, std::optional<MinimapRegion> region,
                                     const Settings& settings, std::unique_ptr<MapSet> data,
                                     CaptureFactory capture, std::ostream& out,
                                     std::optional<FollowSetup> follow)
    : root(root_window),
      settings_(settings),
      view_(ViewOptions::from_settings(settings)),
      out_(out),
      data_(std::move(data)),
      minimap_region_(follow   ? follow->region
                      : region ? *region
                               : settings.required_region("MINIMAP")),
      track_log_(settings, out) {
  if (follow) {
    game_window_ = follow->pattern;
    placement_ = follow->placed;
    capture = follow_capture(*follow);
  }
  root->setWindowTitle(QString::fromUtf8(texts::kWindowTitle));
  root->setWindowFlag(Qt::WindowStaysOnTopHint, true);

  for (const MapData& d : data_->maps) pyramids_.emplace_back(d.maps.display_map_bgr);
  tracker_ =
      std::make_unique<Tracker>(settings_, *data_, minimap_region_, std::move(capture), out_);
  restore_looks(*tracker_, settings_, *data_, out_);
  load_markers();
  start_live_feed();

  const int view_size = view_.view_size;
  canvas_ = new MapCanvas(view_size, root);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(canvas_);
  WindowControls::Actions actions;
  actions.redraw = [this] { redraw(); };
  actions.relocate = [this] {
    tracker_->request_relocation();
    out_ << "重新定位: 下一帧搜索整张地图" << std::endl;
  };
  actions.set_position = [this] {
    std::optional<cv::Point2d> now;
    if (const Lock l = tracker_->lock(); l.has_position()) now = cv::Point2d(*l.x, *l.y);
    pick_map_position(root, shown().display_map_bgr, now, [this](cv::Point2d at) {
      tracker_->hint_position(at.x, at.y);
      out_ << "手动位置: (" << std::lround(at.x) << ", " << std::lround(at.y) << ")，等待画面确认"
           << std::endl;
    });
  };
  actions.repick = [this] { repick_region(); };
  actions.set_paused = [this](bool on) {
    loop_->set_paused(on);
    show_status();
  };
  controls_ =
      std::make_unique<WindowControls>(root, canvas_, settings_, view_, std::move(actions), out_);
  canvas_->on_resized([this] { redraw(); });

  UpdateLoop::Hooks hooks;
  hooks.frame_step = [this] { return tracker_->_run_tracking_core(); };
  hooks.on_result = [this](const TrackResult& r) { _on_tracker_result(r); };
  hooks.on_error = [this](const std::string& err) {
    for (const std::string& line : failure_lines_.failed(err)) out_ << line << std::endl;
  };
  hooks.refresh_ms = [this] { return view_.refresh_ms; };
  // The worker's capture is closed on the worker: a thread's own cleanup of
  // objects it held (thread_local destructors) is not dependable in every
  // C++ run-time (MinGW's ran it on freed memory).
  hooks.worker_done = [this] { tracker_->release_capture(); };
  loop_ = std::make_unique<UpdateLoop>(std::move(hooks), track_in_background(settings_));
  loop_->update_tracker();

  if (const int interp = display_interp_ms(view_); interp > 0)
    QTimer::singleShot(interp, &context_, [this] { _smooth_display_tick(); });
  write_profile_run_header(settings_, out_);
}

SiftMapTrackerApp::~SiftMapTrackerApp() {
  loop_.reset();  // no frame step runs any more
  save_looks(*tracker_, settings_, *data_, out_);
}

void SiftMapTrackerApp::_on_tracker_result(const TrackResult& r) {
  for (const std::string& line : failure_lines_.succeeded()) out_ << line << std::endl;
  tracker_->store_result(r);
  if (const auto map = data_->index_of(r.map); map && *map != shown_map_) {
    // Another map: the window shows its display map, without gliding there.
    shown_map_ = *map;
    smoothing_.clear();
    out_ << "地图: " << r.map << std::endl;
  }
  _track_inertial = r.inertial;
  state_ = r.state;
  lost_frames_ = r.lost_frames;
  if (r.heading) heading_ = r.heading;
  if (!r.x) heading_.reset();
  if (r.state == TrackState::tracking) fix_rate_._bump_track_fps_ema(monotonic_seconds());
  if (region_check_left_ > 0 && r.state != TrackState::waiting) {
    if (r.state == TrackState::tracking) {
      region_check_left_ = 0;
    } else if (--region_check_left_ == 0) {
      if (region_check_looks_again_) {
        look_again_->store(true);
      } else {
        out_ << "上次的小地图区域里没有找到小地图，请重新框选" << std::endl;
        repick_region();
      }
    }
  }
  if (r.x && r.y) {
    smoothing_._snap_smooth_on_teleport(view_, *r.x, *r.y);
  } else {
    smoothing_.clear();
  }
  rate_._bump_track_fps_ema(monotonic_seconds());
  track_log_.append(unix_ms_now(), r);
  if (feed_) feed_->publish(r, unix_ms_now());
  if (display_interp_ms(view_) <= 0) {
    std::optional<double> x, y;
    if (r.x && r.y) {
      x = *r.x;
      y = *r.y;
    }
    draw(x, y, r.inertial);
  }
}

// The feed is an extra: when it cannot start, the tracker runs without it.
void SiftMapTrackerApp::start_live_feed() {
  try {
    std::vector<FeedOptions::Map> maps;
    for (const MapData& d : data_->maps) maps.push_back({d.maps.id, d.maps.display_map_bgr});
    auto options = feed_options_from(settings_, std::move(maps));
    if (!options) return;
    options->markers_json = markers_json(markers_);
    feed_ = std::make_unique<LiveFeed>(std::move(*options));
  } catch (const FeedError& e) {
    out_ << e.what() << std::endl;
    return;
  }
  // The token is a password for the home network: shown in the window's
  // tooltip, kept out of the log.
  const std::string url = feed_->page_url();
  out_ << "实时位置服务: " << url.substr(0, url.find('?'))
       << (feed_->token().empty() ? "" : " (访问令牌见窗口的提示)") << std::endl;
  root->setToolTip(QString::fromStdString("实时位置: " + url));
}

void SiftMapTrackerApp::_smooth_display_tick() {
  const int interp = display_interp_ms(view_);
  if (interp <= 0) return;  // the chain of ticks ends here
  const Lock last = tracker_->lock();
  std::optional<DisplaySmoothing::Point> target;
  if (last.has_position()) target = DisplaySmoothing::Point{double(*last.x), double(*last.y)};
  if (const auto p = smoothing_.tick(view_, target, monotonic_seconds(), interp)) {
    draw(p->x, p->y, _track_inertial);
  } else {
    draw(std::nullopt, std::nullopt, false);
  }
  QTimer::singleShot(interp, &context_, [this] { _smooth_display_tick(); });
}

void SiftMapTrackerApp::draw(std::optional<double> x, std::optional<double> y, bool inertial) {
  drawn_ = {x, y, inertial};
  ViewMarker m;
  if (x && y) m.at = cv::Point2d(*x, *y);
  m.inertial = inertial;
  m.state = state_;
  m.heading = heading_;
  const ViewLayout layout = controls_->layout();
  const Shown now{m.at,
                  m.inertial,
                  m.state,
                  m.heading,
                  layout.size,
                  layout.zoom,
                  layout.mode,
                  shown_map_,
                  view_.status || !view_.show_fps ? std::string() : fps_label_text(shown_fps())};
  if (shown_ == now) {
    show_status();
    return;
  }
  shown_ = now;
  // A view of a few hundred pixels is drawn on this thread alone: handing
  // its small image operations to OpenCV's pool costs more CPU than it saves
  // (the pool's workers wake and spin after each; longest in the Windows
  // build, whose OpenCV has its own pool).
  run_opencv_loops_in_line([&] {
    cv::Mat view = compose_view(view_, pyramids_[static_cast<std::size_t>(shown_map_)], layout, m);
    show_markers(view, layout, m);
    _apply_tracker_ui(std::move(view));
  });
}

// The tracker window steps aside for the countdown and the picker; a picked
// region is captured from the next frame on, a cancel changes nothing.
void SiftMapTrackerApp::repick_region() {
  root->hide();
  const auto shown_again = [this] {
    root->show();
    root->raise();
  };
  const auto on_pick = [this, shown_again](const MinimapRegion& r) {
    take_picked_region(r);
    shown_again();
  };
  const auto on_failure = [this, shown_again](const std::string& why) {
    out_ << "截屏失败: " << why << std::endl;
    shown_again();
  };
  const auto seconds = setting_int(settings_, "PICK_SCREEN_COUNTDOWN_SEC");
  pick_after_countdown(root, static_cast<int>(seconds), on_pick, shown_again, on_failure);
}

// A picked region is captured from the next frame on; with a game window
// followed, relative to the window as it is now.
void SiftMapTrackerApp::take_picked_region(const MinimapRegion& on_screen) {
  MinimapRegion r = on_screen;
  if (game_window_) {
    const FollowSetup setup = follow_from_screen(*game_window_, on_screen, out_);
    if (!setup.placed) {
      out_ << "框选的区域不在游戏窗口「" << *game_window_ << "」里，未使用" << std::endl;
      return;
    }
    r = setup.placed->in_client;
    keep_placement(*setup.placed);
  } else {
    keep_region(settings_, KeptRegion{r, std::nullopt}, out_);
  }
  tracker_->change_region(r);
  minimap_region_ = r;
  out_ << "小地图区域: left=" << r.left << " top=" << r.top << " " << r.width << "x" << r.height
       << (game_window_ ? "（游戏窗口内）" : "") << std::endl;
}

// The capture handle of each frame-step thread follows the game window. The
// minimap found again after a resize becomes the tracker's region at once
// (on the worker: the next step must use it) and is kept (on the UI thread).
CaptureFactory SiftMapTrackerApp::follow_capture(const FollowSetup& setup) {
  return [this, setup] {
    const auto find = [this](const cv::Mat& client) -> std::optional<MinimapRegion> {
      const auto found = find_minimap(client, *data_, settings_);
      if (!found || found->confidence < setting_real(settings_, "SIFT_AUTO_MIN_CONFIDENCE"))
        return std::nullopt;
      return MinimapRegion{found->rect.y, found->rect.x, found->rect.width, found->rect.height};
    };
    const auto placed = [this](const WindowPlacement& at) {
      tracker_->change_region(at.in_client);
      QMetaObject::invokeMethod(
          &context_,
          [this, at] {
            minimap_region_ = at.in_client;
            keep_placement(at);
            // The finder can be wrong: no fix in the first results there
            // has it look again.
            region_check_left_ = kRegionCheckResults;
            region_check_looks_again_ = true;
          },
          Qt::QueuedConnection);
    };
    FollowSetup with_look_again = setup;
    with_look_again.look_again = look_again_;
    return follow_game_window(open_game_windows(), std::move(with_look_again), find, placed, out_);
  };
}

void SiftMapTrackerApp::keep_placement(const WindowPlacement& at) {
  placement_ = at;
  if (game_window_) keep_region(settings_, kept_in_window(*game_window_, at), out_);
}

void SiftMapTrackerApp::keep_followed_region() {
  if (placement_) keep_placement(*placement_);
}

// A marker file that is not right is said once; tracking goes on without it.
void SiftMapTrackerApp::load_markers() {
  const auto text = settings_.text_or_none("SIFT_MARKERS_PATH");
  if (!text || is_blank_text(*text)) return;
  const std::filesystem::path path = path_from_utf8(*text);
  std::string error;
  if (auto read = read_markers(path, error)) {
    markers_ = std::move(*read);
    out_ << "标记: " << markers_.size() << " 个 (" << utf8_text(path) << ")" << std::endl;
  } else {
    out_ << "标记文件 " << utf8_text(path) << " 未使用: " << error << std::endl;
  }
}

void SiftMapTrackerApp::show_markers(cv::Mat& view, const ViewLayout& layout, const ViewMarker& m) {
  std::vector<MapCanvas::Label> labels;
  if (!markers_.empty() && m.at) {
    const auto to_view = map_to_view(view_, layout, m, shown().display_map_bgr.size());
    const auto placed =
        place_markers(markers_, shown().id, *m.at, to_view, cv::Size(view.cols, view.rows), 3, 14);
    draw_markers(view, placed);
    for (const PlacedMarker& p : placed) {
      QString text = QString::fromStdString(p.marker->label);
      if (!p.inside) text += QString::fromStdString(" " + distance_text(p.distance));
      if (text.isEmpty()) continue;
      const cv::Scalar c = category_colour(p.marker->category);
      labels.push_back({QPointF(p.at.x, p.at.y), text, QColor(int(c[2]), int(c[1]), int(c[0]))});
    }
  }
  canvas_->set_labels(std::move(labels));
}

void SiftMapTrackerApp::redraw() { draw(drawn_.x, drawn_.y, drawn_.inertial); }

void SiftMapTrackerApp::_apply_tracker_ui(cv::Mat view) {
  if (view_.status) {
    show_status();
  } else {
    _overlay_fps_on(view_, view, fps_shown_);  // as draw() read it
  }
  canvas_->show_view(view);
}

// The rate in the view's corner, renewed twice a second: a figure that
// changed with every result made every draw a new picture, so a player
// standing still or a lost tracker had the view composed and painted on
// every tick.
double SiftMapTrackerApp::shown_fps() {
  if (renewal_due(fps_shown_at_)) fps_shown_ = rate_.fps();
  return fps_shown_;
}

// The state at a glance, and the rate of fixes (not of results: a tracker
// that searches in vain answers just as often).
void SiftMapTrackerApp::show_status() {
  if (!view_.status) return;
  if (controls_->paused()) {
    canvas_->set_status(ui_text("已暂停"), QColor(220, 220, 220), QString());
    return;
  }
  const StateLook look = look_of(state_);
  QString text = ui_text(look.text);
  if (state_ == TrackState::held) text += QString(" (%1)").arg(lost_frames_);
  if (view_.show_fps && renewal_due(rate_shown_at_)) {
    const double fixes = fix_rate_.fps();
    rate_text_ = fixes > 0.15 ? ui_text("定位 %1/s").arg(fixes, 0, 'f', 1) : ui_text("定位 ---");
  }
  canvas_->set_status(text, look.colour, rate_text_);
}

}  // namespace mmt
