// Game windows on Windows: visible, unowned top-level windows of other
// processes, found with EnumWindows (topmost first); the client area from
// GetClientRect and ClientToScreen. The pixels are the screen's at the
// client area (the process is per-monitor DPI aware: physical pixels), so
// what covers the game covers the minimap, as with the screen capture.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/screen_capture.h"

namespace mmt {
namespace {

std::string utf8_of(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring wide_of(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

bool other_programs(HWND h) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  return pid != GetCurrentProcessId();
}

// The client area on the screen, when the window is still there and shown.
std::optional<ScreenRect> client_area_of(HWND h) {
  if (!IsWindow(h) || !IsWindowVisible(h) || IsIconic(h)) return std::nullopt;
  RECT c{};
  POINT origin{0, 0};
  if (!GetClientRect(h, &c) || !ClientToScreen(h, &origin)) return std::nullopt;
  return ScreenRect{origin.x, origin.y, c.right - c.left, c.bottom - c.top};
}

std::optional<GameWindow> describe(HWND h) {
  const auto client = client_area_of(h);
  if (!client) return std::nullopt;
  wchar_t title[512] = {0}, kind[256] = {0};
  GetWindowTextW(h, title, 512);
  GetClassNameW(h, kind, 256);
  GameWindow g;
  g.id = reinterpret_cast<std::uintptr_t>(h);
  g.title = utf8_of(title);
  g.kind = utf8_of(kind);
  g.client = *client;
  return g;
}

BOOL CALLBACK collect_window(HWND h, LPARAM data) {
  auto* out = reinterpret_cast<std::vector<HWND>*>(data);
  if (IsWindowVisible(h) && !GetWindow(h, GW_OWNER)) out->push_back(h);
  return TRUE;
}

// Shown, unowned top-level windows, topmost first (EnumWindows' z-order).
std::vector<HWND> top_level() {
  std::vector<HWND> out;
  EnumWindows(collect_window, reinterpret_cast<LPARAM>(&out));
  return out;
}

class WinGameWindows : public GameWindows {
 public:
  WinGameWindows() : screen_(open_screen_capture()) {}

  std::vector<GameWindow> matching(const std::string& pattern) override {
    const std::wstring want = lower(wide_of(pattern));
    std::vector<GameWindow> out;
    for (HWND h : top_level()) {
      if (!other_programs(h)) continue;
      const auto g = describe(h);
      if (!g || g->client.width < 1 || g->client.height < 1) continue;
      if (lower(wide_of(g->title)).find(want) != std::wstring::npos ||
          lower(wide_of(g->kind)).find(want) != std::wstring::npos)
        out.push_back(*g);
    }
    return out;
  }

  std::optional<ScreenRect> client_area(std::uint64_t id) override {
    return client_area_of(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id)));
  }

  cv::Mat grab(std::uint64_t id, const MinimapRegion& r) override {
    const auto c = client_area(id);
    if (!c) throw CaptureError("capture of the game window failed: the window is gone");
    return screen_->grab({c->top + r.top, c->left + r.left, r.width, r.height});
  }

 private:
  std::unique_ptr<MinimapCapture> screen_;
};

}  // namespace

std::unique_ptr<GameWindows> open_game_windows() { return std::make_unique<WinGameWindows>(); }

std::optional<GameWindow> game_window_at(int x, int y) {
  for (HWND h : top_level()) {
    RECT r{};
    if (!GetWindowRect(h, &r)) continue;
    if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) continue;
    if (!other_programs(h)) continue;  // the picker itself lies over everything
    return describe(h);
  }
  return std::nullopt;
}

}  // namespace mmt
