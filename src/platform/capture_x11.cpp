// Screen capture on X11: one connection per thread, the root window's pixels
// (XShm when the server offers it, see x11_image). Monitors come from XRandR.

#include <memory>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "core/errors.h"
#include "platform/screen_capture.h"
#include "platform/x11_image.h"

namespace mmt {
namespace {

// Captures regions of the default root window over a display connection that each handle opens for
// itself. The pointer and monitor queries do not use that connection: each opens one of its own
// and closes it before returning, so they need no capture handle but pay for a new connection per
// call.
class X11Capture : public MinimapCapture {
 public:
  X11Capture() : dpy_(x11::open_display()), grabber_(dpy_.get()) {}
  ~X11Capture() override = default;
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  cv::Mat grab(const MinimapRegion& r) override {
    cv::Mat pixels =
        grabber_.grab(DefaultRootWindow(dpy_.get()), r,
                      "screen capture of " + std::to_string(r.width) + "x" +
                          std::to_string(r.height) + "+" + std::to_string(r.left) + "+" +
                          std::to_string(r.top) + " failed: the region does not lie on the screen");
    taken_ = steady_seconds();
    return pixels;
  }
  std::optional<double> taken_at() const override { return taken_; }

 private:
  struct Close {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  // Declared before grabber_ because members are built in declaration order and the grabber's
  // constructor takes this pointer.
  std::unique_ptr<Display, Close> dpy_;  // closed after the grabber has let go of it
  x11::Grabber grabber_;
  std::optional<double> taken_;
};

}  // namespace

// Xlib wants XInitThreads before its other calls when several threads use it, so this has to run
// before a display is opened.
void init_screen_capture() { XInitThreads(); }

std::unique_ptr<MinimapCapture> open_screen_capture() { return std::make_unique<X11Capture>(); }

std::optional<ScreenPoint> pointer_position() {
  Display* dpy = x11::open_display();
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const bool on =
      XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(dpy);
  // XQueryPointer returns False when the pointer is on another screen of the display; x and y are
  // then no usable position.
  if (!on) return std::nullopt;
  return ScreenPoint{x, y};
}

std::vector<ScreenRect> list_monitors() {
  Display* dpy = x11::open_display();
  // Closes the connection on the early return, the normal one and an exception alike.
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{dpy};
  const Window root = DefaultRootWindow(dpy);
  const ScreenRect whole{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)),
                         DisplayHeight(dpy, DefaultScreen(dpy))};
  int n = 0;
  XRRMonitorInfo* monitors = nullptr;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base))
    monitors = XRRGetMonitors(dpy, root, True, &n);
  if (!monitors || n == 0) {
    if (monitors) XRRFreeMonitors(monitors);
    return {whole, whole};  // no RandR: one monitor, the whole screen
  }
  // The union, the primary monitor, then the others in RandR's order.
  int primary = 0;
  // Index 0 stands in when no monitor is flagged primary. With three monitors and index 1 primary,
  // the result is whole, 1, 0, 2.
  for (int i = 0; i < n; ++i)
    if (monitors[i].primary) primary = i;
  const auto rect = [&](int i) {
    return ScreenRect{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
  };
  std::vector<ScreenRect> out{whole, rect(primary)};
  for (int i = 0; i < n; ++i)
    if (i != primary) out.push_back(rect(i));
  XRRFreeMonitors(monitors);
  return out;
}

}  // namespace mmt
