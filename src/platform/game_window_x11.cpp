// Game windows on X11. A top-level window is a child of the root; under a
// window manager that child is the manager's frame and the program's own
// window (the one with WM_STATE) is inside it. Pixels come from the window
// itself: under a compositor, or XWayland, that is the window's own content.

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "core/errors.h"
#include "core/tracking/window_follow.h"
#include "platform/screen_capture.h"
#include "platform/x11_image.h"

namespace mmt {
namespace {

class X11Windows {
 public:
  X11Windows() : dpy_(x11::open_display()) {
    utf8_ = XInternAtom(dpy_.get(), "UTF8_STRING", False);
    net_name_ = XInternAtom(dpy_.get(), "_NET_WM_NAME", False);
    net_pid_ = XInternAtom(dpy_.get(), "_NET_WM_PID", False);
    wm_state_ = XInternAtom(dpy_.get(), "WM_STATE", False);
  }
  Display* dpy() const { return dpy_.get(); }

  struct TopLevel {
    ScreenRect outer;                  // with the window manager's frame
    std::optional<GameWindow> window;  // none for this program's own windows
  };
  // The shown top-level windows, topmost first.
  std::vector<TopLevel> top_level() {
    std::vector<TopLevel> out;
    for (Window child : children(DefaultRootWindow(dpy()))) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy(), child, &a) || a.map_state != IsViewable) continue;
      const Window w = client_of(child, 3);
      if (!w) continue;
      out.push_back({{a.x, a.y, a.width, a.height}, own(w) ? std::nullopt : describe(w)});
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // The window's place on the screen, when it is still there and shown.
  std::optional<ScreenRect> client_area(Window w) {
    XWindowAttributes a{};
    x11::take_error();
    const Status ok = XGetWindowAttributes(dpy(), w, &a);
    if (!ok || x11::take_error() || a.map_state != IsViewable) return std::nullopt;
    int x = 0, y = 0;
    Window unused = 0;
    XTranslateCoordinates(dpy(), w, DefaultRootWindow(dpy()), 0, 0, &x, &y, &unused);
    if (x11::take_error()) return std::nullopt;
    return ScreenRect{x, y, a.width, a.height};
  }

  // The window now, names included, when it is still there and shown.
  std::optional<GameWindow> describe(Window w) {
    const auto client = client_area(w);
    if (!client) return std::nullopt;
    GameWindow g;
    g.id = w;
    g.title = title(w);
    g.kind = class_of(w).value_or("");
    g.client = *client;
    return g;
  }

 private:
  std::vector<Window> children(Window w) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(dpy(), w, &root, &parent, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  // A window property as XGetWindowProperty gives it, freed with it.
  struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;
    Property() = default;
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;
    ~Property() {
      if (data) XFree(data);
    }
  };
  // Up to `longs` 32-bit units of the property `name` of type `want`.
  void read_property(Window w, Atom name, long longs, Atom want, Property& p) {
    unsigned long after = 0;
    if (XGetWindowProperty(dpy(), w, name, 0, longs, False, want, &p.type, &p.format, &p.items,
                           &after, &p.data) != Success)
      p.type = None;
  }

  bool has_property(Window w, Atom name) {
    Property p;
    read_property(w, name, 0, AnyPropertyType, p);
    return p.type != None;
  }

  // WM_CLASS's class, or nullopt for a window without WM_CLASS.
  std::optional<std::string> class_of(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy(), w, &hint)) return std::nullopt;
    std::string out = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // The program's window at or under a root child: the one with WM_STATE,
  // else (no window manager) the child itself when it carries a class.
  Window client_of(Window w, int depth) {
    if (has_property(w, wm_state_)) return w;
    for (Window c : children(w)) {
      if (depth > 0)
        if (const Window found = client_of(c, depth - 1); found && has_property(found, wm_state_))
          return found;
    }
    return class_of(w) ? w : 0;
  }

  bool own(Window w) {
    Property p;
    read_property(w, net_pid_, 1, XA_CARDINAL, p);
    return p.data && p.format == 32 && p.items == 1 &&
           *reinterpret_cast<unsigned long*>(p.data) == static_cast<unsigned long>(getpid());
  }

  std::string title(Window w) {
    std::string out;
    {
      Property p;
      read_property(w, net_name_, 1024, utf8_, p);
      if (p.data && p.format == 8) out.assign(reinterpret_cast<char*>(p.data), p.items);
    }
    if (!out.empty()) return out;
    char* name = nullptr;
    if (XFetchName(dpy(), w, &name) && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  struct Close {
    void operator()(Display* d) const { XCloseDisplay(d); }
  };
  std::unique_ptr<Display, Close> dpy_;
  Atom utf8_ = None, net_name_ = None, net_pid_ = None, wm_state_ = None;
};

class X11GameWindows : public GameWindows {
 public:
  X11GameWindows() : grabber_(windows_.dpy()) {}

  std::vector<GameWindow> matching(const std::string& pattern) override {
    std::vector<GameWindow> out;
    for (auto& t : windows_.top_level())
      if (t.window && window_matches(*t.window, pattern)) out.push_back(std::move(*t.window));
    return out;
  }

  std::optional<ScreenRect> client_area(std::uint64_t id) override {
    return windows_.client_area(static_cast<Window>(id));
  }

  cv::Mat grab(std::uint64_t id, const MinimapRegion& r) override {
    return grabber_.grab(static_cast<Window>(id), r,
                         "capture of the game window failed: the minimap (" +
                             std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
                             std::to_string(r.left) + "+" + std::to_string(r.top) +
                             " in the window) is not on the screen");
  }

 private:
  X11Windows windows_;
  x11::Grabber grabber_;
};

}  // namespace

std::unique_ptr<GameWindows> open_game_windows() { return std::make_unique<X11GameWindows>(); }

std::optional<GameWindow> game_window_at(int x, int y) {
  X11Windows windows;
  // The topmost window there decides, this program's own (the picker, say) skipped.
  for (const auto& t : windows.top_level()) {
    const ScreenRect& r = t.outer;
    const bool inside = x >= r.left && y >= r.top && x < r.left + r.width && y < r.top + r.height;
    if (inside && t.window) return t.window;
  }
  return std::nullopt;
}

}  // namespace mmt
