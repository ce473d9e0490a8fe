#include "app/window_controls.h"

#include <algorithm>
#include <cmath>

#include <QAction>
#include <QActionGroup>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>

#include "app/global_hotkeys.h"
#include "app/ui_language.h"
#include "core/os/image_file.h"

namespace mmt {
namespace {

constexpr double kZoomStep = 1.25;

// Every screen's work area, and the primary's.
std::vector<ScreenArea> work_areas() {
  std::vector<ScreenArea> areas;
  for (const QScreen* s : QGuiApplication::screens()) {
    const QRect r = s->availableGeometry();
    areas.push_back({r.left(), r.top(), r.width(), r.height()});
  }
  return areas;
}

std::optional<ScreenArea> primary_area() {
  const QScreen* p = QGuiApplication::primaryScreen();
  if (!p) return std::nullopt;
  const QRect r = p->availableGeometry();
  return ScreenArea{r.left(), r.top(), r.width(), r.height()};
}

// Lets every mouse event through. On X11 the window also leaves the window
// manager's care: a manager that frames its windows would otherwise take
// the clicks that pass the window itself in the frame around it.
void set_transparent_for_input(QWidget* root, bool on) {
  root->setWindowFlag(Qt::WindowTransparentForInput, on);
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    root->setWindowFlag(Qt::X11BypassWindowManagerHint, on);
}

// A kept place is the window's own area, without the window manager's frame:
// a frame's place is not known before the window is shown, and a window put
// by its frame's corner would move by the frame's size on every restart.
void put_window(QWidget* root, const WindowGeometry& g, bool frame_excluded) {
  if (frame_excluded) {
    root->setGeometry(g.left, g.top, g.width, g.height);
    return;
  }
  root->resize(g.width, g.height);
  root->move(g.left, g.top);
}

}  // namespace

WindowControls::WindowControls(QWidget* root, QWidget* canvas, const Settings& settings,
                               const ViewOptions& view, Actions actions, std::ostream& out)
    : root_(root),
      canvas_(canvas),
      actions_(std::move(actions)),
      out_(out),
      view_size_(view.view_size),
      zoom_(view.zoom),
      mode_(view.mode) {
  const WindowOptions o = WindowOptions::from_settings(settings);
  remember_ = o.remember;
  opacity_ = o.opacity;
  click_through_ = o.click_through;
  place_window(settings);
  // Only when asked for: a window made translucent once stays a layered
  // window on Windows, which some systems (Wine) do not show as a plain one.
  if (opacity_ < 1.0) root_->setWindowOpacity(opacity_);
  if (click_through_) set_transparent_for_input(root_, true);
  root_->installEventFilter(this);
  canvas_->installEventFilter(this);
  take_hotkeys(o);
}

WindowControls::~WindowControls() = default;

// The kept place when there is one, else WINDOW_GEOMETRY; on a screen's work
// area either way (a place kept for another monitor layout is moved).
void WindowControls::place_window(const Settings& settings) {
  std::optional<WindowGeometry> wanted;
  bool kept_place = false;
  if (remember_) {
    std::string error;
    const auto path = window_state_path();
    if (const auto kept = read_window_state(path, error)) {
      wanted = kept->geometry;
      kept_place = true;
      zoom_ = kept->zoom;
      opacity_ = kept->opacity;
      mode_ = kept->mode;
      click_through_ = kept->click_through;
    } else if (!error.empty()) {
      out_ << "跟踪窗口状态 " << utf8_text(path) << " 无法使用 (" << error << ")，已忽略"
           << std::endl;
    }
  }
  const std::string text = settings.text_or_empty("WINDOW_GEOMETRY");
  if (!wanted) wanted = parse_window_geometry(text);
  if (!wanted) return;
  WindowGeometry g = *wanted;
  if (const auto primary = primary_area()) {
    g = place_on_screens(*wanted, work_areas(), *primary);
    if (g != *wanted)
      out_ << "跟踪窗口位置 " << window_geometry_text(*wanted) << " 不在显示器的工作区内，已改为 "
           << window_geometry_text(g) << std::endl;
  }
  put_window(root_, g, kept_place);
}

void WindowControls::take_hotkeys(const WindowOptions& o) {
  const struct {
    const std::string& keys;
    std::function<void()> action;
  } wanted[] = {
      {o.hotkey_toggle, [this] { toggle_shown(); }},
      {o.hotkey_click_through, [this] { set_click_through(!click_through_); }},
      {o.hotkey_relocate, [this] { relocate(); }},
  };
  for (const auto& w : wanted) {
    if (w.keys.empty()) continue;
    if (!hotkeys_) hotkeys_ = std::make_unique<GlobalHotkeys>(root_);
    if (const std::string why = hotkeys_->add(w.keys, w.action); !why.empty())
      out_ << "全局快捷键 " << w.keys << " 不可用: " << why << std::endl;
  }
}

ViewLayout WindowControls::layout() const {
  // Until the window is shown the canvas has no size of its own yet.
  const cv::Size size = canvas_->isVisible() ? cv::Size(canvas_->width(), canvas_->height())
                                             : cv::Size(view_size_, view_size_);
  return {size, zoom_, mode_};
}

void WindowControls::zoom_by(double factor) {
  const double z = std::clamp(zoom_ * factor, kMinViewZoom, kMaxViewZoom);
  // Back to exactly 1 near it: the classic view is drawn at zoom 1 only.
  zoom_ = std::abs(z - 1.0) < 1e-6 ? 1.0 : z;
  actions_.redraw();
}

void WindowControls::set_mode(ViewMode mode) {
  mode_ = mode;
  actions_.redraw();
}

void WindowControls::set_opacity(double opacity) {
  opacity_ = std::clamp(opacity, 0.2, 1.0);
  root_->setWindowOpacity(opacity_);
}

void WindowControls::set_click_through(bool on) {
  if (on == click_through_) return;
  click_through_ = on;
  // A changed window flag re-creates the native window, hidden; the picture
  // stays where it was whether a window manager's frame is around it or not.
  const bool shown = root_->isVisible();
  const QRect client = root_->geometry();
  set_transparent_for_input(root_, on);
  root_->setGeometry(client);
  if (shown) root_->show();
}

void WindowControls::set_paused(bool on) {
  paused_ = on;
  actions_.set_paused(on);
}

void WindowControls::toggle_shown() {
  if (root_->isVisible()) {
    root_->hide();
  } else {
    root_->show();
    root_->raise();
  }
}

void WindowControls::save() {
  if (!remember_) return;
  WindowState s;
  const QRect area = root_->geometry();
  s.geometry = {area.width(), area.height(), area.x(), area.y()};
  s.zoom = zoom_;
  s.opacity = opacity_;
  s.mode = mode_;
  s.click_through = click_through_;
  try {
    write_window_state(window_state_path(), s);
  } catch (const std::exception& e) {
    out_ << "跟踪窗口状态未保存: " << e.what() << std::endl;
  }
}

bool WindowControls::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Wheel: {
      const int notches = static_cast<QWheelEvent*>(event)->angleDelta().y() / 120;
      if (notches != 0) zoom_by(std::pow(kZoomStep, notches));
      return true;
    }
    case QEvent::KeyPress: {
      const auto* key = static_cast<QKeyEvent*>(event);
      switch (key->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
          zoom_by(kZoomStep);
          return true;
        case Qt::Key_Minus:
          zoom_by(1.0 / kZoomStep);
          return true;
        case Qt::Key_0:
          zoom_by(1.0 / zoom_);
          return true;
        case Qt::Key_H:
          set_mode(mode_ == ViewMode::north_up ? ViewMode::heading_up : ViewMode::north_up);
          return true;
        default:
          return false;
      }
    }
    case QEvent::ContextMenu:
      if (watched == canvas_ || watched == root_) {
        show_menu(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
      }
      return false;
    case QEvent::Close:
      if (watched == root_) {
        save();
        hotkeys_.reset();  // released while the window still exists
      }
      return false;
    default:
      return false;
  }
}

