/*
 * Lets the user mark a region of the screen, after an optional countdown. The last tick of a
 * CountdownWindow opens a PickerOverlay, which shows a still picture of the monitor under the
 * pointer and converts what is dragged on it back to screen pixels. Results come through
 * callbacks, and both windows delete themselves when they end. Regions and monitors are in screen
 * pixels, while drawing and mouse positions are in the overlay's logical units; overlay_ links the
 * two.
 */
#include "app/region_picker.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineF>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include "app/qt_image.h"
#include "core/display/region_pick.h"
#include "core/display/window_state.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

// The monitor under the pointer (the primary when that cannot be told).
ScreenRect pointer_monitor() { return monitor_at(list_monitors(), pointer_position()); }

// Physical pixels per logical one on the Qt screen that shows `monitor`. Qt
// keeps each screen's origin in physical pixels and scales its size.
double pixel_ratio_of(const ScreenRect& monitor) {
  // Screens are matched by their top-left corner, the one value Qt leaves unscaled; without a
  // match the primary screen's ratio is used.
  for (QScreen* s : QGuiApplication::screens())
    if (s->geometry().topLeft() == QPoint(monitor.left, monitor.top)) return s->devicePixelRatio();
  QScreen* primary = QGuiApplication::primaryScreen();
  return primary ? primary->devicePixelRatio() : 1.0;
}

// Counts down in a small window that stays on top, then runs one of two callbacks: on_then at
// zero, or on_cancel for Escape or closing.
class CountdownWindow : public QWidget {
 public:
  CountdownWindow(QWidget* parent, int seconds, std::function<void()> on_then,
                  std::function<void()> on_cancel)
      : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
        remaining_(seconds),
        on_then_(std::move(on_then)),
        on_cancel_(std::move(on_cancel)) {
    // Laid out in logical pixels: the monitor as Qt sees it under scaling.
    const ScreenRect m = pointer_monitor();
    // The origin stays as it is and only the size is divided: a 3840 x 2160 monitor at ratio 2 is
    // passed on as 1920 x 1080.
    const double ratio = pixel_ratio_of(m);
    const ScreenPoint at = countdown_window_position(
        {m.left, m.top, static_cast<int>(m.width / ratio), static_cast<int>(m.height / ratio)});
    setWindowTitle(QString::fromUtf8("准备框选"));
    setFixedSize(480, 150);
    move(at.x, at.y);
    label_ = new QLabel(QString::fromStdString(countdown_text(remaining_)), this);
    label_->setAlignment(Qt::AlignCenter);
    label_->setFont(QFont("Microsoft YaHei UI", 10));
    label_->setContentsMargins(12, 10, 12, 10);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(label_);
    arm_tick();
    show();
    raise();
    activateWindow();
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) return cancel();
    QWidget::keyPressEvent(e);
  }
  void closeEvent(QCloseEvent* e) override {
    // Without ignore() Qt would go on to close the window as well.
    e->ignore();  // the cancel step destroys the window itself
    cancel();
  }

 private:
  // Ticks are timers of the window itself: a tick armed before a cancel dies
  // with the window and never fires.
  void arm_tick() {
    // Each timer fires once, and tick() arms the next one while time remains.
    QTimer::singleShot(1000, this, [this] { tick(); });
  }
  void tick() {
    // With 3 seconds the label shows 3, 2 and 1, and the third tick reaches 0 and goes on.
    if (--remaining_ <= 0) {
      auto then = on_then_;
      deleteLater();
      // Hidden before the next step runs, because that step takes a screenshot of the screen.
      hide();
      then();
      return;
    }
    label_->setText(QString::fromStdString(countdown_text(remaining_)));
    arm_tick();
  }
  void cancel() {
    // Escape and a close request both lead here, and on_cancel must run once.
    if (done_) return;
    done_ = true;
    auto cancel = on_cancel_;
    hide();
    deleteLater();
    cancel();
  }

  QLabel* label_ = nullptr;
  int remaining_;
  bool done_ = false;
  std::function<void()> on_then_, on_cancel_;
};

