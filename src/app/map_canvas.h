#pragma once

// The tracker window's canvas: a background colour and one image item at
// (0, 0), anchored at its top-left, that shows one image object updated in
// place on every draw.

#include <QImage>
#include <QWidget>

#include <opencv2/core.hpp>

namespace mmt {

class MapCanvas : public QWidget {
 public:
  MapCanvas(int view_size, QWidget* parent);

  // Shows a BGR view: the first call makes the image object and the item,
  // later calls copy the pixels into that same object.
  void show_view(const cv::Mat& view_bgr);
  // The image object shown, null before the first draw (for tests).
  const QImage* image() const { return has_item_ ? &_ui_photo_ref : nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override { return {view_size_, view_size_}; }

 private:
  int view_size_;
  QImage _ui_photo_ref;
  bool has_item_ = false;  // image_on_canvas
};

}  // namespace mmt
