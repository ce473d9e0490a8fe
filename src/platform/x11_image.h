#pragma once

// What the X11 backends share: a display connection per thread, Xlib's error
// reporting turned into exceptions, and grabbing a drawable's pixels (XShm
// when the server offers it, XGetImage otherwise).

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <opencv2/core.hpp>

#include "core/types.h"

namespace mmt::x11 {

// Opens the display named by DISPLAY. Throws CaptureError.
Display* open_display();

// The X error code recorded for this thread's connection since the last call
// (0 for none), cleared by the call.
int take_error();
std::string error_text(Display* dpy, int code);

// Grabs rectangles of a drawable (the root window, or one window) of one
// connection, reusing a shared-memory image of the last size.
class Grabber {
 public:
  explicit Grabber(Display* dpy);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // 8-bit BGRA pixels of `r` (relative to the drawable). Throws CaptureError
  // with `what` and the X error when the rectangle cannot be read.
  cv::Mat grab(Drawable d, const MinimapRegion& r, const std::string& what);

 private:
  bool grab_shm(Drawable d, const MinimapRegion& r, const std::string& what, cv::Mat& out);
  bool attach_shm(int w, int h);
  void release_shm();

  Display* dpy_;
  bool shm_ok_ = false;
  bool shm_attached_ = false;
  XImage* shm_img_ = nullptr;
  XShmSegmentInfo shm_{};
};

}  // namespace mmt::x11