// One pick on a frozen picture of the monitor. A drag gives the region, Enter takes the suggested
// one, and a short click may choose a window to follow, after which the overlay stays open for the
// drag. Both accepting and cancelling go through finish().
class PickerOverlay : public QWidget {
 public:
  PickerOverlay(QWidget* parent, std::function<void(const MinimapRegion&)> on_done,
                std::function<void()> on_cancel, std::optional<MinimapRegion> suggested,
                std::function<void(const GameWindow&)> on_window)
      : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::X11BypassWindowManagerHint),
        parent_(parent),
        on_done_(std::move(on_done)),
        on_cancel_(std::move(on_cancel)),
        on_window_(std::move(on_window)) {
    // The picture is taken before show(), or the overlay would be in it. It also sets monitor_ and
    // overlay_, which suggest() and the window geometry below depend on.
    take_screenshot();  // throws CaptureError before any window exists
    suggest(suggested);
    setWindowTitle(QString());
    setCursor(Qt::CrossCursor);
    setFixedSize(overlay_.width, overlay_.height);
    move(monitor_.left, monitor_.top);
    show();
    raise();
    activateWindow();
    setFocus();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(0x1a, 0x1a, 0x1a));
    p.drawImage(QPoint(0, 0), screenshot_);
    p.fillRect(QRect(0, 0, overlay_.width, 44), QColor(0x2d, 0x2d, 0x2d));
    p.setPen(Qt::white);
    p.setFont(QFont("Microsoft YaHei UI", 12));
    p.drawText(QRect(0, 0, overlay_.width / 2 * 2, 44), Qt::AlignCenter, instruction());
    if (window_) {
      p.setPen(QPen(QColor(0x40, 0xa0, 0xff), 3));
      p.setBrush(Qt::NoBrush);
      p.drawRect(window_canvas_);
    }
    // The suggestion gives way to the rectangle being dragged.
    if (suggested_ && !dragging_) {
      p.setPen(QPen(QColor(0x33, 0xdd, 0x55), 3, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawRect(suggested_canvas_);
    }
    if (dragging_) {
      p.setPen(QPen(QColor(0xff, 0x33, 0x33), 3));
      p.setBrush(Qt::NoBrush);
      p.drawRect(drag_);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    press_ = e->position();
    dragging_ = false;   // a new press removes the rectangle drawn so far
    suggested_.reset();  // and the suggested one
    update();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    if (!press_ || !(e->buttons() & Qt::LeftButton)) return;
    // normalized() allows a drag in any direction, up and to the left included.
    drag_ = QRectF(*press_, e->position()).normalized();
    dragging_ = true;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || finished_) return;
    if (!press_) return cancel();
    const QPointF at = e->position();
    // The press and release points are turned into one region in screen pixels, with the monitor's
    // origin added for monitors that do not start at (0, 0).
    const MinimapRegion r = canvas_to_screen(press_->x(), press_->y(), at.x(), at.y(), overlay_,
                                             raw_width_, raw_height_, monitor_.left, monitor_.top);
    // From (100, 100) to (102, 101) is about 2.2 units, under 4, so it counts as a click. If no
    // window is found there, it goes on as a very small region.
    if (on_window_ && QLineF(*press_, at).length() < 4 && pick_window_at(r.left, r.top)) {
      press_.reset();  // a click on a window, not a drag: the game's window
      return;
    }
    // The overlay stays on top of other windows, so it is hidden before the warning appears. Its
    // members can still be read, since deleteLater() waits for the return to the event loop.
    finish();
    if (!region_large_enough(r)) {
      QMessageBox::warning(nullptr, QString::fromUtf8("区域过小"),
                           QString::fromUtf8("请框选至少 %1x%1 像素").arg(MIN_REGION));
      // The timer holds its own copy of the callback and is tied to the parent, so it does not
      // need the overlay to exist when it fires.
      QTimer::singleShot(0, parent_, on_cancel_);
      return;
    }
    done(r);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) return cancel();
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && suggested_ && !finished_) {
      // Copied first, so the region does not depend on the overlay's state after finish().
      const MinimapRegion r = *suggested_;
      finish();
      done(r);
      return;
    }
    QWidget::keyPressEvent(e);
  }

 private:
  void take_screenshot() {
    monitor_ = pointer_monitor();
    // grab() takes top before left, the other way round from ScreenRect.
    cv::Mat shot =
        open_screen_capture()->grab({monitor_.top, monitor_.left, monitor_.width, monitor_.height});
    // The size is read from the picture itself, before any shrinking, for canvas_to_screen to use
    // later.
    raw_width_ = shot.cols;
    raw_height_ = shot.rows;
    // This first size is in picture pixels and only decides the shrinking; overlay_ below is
    // worked out again with the display ratio, for layout and mouse positions.
    const OverlaySize shown = pick_overlay_size(raw_width_, raw_height_);
    cv::Mat bgr;
    cv::cvtColor(shot, bgr, cv::COLOR_BGRA2BGR);
    if (shown.scale < 1.0)
      cv::resize(bgr, bgr, cv::Size(shown.width, shown.height), 0, 0, cv::INTER_AREA);
    screenshot_ = to_qimage(bgr);
    // Under display scaling the overlay is laid out in logical pixels, and
    // the screenshot drawn at the screen's own density.
    const double ratio = pixel_ratio_of(monitor_);
    overlay_ = pick_overlay_size(raw_width_, raw_height_, ratio);
    screenshot_.setDevicePixelRatio(ratio);
  }
  // A suggestion is shown only where this screenshot covers it whole.
  void suggest(const std::optional<MinimapRegion>& r) {
    // Touching the edge is allowed, crossing it is not: on a monitor spanning 1920 to 3840, a
    // region at 3700 with width 200 ends at 3900 and is not shown.
    if (!r || r->left < monitor_.left || r->top < monitor_.top ||
        r->left + r->width > monitor_.left + monitor_.width ||
        r->top + r->height > monitor_.top + monitor_.height)
      return;
    suggested_ = r;
    suggested_canvas_ = on_canvas({r->left, r->top, r->width, r->height});
  }
  // A rectangle of the screen where the overlay shows it.
  QRectF on_canvas(const ScreenRect& r) const {
    // With a scale of 0.5 and a monitor starting at 1920, a left edge at 2120 is drawn at (2120 -
    // 1920) * 0.5 = 100.
    const double k = overlay_.scale;
    return QRectF((r.left - monitor_.left) * k, (r.top - monitor_.top) * k, r.width * k,
                  r.height * k);
  }
  QString instruction() const {
    QString text = QString::fromUtf8("拖拽框选「游戏小地图」| 松开完成  ");
    if (suggested_) text += QString::fromUtf8("Enter 使用绿框  ");
    if (window_) {
      text += QString::fromUtf8("跟随窗口「%1」  ").arg(QString::fromStdString(window_->title));
    } else if (on_window_) {
      text += QString::fromUtf8("单击游戏窗口: 跟随它  ");
    }
    return text + QString::fromUtf8("Esc 取消");
  }
  // False when no other program's window is there.
  bool pick_window_at(int x, int y) {
    std::optional<GameWindow> there;
    // A failed lookup is treated like finding no window, so the pick can go on on systems where
    // windows cannot be queried.
    try {
      there = game_window_at(x, y);
    } catch (const std::exception&) {
    }
    if (!there) return false;
    window_ = there;
    window_canvas_ = on_canvas(window_->client);
    update();
    return true;
  }
  void done(const MinimapRegion& r) {
    // The window is reported before the region, so the receiver knows what is followed when the
    // region arrives.
    if (window_ && on_window_) on_window_(*window_);
    on_done_(r);
  }
  void finish() {
    // The object lives on until the event loop deletes it, so the flag stops later events from
    // ending the pick a second time.
    finished_ = true;
    hide();
    deleteLater();
  }
  void cancel() {
    if (finished_) return;
    finish();
    // Runs from the event loop after this handler has returned, with the overlay already hidden.
    QTimer::singleShot(0, parent_, on_cancel_);
  }

  QWidget* parent_;
  std::function<void(const MinimapRegion&)> on_done_;
  std::function<void()> on_cancel_;
  std::function<void(const GameWindow&)> on_window_;
  std::optional<GameWindow> window_;  // clicked on: the game's window, followed
  QRectF window_canvas_;
  ScreenRect monitor_;
  int raw_width_ = 0, raw_height_ = 0;
  OverlaySize overlay_;
  QImage screenshot_;
  // Where the left button went down; empty before the first press and after a click that chose a
  // window.
  std::optional<QPointF> press_;
  QRectF drag_;
  bool dragging_ = false;
  bool finished_ = false;
  std::optional<MinimapRegion> suggested_;
  QRectF suggested_canvas_;
};

}  // namespace

