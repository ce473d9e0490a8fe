// Screen capture on X11: one connection per thread, XShm when the server
// offers it (the pixels arrive in shared memory, no copy through the socket),
// XGetImage otherwise. Monitors come from XRandR.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "core/errors.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

// Xlib reports protocol errors (a region off the screen, a failed XShm
// attach) asynchronously through one process-wide handler, and its default
// handler ends the process. Ours records the error for the thread whose
// connection caused it; each thread has its own connection.
thread_local int tls_x_error = 0;

int record_x_error(Display*, XErrorEvent* e) {
  tls_x_error = e->error_code;
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_x_error); });
}

std::string x_error_text(Display* dpy, int code) {
  char text[256] = {0};
  XGetErrorText(dpy, code, text, sizeof text);
  return text;
}

Display* open_display() {
  install_error_handler();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    const char* name = std::getenv("DISPLAY");
    throw CaptureError(std::string("cannot open the X display ") +
                       (name ? name : "(DISPLAY unset)"));
  }
  return dpy;
}

// The image's pixels as BGRA, for the 24- and 32-bit TrueColor layouts X
// servers use on little-endian machines.
cv::Mat to_bgra(const XImage* img) {
  if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0x00ff00 ||
      img->blue_mask != 0x0000ff)
    throw CaptureError("screen capture: unsupported pixel format (" +
                       std::to_string(img->bits_per_pixel) + " bits per pixel)");
  // A copy (the shared buffer is reused by the next grab) with the unused
  // fourth byte set to an opaque alpha, in one pass.
  cv::Mat out(img->height, img->width, CV_8UC4);
  for (int y = 0; y < img->height; ++y) {
    const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + y * img->bytes_per_line);
    auto* dst = out.ptr<std::uint32_t>(y);
    for (int x = 0; x < img->width; ++x) dst[x] = src[x] | 0xff000000u;
  }
  return out;
}

class X11Capture : public MinimapCapture {
 public:
  X11Capture() : dpy_(open_display()), root_(DefaultRootWindow(dpy_)) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shm_ok_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps) == True;
  }
  ~X11Capture() override {
    release_shm();
    XCloseDisplay(dpy_);
  }
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  cv::Mat grab(const MinimapRegion& r) override {
    if (r.width < 1 || r.height < 1) throw CaptureError("screen capture: empty region");
    if (shm_ok_) {
      if (auto m = grab_shm(r)) return *m;
    }
    return grab_plain(r);
  }

 private:
  std::optional<cv::Mat> grab_shm(const MinimapRegion& r) {
    if (!shm_img_ || shm_img_->width != r.width || shm_img_->height != r.height) {
      release_shm();
      if (!attach_shm(r.width, r.height)) {
        shm_ok_ = false;  // e.g. a remote server: plain XGetImage from now on
        return std::nullopt;
      }
    }
    tls_x_error = 0;
    const Bool ok = XShmGetImage(dpy_, root_, shm_img_, r.left, r.top, AllPlanes);
    XSync(dpy_, False);
    if (!ok || tls_x_error) throw off_screen(r, tls_x_error);
    return to_bgra(shm_img_);
  }

  cv::Mat grab_plain(const MinimapRegion& r) {
    tls_x_error = 0;
    XImage* img = XGetImage(dpy_, root_, r.left, r.top, static_cast<unsigned>(r.width),
                            static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    XSync(dpy_, False);
    if (!img) throw off_screen(r, tls_x_error);
    struct Destroy {
      XImage* i;
      ~Destroy() { XDestroyImage(i); }
    } destroy{img};
    return to_bgra(img);
  }

  CaptureError off_screen(const MinimapRegion& r, int code) const {
    std::string msg = "screen capture of " + std::to_string(r.width) + "x" +
                      std::to_string(r.height) + "+" + std::to_string(r.left) + "+" +
                      std::to_string(r.top) + " failed: the region does not lie on the screen";
    if (code) msg += " (" + x_error_text(dpy_, code) + ")";
    return CaptureError(msg);
  }

  bool attach_shm(int w, int h) {
    Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
    const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
    shm_img_ = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                               static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!shm_img_) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_img_->bytes_per_line) * h,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return release_shm(), false;
    shm_.shmaddr = shm_img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return release_shm(), false;
    shm_.readOnly = False;
    tls_x_error = 0;
    const Bool attached = XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    // Marked for removal now: it goes when both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached || tls_x_error) return release_shm(), false;
    shm_attached_ = true;
    return true;
  }

  void release_shm() {
    if (shm_attached_) {
      XShmDetach(dpy_, &shm_);
      XSync(dpy_, False);
      shm_attached_ = false;
    }
    if (shm_img_) {
      if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      shm_img_->data = nullptr;
      XDestroyImage(shm_img_);
      shm_img_ = nullptr;
    }
    shm_ = XShmSegmentInfo{};
    shm_.shmid = -1;
  }

  Display* dpy_;
  Window root_;
  bool shm_ok_ = false;
  bool shm_attached_ = false;
  XImage* shm_img_ = nullptr;
  XShmSegmentInfo shm_{};
};

}  // namespace

void init_screen_capture() { XInitThreads(); }

std::unique_ptr<MinimapCapture> open_screen_capture() { return std::make_unique<X11Capture>(); }

std::vector<ScreenRect> list_monitors() {
  Display* dpy = open_display();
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
  std::vector<ScreenRect> out{whole};
  int primary = 0;
  for (int i = 0; i < n; ++i)
    if (monitors[i].primary) primary = i;
  out.push_back({monitors[primary].x, monitors[primary].y, monitors[primary].width,
                 monitors[primary].height});
  XRRFreeMonitors(monitors);
  return out;
}

}  // namespace mmt
