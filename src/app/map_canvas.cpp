#include "app/map_canvas.h"

#include <QPainter>
#include <QResizeEvent>

#include "app/qt_image.h"

namespace mmt {
namespace {

// A text on a dark box, readable over any map.
void draw_boxed(QPainter& p, const QString& text, QColor colour, QPoint corner, bool right) {
  const QFontMetrics fm(p.font());
  const int pad = 4;
  QRect box(0, 0, fm.horizontalAdvance(text) + 2 * pad, fm.height() + 2 * pad);
  if (right) {
    box.moveTopRight(corner);
  } else {
    box.moveBottomLeft(corner);
  }
  p.fillRect(box, QColor(0, 0, 0, 170));
  p.setPen(colour);
  p.drawText(box, Qt::AlignCenter, text);
}

}  // namespace

MapCanvas::MapCanvas(int view_size, QWidget* parent) : QWidget(parent), view_size_(view_size) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  setPalette(pal);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void MapCanvas::show_view(const cv::Mat& view_bgr) {
  if (!has_item_ || !copy_bgr_into(_ui_photo_ref, view_bgr)) {
    _ui_photo_ref = to_qimage(view_bgr);
    has_item_ = true;
  }
  update();
}

void MapCanvas::set_status(const QString& state, QColor colour, const QString& rate) {
  if (state == state_ && colour == state_colour_ && rate == rate_) return;
  state_ = state;
  state_colour_ = colour;
  rate_ = rate;
  update();
}

void MapCanvas::set_labels(std::vector<Label> labels) {
  if (labels == labels_) return;
  labels_ = std::move(labels);
  update();
}

void MapCanvas::paintEvent(QPaintEvent*) {
  if (!has_item_) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), _ui_photo_ref);
  if (!labels_.empty()) {
    QFont small = painter.font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    painter.setFont(small);
    const QFontMetrics fm(small);
    for (const Label& l : labels_) {
      QRect box(0, 0, fm.horizontalAdvance(l.text) + 6, fm.height() + 2);
      // Beside the icon, turned inwards near the right and bottom edges.
      const bool left = l.at.x() + 10 + box.width() > width();
      const bool above = l.at.y() + 6 + box.height() > height();
      box.moveTo(left ? int(l.at.x()) - 10 - box.width() : int(l.at.x()) + 10,
                 above ? int(l.at.y()) - 6 - box.height() : int(l.at.y()) - box.height() / 2);
      painter.fillRect(box, QColor(0, 0, 0, 150));
      painter.setPen(l.colour);
      painter.drawText(box, Qt::AlignCenter, l.text);
    }
    painter.setFont(QFont());
  }
  if (!state_.isEmpty()) draw_boxed(painter, state_, state_colour_, {6, height() - 6}, false);
  if (!rate_.isEmpty()) draw_boxed(painter, rate_, QColor(160, 255, 200), {width() - 6, 6}, true);
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_resized_ && event->size() != event->oldSize()) on_resized_();
}

}  // namespace mmt
