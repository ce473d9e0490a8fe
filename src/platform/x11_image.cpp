#include "platform/x11_image.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <X11/Xutil.h>

#include "core/errors.h"

namespace mmt::x11 {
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

}  // namespace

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

int take_error() {
  const int code = tls_x_error;
  tls_x_error = 0;
  return code;
}

std::string error_text(Display* dpy, int code) {
  char text[256] = {0};
  XGetErrorText(dpy, code, text, sizeof text);
  return text;
}

Grabber::Grabber(Display* dpy) : dpy_(dpy) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  shm_ok_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps) == True;
  shm_.shmid = -1;
}

Grabber::~Grabber() { release_shm(); }

cv::Mat Grabber::grab(Drawable d, const MinimapRegion& r, const std::string& what) {
  if (r.width < 1 || r.height < 1) throw CaptureError("screen capture: empty region");
  cv::Mat out;
  if (shm_ok_ && grab_shm(d, r, what, out)) return out;
  take_error();
  XImage* img = XGetImage(dpy_, d, r.left, r.top, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  XSync(dpy_, False);
  const int code = take_error();
  if (!img) {
    std::string msg = what;
    if (code) msg += " (" + error_text(dpy_, code) + ")";
    throw CaptureError(msg);
  }
  struct Destroy {
    XImage* i;
    ~Destroy() { XDestroyImage(i); }
  } destroy{img};
  return to_bgra(img);
}

// False when shared memory cannot be used at all (then XGetImage serves).
bool Grabber::grab_shm(Drawable d, const MinimapRegion& r, const std::string& what, cv::Mat& out) {
  if (!shm_img_ || shm_img_->width != r.width || shm_img_->height != r.height) {
    release_shm();
    if (!attach_shm(r.width, r.height)) {
      shm_ok_ = false;  // e.g. a remote server: plain XGetImage from now on
      return false;
    }
  }
  take_error();
  const Bool ok = XShmGetImage(dpy_, d, shm_img_, r.left, r.top, AllPlanes);
  XSync(dpy_, False);
  if (const int code = take_error(); !ok || code) {
    std::string msg = what;
    if (code) msg += " (" + error_text(dpy_, code) + ")";
    throw CaptureError(msg);
  }
  out = to_bgra(shm_img_);
  return true;
}

bool Grabber::attach_shm(int w, int h) {
  Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
  const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
  shm_img_ = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                             static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!shm_img_) return false;
  shm_.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_img_->bytes_per_line) * h, IPC_CREAT | 0600);
  if (shm_.shmid < 0) return release_shm(), false;
  shm_.shmaddr = shm_img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
  if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return release_shm(), false;
  shm_.readOnly = False;
  take_error();
  const Bool attached = XShmAttach(dpy_, &shm_);
  XSync(dpy_, False);
  // Marked for removal now: it goes when both sides have detached.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!attached || take_error()) return release_shm(), false;
  shm_attached_ = true;
  return true;
}

void Grabber::release_shm() {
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

}  // namespace mmt::x11
