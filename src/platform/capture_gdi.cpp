// Screen capture on Windows with GDI: BitBlt from the screen into a 32-bit
// top-down DIB section kept per handle; monitors from EnumDisplayMonitors.
// The process is per-monitor DPI aware (see the app's DPI unit), so these
// are physical pixels, the same as window geometries and pointer positions.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

// Copies a rectangle of the screen into memory through a screen device context and a memory
// context that a handle keeps for its whole life. The bitmap behind the memory context is reused
// while the requested size stays the same and rebuilt when it changes, so repeated grabs of one
// region cost a blit and a copy. The free functions at the end open such a handle, read the
// pointer position and list the monitors.
class GdiCapture : public MinimapCapture {
 public:
  GdiCapture() : screen_(GetDC(nullptr)), mem_(CreateCompatibleDC(screen_)) {
    if (!screen_ || !mem_) throw CaptureError("screen capture: no device context for the screen");
  }
  ~GdiCapture() override {
    release_bitmap();
    if (mem_) DeleteDC(mem_);
    if (screen_) ReleaseDC(nullptr, screen_);
  }
  GdiCapture(const GdiCapture&) = delete;
  GdiCapture& operator=(const GdiCapture&) = delete;

  cv::Mat grab(const MinimapRegion& r) override {
    if (r.width < 1 || r.height < 1) throw CaptureError("screen capture: empty region");
    // w_ and h_ are 0 while no bitmap exists, so the first grab takes this path too.
    if (r.width != w_ || r.height != h_) make_bitmap(r.width, r.height);
    if (!BitBlt(mem_, 0, 0, r.width, r.height, screen_, r.left, r.top, SRCCOPY | CAPTUREBLT))
      throw CaptureError("screen capture: BitBlt failed (error " + std::to_string(GetLastError()) +
                         ")");
    // GDI may batch calls per thread; the flush completes the blit before the code reads the
    // bitmap's memory directly.
    GdiFlush();
    // A copy with the unused fourth byte set to an opaque alpha, in one pass.
    cv::Mat out(r.height, r.width, CV_8UC4);
    const auto* src = static_cast<const std::uint32_t*>(bits_);
    auto* dst = out.ptr<std::uint32_t>();
    // Rows of 32-bit pixels have no padding, in the DIB or in a newly created Mat, so one flat
    // loop covers the image. A pixel 0x00336699 becomes 0xff336699.
    for (std::size_t i = 0, n = out.total(); i < n; ++i) dst[i] = src[i] | 0xff000000u;
    taken_ = steady_seconds();
    return out;
  }
  std::optional<double> taken_at() const override { return taken_; }

 private:
  void make_bitmap(int w, int h) {
    release_bitmap();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(screen_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bitmap_ || !bits_) throw CaptureError("screen capture: cannot create a bitmap");
    old_ = SelectObject(mem_, bitmap_);
    w_ = w;
    h_ = h;
  }
  void release_bitmap() {
    if (bitmap_) {
      // A bitmap cannot be deleted while it is selected into a device context, so the previous one
      // goes back first. The deletion also frees the memory that bits_ points to.
      SelectObject(mem_, old_);
      DeleteObject(bitmap_);
    }
    bitmap_ = nullptr;
    bits_ = nullptr;
    w_ = h_ = 0;
  }

  HDC screen_;
  HDC mem_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  int w_ = 0, h_ = 0;
  std::optional<double> taken_;
};

BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<ScreenRect>*>(data);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    const RECT& r = info.rcMonitor;
    const ScreenRect rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
    if (info.dwFlags & MONITORINFOF_PRIMARY) {
      // Needs the union already at index 0. Monitors 1, 2 (primary) and 3 give union, 1, then
      // union, 2, 1, then union, 2, 1, 3.
      out->insert(out->begin() + 1, rect);
    } else {
      out->push_back(rect);
    }
  }
  return TRUE;
}

}  // namespace

void init_screen_capture() {}

std::unique_ptr<MinimapCapture> open_screen_capture() { return std::make_unique<GdiCapture>(); }

std::optional<ScreenPoint> pointer_position() {
  POINT p{};
  if (!GetCursorPos(&p)) return std::nullopt;
  return ScreenPoint{p.x, p.y};
}

std::vector<ScreenRect> list_monitors() {
  std::vector<ScreenRect> out{
      {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
       GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)}};
  EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&out));
  // A single entry is the union alone: the enumeration added nothing.
  if (out.size() < 2) throw CaptureError("screen capture: no monitor found");
  return out;
}

}  // namespace mmt
