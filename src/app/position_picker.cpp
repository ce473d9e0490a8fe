/*
 * Shows the whole map shrunk into a window and turns one left click into a map point. The scale
 * worked out in the constructor serves both ways: map positions are multiplied by it for drawing,
 * and the click is divided by it. The window deletes itself on closing, whether by a pick, Escape
 * or the user.
 */
#include "app/position_picker.h"

#include <algorithm>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <opencv2/imgproc.hpp>

#include "app/qt_image.h"
#include "app/ui_language.h"

namespace mmt {
namespace {

class MapPositionWindow : public QWidget {
 public:
  MapPositionWindow(QWidget* parent, const cv::Mat& display, std::optional<cv::Point2d> current,
                    std::function<void(cv::Point2d)> on_pick)
      : QWidget(parent, Qt::Window), on_pick_(std::move(on_pick)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(ui_text("手动设定位置: 点击你在地图上的位置 (Esc 取消)"));
    // At most four fifths of the screen, never enlarged.
    QSize room(1200, 900);
    if (const QScreen* s = QGuiApplication::primaryScreen())
      room = s->availableGeometry().size() * 4 / 5;
    // The tighter side decides: a 4800 x 3000 map in a room of 1200 x 900 gives min(1, 0.25, 0.3)
    // = 0.25, and a click at (300, 200) then means map point (1200, 800).
    scale_ =
        std::min({1.0, room.width() / double(display.cols), room.height() / double(display.rows)});
    cv::Mat shown;
    cv::resize(display, shown, cv::Size(), scale_, scale_, cv::INTER_AREA);
    image_ = to_qimage(shown);
    if (current) current_ = QPointF(current->x * scale_, current->y * scale_);
    // The window has exactly the image's size, so a click position is an image position with no
    // offset to remove.
    setFixedSize(image_.size());
    setCursor(Qt::CrossCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(QPoint(0, 0), image_);
    if (current_) {
      p.setPen(QPen(Qt::white, 2));
      p.setBrush(Qt::red);
      p.drawEllipse(*current_, 5, 5);
    }
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    const QPointF at = e->position();
    // The callback and the point are copied out before close(), which gives this window up for
    // deletion, so the pick needs nothing from it.
    const auto pick = on_pick_;
    const cv::Point2d map_point(at.x() / scale_, at.y() / scale_);
    close();
    pick(map_point);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) close();
  }

 private:
  std::function<void(cv::Point2d)> on_pick_;
  QImage image_;
  double scale_ = 1.0;
  std::optional<QPointF> current_;
};

}  // namespace

void pick_map_position(QWidget* parent, const cv::Mat& display_bgr,
                       std::optional<cv::Point2d> current,
                       std::function<void(cv::Point2d)> on_pick) {
  auto* w = new MapPositionWindow(parent, display_bgr, current, std::move(on_pick));
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace mmt
