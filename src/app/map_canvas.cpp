/*
 * Paints the tracker's map view, then the marker labels over it, then the state and rate boxes on
 * top. The setters only store what changed and ask for a repaint; paintEvent does the drawing, and
 * paints nothing until show_view has delivered a first view. Texts are kept as ready images, so a
 * repaint for a new view mostly copies pixels.
 */
#include "app/map_canvas.h"

#include <QPainter>
#include <QResizeEvent>

#include "app/qt_image.h"

namespace mmt {
namespace {

// A text on a dark box, readable over any map, drawn once into an image:
// laying out and rasterising text on every paint costs more than the map.
QImage boxed_text(const QString& text, QColor colour, const QFont& font, int pad, int alpha,
                  qreal dpr) {
  const QFontMetrics fm(font);
  // A pad of 3 adds 6 to the width but only 2 * (3 / 2) = 2 to the height, by integer division.
  const QSize size(fm.horizontalAdvance(text) + 2 * pad, fm.height() + 2 * (pad / 2));
  QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(QColor(0, 0, 0, alpha));
  QPainter p(&image);
  p.setFont(font);
  p.setPen(colour);
  p.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
  return image;
}

QSize logical_size(const QImage& image) {
  return (QSizeF(image.size()) / image.devicePixelRatio()).toSize();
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
  // The copy is refused when the size has changed, and a new image is made then.
  if (!has_item_ || !copy_bgr_into(_ui_photo_ref, view_bgr)) {
    _ui_photo_ref = to_qimage(view_bgr);
    has_item_ = true;
  }
  update();
}

void MapCanvas::set_status(const QString& state, QColor colour, const QString& rate) {
  if (state == state_ && colour == state_colour_ && rate == rate_) return;
  const qreal dpr = devicePixelRatioF();
  // Each box is drawn again only for its own change, so this comparison has to come before the new
  // values are stored below.
  if (state != state_ || colour != state_colour_)
    state_box_ = state.isEmpty() ? QImage() : boxed_text(state, colour, font(), 8, 170, dpr);
  if (rate != rate_)
    rate_box_ =
        rate.isEmpty() ? QImage() : boxed_text(rate, QColor(160, 255, 200), font(), 8, 170, dpr);
  state_ = state;
  state_colour_ = colour;
  rate_ = rate;
  update();
}

const QImage& MapCanvas::label_image(const Label& l) {
  // The zero character keeps text and colour apart in the key.
  const QString key = l.text + QChar(0) + l.colour.name();
  if (const auto it = label_cache_.find(key); it != label_cache_.end()) return it->second;
  // Clearing ends references returned earlier, so a caller must be done with one label's image
  // before it asks for the next, as paintEvent is.
  if (label_cache_.size() > 512) label_cache_.clear();  // markers come and go: keep it bounded
  QFont small = font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  return label_cache_[key] = boxed_text(l.text, l.colour, small, 3, 150, devicePixelRatioF());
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
  for (const Label& l : labels_) {
    const QImage& box = label_image(l);
    const QSize size = logical_size(box);
    // Beside the icon, turned inwards near the right and bottom edges.
    const bool left = l.at.x() + 10 + size.width() > width();
    const bool above = l.at.y() + 6 + size.height() > height();
    // On a canvas 400 wide, a box 40 wide for a label at x = 370 would end at 420, so it starts at
    // 370 - 10 - 40 = 320 instead.
    painter.drawImage(
        QPoint(left ? int(l.at.x()) - 10 - size.width() : int(l.at.x()) + 10,
               above ? int(l.at.y()) - 6 - size.height() : int(l.at.y()) - size.height() / 2),
        box);
  }
  if (!state_box_.isNull())
    painter.drawImage(QPoint(6, height() - 6 - logical_size(state_box_).height()), state_box_);
  if (!rate_box_.isNull())
    painter.drawImage(QPoint(width() - 6 - logical_size(rate_box_).width(), 6), rate_box_);
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (on_resized_ && event->size() != event->oldSize()) on_resized_();
}

}  // namespace mmt
