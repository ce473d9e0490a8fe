#pragma once

// The tracker window's canvas: a background colour and one image item at
// (0, 0), anchored at its top-left, that shows one image object updated in
// place on every draw; with the status line on, the state and the rate of
// fixes painted over it on backing boxes (Qt draws the texts, so any
// language shows).

#include <functional>
#include <unordered_map>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <opencv2/core.hpp>

namespace mmt {

class MapCanvas : public QWidget {
 public:
  MapCanvas(int view_size, QWidget* parent);

  // Shows a BGR view: the first call makes the image object and the item,
  // later calls copy the pixels into that same object (a new object only
  // when the window was resized).
  void show_view(const cv::Mat& view_bgr);
  // The status line (bottom left) and rate (top right); empty: none.
  void set_status(const QString& state, QColor colour, const QString& rate);
  // Texts at view points (the markers' labels), each on a small box.
  struct Label {
    QPointF at;
    QString text;
    QColor colour;
    bool operator==(const Label&) const = default;
  };
  void set_labels(std::vector<Label> labels);
  const std::vector<Label>& labels() const { return labels_; }
  // Called after the canvas changed size, to draw the view at the new size.
  void on_resized(std::function<void()> redraw) { on_resized_ = std::move(redraw); }
  // The image object shown, null before the first draw (for tests).
  const QImage* image() const { return has_item_ ? &_ui_photo_ref : nullptr; }
  const QString& status_text() const { return state_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  QSize sizeHint() const override { return {view_size_, view_size_}; }

 private:
  int view_size_;
  QImage _ui_photo_ref;
  bool has_item_ = false;  // image_on_canvas
  const QImage& label_image(const Label& l);
  QString state_, rate_;
  QColor state_colour_;
  QImage state_box_, rate_box_;  // the texts drawn once, painted as images
  std::vector<Label> labels_;
  std::unordered_map<QString, QImage> label_cache_;
  std::function<void()> on_resized_;
};

}  // namespace mmt
