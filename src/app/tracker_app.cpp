#include "app/tracker_app.h"

#include <chrono>
#include <iostream>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/map_canvas.h"
#include "core/display/map_view.h"
#include "core/settings/window_geometry.h"
#include "core/texts.h"
#include "core/tracking/frame_driver.h"
#include "core/tracking/timing_profile.h"
#include "feed/live_feed.h"

namespace mmt {

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// On a screen whatever the setting says: a window placed for another
// monitor layout would otherwise be lost off screen.
void apply_window_geometry(QWidget* root, const Settings& settings, std::ostream& out) {
  const std::string text = settings.text_or_empty("WINDOW_GEOMETRY");
  const auto wanted = parse_window_geometry(text);
  if (!wanted) return;
  std::vector<ScreenArea> screens;
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRect r = s->availableGeometry();
    screens.push_back({r.left(), r.top(), r.width(), r.height()});
  }
  WindowGeometry g = *wanted;
  if (const QScreen* primary = QGuiApplication::primaryScreen()) {
    const QRect p = primary->availableGeometry();
    g = place_on_screens(*wanted, screens, {p.left(), p.top(), p.width(), p.height()});
    if (g != *wanted)
      out << "跟踪窗口 WINDOW_GEOMETRY=" << text << " 不在任何显示器上或大于显示器，已改为 "
          << g.width << "x" << g.height << "+" << g.left << "+" << g.top << std::endl;
  }
  root->resize(g.width, g.height);
  root->move(g.left, g.top);
}

}  // namespace

SiftMapTrackerApp::SiftMapTrackerApp(QWidget* root_window, std::optional<MinimapRegion> region,
                                     const Settings& settings, std::unique_ptr<MapData> data,
                                     CaptureFactory capture, std::ostream& out)
    : root(root_window),
      settings_(settings),
      view_(ViewOptions::from_settings(settings)),
      out_(out),
      data_(std::move(data)),
      minimap_region_(region ? *region : settings.required_region("MINIMAP")),
      track_log_(settings, out) {
  root->setWindowTitle(QString::fromUtf8(texts::kWindowTitle));
  root->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  apply_window_geometry(root, settings_, out_);

  tracker_ = std::make_unique<Tracker>(settings_, data_->maps, data_->anchors, minimap_region_,
                                       std::move(capture), out_);
  start_live_feed();

  const int view_size = view_.view_size;
  canvas_ = new MapCanvas(view_size, root);
  auto* layout = new QVBoxLayout(root);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(canvas_);

  UpdateLoop::Hooks hooks;
  hooks.frame_step = [this] { return tracker_->_run_tracking_core(); };
  hooks.on_result = [this](const TrackResult& r) { _on_tracker_result(r); };
  hooks.on_error = [this](const std::string& err) {
    out_ << frame_step_failure_line(err) << std::endl;
  };
  hooks.refresh_ms = [this] { return view_.refresh_ms; };
  loop_ = std::make_unique<UpdateLoop>(std::move(hooks), track_in_background(settings_));
  loop_->update_tracker();

  if (const int interp = display_interp_ms(view_); interp > 0)
    QTimer::singleShot(interp, &context_, [this] { _smooth_display_tick(); });
  write_profile_run_header(settings_, out_);
}

SiftMapTrackerApp::~SiftMapTrackerApp() { loop_.reset(); }

void SiftMapTrackerApp::_on_tracker_result(const TrackResult& r) {
  tracker_->store_result(r);
  _track_inertial = r.inertial;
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
    auto options = feed_options_from(settings_, data_->maps.display_map_bgr);
    if (!options) return;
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
  _apply_tracker_ui(_compose_display_view(view_, data_->maps.display_map_bgr, x, y, inertial));
}

void SiftMapTrackerApp::_apply_tracker_ui(cv::Mat view) {
  _overlay_fps_on(view_, view, rate_.fps());
  canvas_->show_view(view);
}

}  // namespace mmt