void _countdown_before_pick(QWidget* parent, int seconds, std::function<void()> on_then,
                            std::function<void()> on_cancel) {
  // No pointer is kept: the window shows itself, and deletes itself after its last tick or a
  // cancel.
  new CountdownWindow(parent, seconds, std::move(on_then), std::move(on_cancel));
}

void pick_screen_region(QWidget* parent, std::function<void(const MinimapRegion&)> on_done,
                        std::function<void()> on_cancel, std::optional<MinimapRegion> suggested,
                        std::function<void(const GameWindow&)> on_window) {
  new PickerOverlay(parent, std::move(on_done), std::move(on_cancel), suggested,
                    std::move(on_window));
}

void pick_after_countdown(QWidget* parent, int seconds,
                          std::function<void(const MinimapRegion&)> on_done,
                          std::function<void()> on_cancel,
                          std::function<void(const std::string&)> on_failure,
                          std::optional<MinimapRegion> suggested,
                          std::function<void(const GameWindow&)> on_window) {
  // Everything is captured by copy, because after a countdown this runs long after the function
  // has returned. The try covers opening the overlay, screenshot included, and not the callbacks
  // that the overlay calls later.
  auto pick = [parent, on_done, on_cancel, on_failure, suggested, on_window] {
    try {
      pick_screen_region(parent, on_done, on_cancel, suggested, on_window);
    } catch (const std::exception& e) {
      on_failure(e.what());
    }
  };
  // Without a countdown the overlay opens within this call, so on_failure may run before it
  // returns.
  if (seconds <= 0) {
    pick();
  } else {
    _countdown_before_pick(parent, seconds, pick, on_cancel);
  }
}

void keep_region(const Settings& settings, const KeptRegion& kept, std::ostream& out) {
  if (!setting_flag(settings, "SIFT_REGION_REMEMBER")) return;
  // Failing to save is only reported, and the caller carries on with the region it has.
  try {
    write_kept_region(kept_region_path(), kept);
  } catch (const std::exception& e) {
    out << "小地图区域未保存: " << e.what() << std::endl;
  }
}

}  // namespace mmt