void WindowControls::show_menu(QPoint global) {
  QMenu menu(root_);
  menu.addAction(ui_text("重新定位 (搜索整张地图)"), [this] { relocate(); });
  menu.addAction(ui_text("手动设定位置…"), [this] { actions_.set_position(); });
  menu.addAction(ui_text("重新框选小地图…"), [this] { actions_.repick(); });
  QAction* pause = menu.addAction(ui_text("暂停"), [this] { set_paused(!paused_); });
  pause->setCheckable(true);
  pause->setChecked(paused_);
  menu.addSeparator();
  menu.addAction(ui_text("放大"), [this] { zoom_by(kZoomStep); });
  menu.addAction(ui_text("缩小"), [this] { zoom_by(1.0 / kZoomStep); });
  menu.addAction(ui_text("原始大小"), [this] { zoom_by(1.0 / zoom_); });
  QAction* heading = menu.addAction(ui_text("朝向向上 (随小地图旋转)"), [this] {
    set_mode(mode_ == ViewMode::north_up ? ViewMode::heading_up : ViewMode::north_up);
  });
  heading->setCheckable(true);
  heading->setChecked(mode_ == ViewMode::heading_up);
  QMenu* opacity = menu.addMenu(ui_text("不透明度"));
  auto* group = new QActionGroup(opacity);
  for (const int percent : {100, 80, 60, 40, 20}) {
    QAction* a = opacity->addAction(QString("%1%").arg(percent),
                                    [this, percent] { set_opacity(percent / 100.0); });
    a->setCheckable(true);
    a->setChecked(std::abs(opacity_ * 100 - percent) < 0.5);
    group->addAction(a);
  }
  menu.addAction(ui_text("点击穿透 (用快捷键关闭)"), [this] { set_click_through(true); });
  menu.addSeparator();
  menu.addAction(ui_text("退出"), [this] { root_->close(); });
  menu.exec(global);
}

}  // namespace mmt
