#pragma once

// The tracker window's controls: zoom (wheel, + - 0), heading-up (H), the
// context menu (re-locate, pause, zoom, view mode, opacity, click-through,
// quit), the global hotkeys, and the window's place, size and view kept
// across runs. The view itself is composed by the app; this only changes
// what it is asked to look like and tells it to draw again.

#include <functional>
#include <memory>
#include <ostream>

#include <QObject>
#include <QPoint>

#include "core/display/map_view.h"
#include "core/display/view_options.h"
#include "core/display/window_state.h"
#include "core/settings/config.h"

class QWidget;

namespace mmt {

class GlobalHotkeys;

class WindowControls : public QObject {
 public:
  struct Actions {
    std::function<void()> redraw;    // the view's layout changed
    std::function<void()> relocate;  // search the whole map now
    std::function<void(bool)> set_paused;
    std::function<void()> set_position;  // the player says where they are
    std::function<void()> repick;        // the minimap region picked again
  };
  // Places the window (the kept state, else WINDOW_GEOMETRY), applies the
  // kept or set opacity and click-through, and takes the hotkeys. Problems
  // (a kept state that cannot be used, a key another program holds) are
  // said once on `out`; the rest works.
  WindowControls(QWidget* root, QWidget* canvas, const Settings& settings, const ViewOptions& view,
                 Actions actions, std::ostream& out);
  ~WindowControls() override;

  ViewLayout layout() const;  // the canvas's size, the zoom and mode now
  bool paused() const { return paused_; }
  bool click_through() const { return click_through_; }
  double opacity() const { return opacity_; }

  void zoom_by(double factor);
  void set_mode(ViewMode mode);
  void set_opacity(double opacity);
  void set_click_through(bool on);
  void set_paused(bool on);
  void toggle_shown();
  void relocate() { actions_.relocate(); }
  // Writes the kept state now (the window does on close).
  void save();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place_window(const Settings& settings);
  void take_hotkeys(const WindowOptions& o);
  void show_menu(QPoint global);

  QWidget* root_;
  QWidget* canvas_;
  Actions actions_;
  std::ostream& out_;
  bool remember_;
  int view_size_;
  double zoom_;
  ViewMode mode_;
  double opacity_;
  bool click_through_;
  bool paused_ = false;
  std::unique_ptr<GlobalHotkeys> hotkeys_;
};

}  // namespace mmt
