#include "app/map_canvas.h"

#include <QPainter>

#include "app/qt_image.h"

namespace mmt {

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

void MapCanvas::paintEvent(QPaintEvent*) {
  if (!has_item_) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), _ui_photo_ref);
}

}  // namespace mmt
