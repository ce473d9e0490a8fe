#include "app/region_picker.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <opencv2/imgproc.hpp>

#include "app/qt_image.h"
#include "core/display/region_pick.h"
#include "core/display/window_state.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

ScreenRect primary_monitor() { return list_monitors().at(1); }

class CountdownWindow : public QWidget {
 public:
  CountdownWindow(QWidget* parent, int seconds, std::function<void()> on_then,
                  std::function<void()> on_cancel)
      : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
        remaining_(seconds),
        on_then_(std::move(on_then)),
        on_cancel_(std::move(on_cancel)) {
    const ScreenPoint at = countdown_window_position(primary_monitor());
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
    e->ignore();  // the cancel step destroys the window itself
    cancel();
  }

 private:
  // Ticks are timers of the window itself: a tick armed before a cancel dies
  // with the window and never fires.
  void arm_tick() {
    QTimer::singleShot(1000, this, [this] { tick(); });
  }
  void tick() {
    if (--remaining_ <= 0) {
      auto then = on_then_;
      deleteLater();
      hide();
      then();
      return;
    }
    label_->setText(QString::fromStdString(countdown_text(remaining_)));
    arm_tick();
  }
  void cancel() {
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

class PickerOverlay : public QWidget {
 public:
  PickerOverlay(QWidget* parent, std::function<void(const MinimapRegion&)> on_done,
                std::function<void()> on_cancel, std::optional<MinimapRegion> suggested)
      : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                            Qt::X11BypassWindowManagerHint),
        parent_(parent),
        on_done_(std::move(on_done)),
        on_cancel_(std::move(on_cancel)) {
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
    p.drawText(QRect(0, 0, overlay_.width / 2 * 2, 44), Qt::AlignCenter,
               suggested_
                   ? QString::fromUtf8("拖拽框选「游戏小地图」| 松开完成  Enter 使用绿框  Esc 取消")
                   : QString::fromUtf8("拖拽框选「游戏小地图」| 松开完成  Esc 取消"));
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
    drag_ = QRectF(*press_, e->position()).normalized();
    dragging_ = true;
    update();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton || finished_) return;
    if (!press_) return cancel();
    const QPointF at = e->position();
    const MinimapRegion r = canvas_to_screen(press_->x(), press_->y(), at.x(), at.y(), overlay_,
                                             raw_width_, raw_height_, monitor_.left, monitor_.top);
    finish();
    if (!region_large_enough(r)) {
      QMessageBox::warning(nullptr, QString::fromUtf8("区域过小"),
                           QString::fromUtf8("请框选至少 %1x%1 像素").arg(MIN_REGION));
      QTimer::singleShot(0, parent_, on_cancel_);
      return;
    }
    on_done_(r);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) return cancel();
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && suggested_ && !finished_) {
      const MinimapRegion r = *suggested_;
      finish();
      on_done_(r);
      return;
    }
    QWidget::keyPressEvent(e);
  }

 private:
  void take_screenshot() {
    monitor_ = primary_monitor();
    cv::Mat shot =
        open_screen_capture()->grab({monitor_.top, monitor_.left, monitor_.width, monitor_.height});
    raw_width_ = shot.cols;
    raw_height_ = shot.rows;
    overlay_ = pick_overlay_size(raw_width_, raw_height_);
    cv::Mat bgr;
    cv::cvtColor(shot, bgr, cv::COLOR_BGRA2BGR);
    if (overlay_.scale < 1.0)
      cv::resize(bgr, bgr, cv::Size(overlay_.width, overlay_.height), 0, 0, cv::INTER_AREA);
    screenshot_ = to_qimage(bgr);
  }
  // A suggestion is shown only where this screenshot covers it whole.
  void suggest(const std::optional<MinimapRegion>& r) {
    if (!r || r->left < monitor_.left || r->top < monitor_.top ||
        r->left + r->width > monitor_.left + monitor_.width ||
        r->top + r->height > monitor_.top + monitor_.height)
      return;
    suggested_ = r;
    const double k = overlay_.scale;
    suggested_canvas_ = QRectF((r->left - monitor_.left) * k, (r->top - monitor_.top) * k,
                               r->width * k, r->height * k);
  }
  void finish() {
    finished_ = true;
    hide();
    deleteLater();
  }
  void cancel() {
    if (finished_) return;
    finish();
    QTimer::singleShot(0, parent_, on_cancel_);
  }

  QWidget* parent_;
  std::function<void(const MinimapRegion&)> on_done_;
  std::function<void()> on_cancel_;
  ScreenRect monitor_;
  int raw_width_ = 0, raw_height_ = 0;
  OverlaySize overlay_;
  QImage screenshot_;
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
  new CountdownWindow(parent, seconds, std::move(on_then), std::move(on_cancel));
}

void pick_screen_region(QWidget* parent, std::function<void(const MinimapRegion&)> on_done,
                        std::function<void()> on_cancel, std::optional<MinimapRegion> suggested) {
  new PickerOverlay(parent, std::move(on_done), std::move(on_cancel), suggested);
}

void pick_after_countdown(QWidget* parent, int seconds,
                          std::function<void(const MinimapRegion&)> on_done,
                          std::function<void()> on_cancel,
                          std::function<void(const std::string&)> on_failure,
                          std::optional<MinimapRegion> suggested) {
  auto pick = [parent, on_done, on_cancel, on_failure, suggested] {
    try {
      pick_screen_region(parent, on_done, on_cancel, suggested);
    } catch (const std::exception& e) {
      on_failure(e.what());
    }
  };
  if (seconds <= 0) {
    pick();
  } else {
    _countdown_before_pick(parent, seconds, pick, on_cancel);
  }
}

void keep_region(const Settings& settings, const MinimapRegion& region, std::ostream& out) {
  if (!setting_flag(settings, "SIFT_REGION_REMEMBER")) return;
  try {
    write_kept_region(kept_region_path(), region);
  } catch (const std::exception& e) {
    out << "小地图区域未保存: " << e.what() << std::endl;
  }
}

}  // namespace mmt
