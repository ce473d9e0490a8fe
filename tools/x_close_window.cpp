// x-close-window TITLE [SECONDS]: waits up to SECONDS (default 10) for a
// shown top-level window whose title contains TITLE and asks it to close, as a
// window manager's close button does (WM_DELETE_WINDOW), again every 300 ms
// while it is still shown: a request that comes before a dialog takes events
// may be dropped (a sanitized test run left a dialog open after this tool
// had given up; why is not known). Exit status 0 when the request was sent, 1
// when no such window appeared.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string title_of(Display* dpy, Window w) {
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return title;
}

// A window that went away meanwhile is not an error here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool is_viewable(Display* dpy, Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// Depth-first: Qt's top-level windows are children of the root without a WM.
// Only a window on the screen: a user cannot close one that is not shown yet,
// and toolkits may drop a close request that comes before the window is.
Window find(Display* dpy, Window w, const char* needle) {
  if (title_of(dpy, w).find(needle) != std::string::npos && is_viewable(dpy, w)) return w;
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
  Window hit = 0;
  for (unsigned i = 0; i < n && !hit; ++i) hit = find(dpy, children[i], needle);
  if (children) XFree(children);
  return hit;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // A server started a moment ago may not take connections yet: keep trying
  // until the deadline rather than give up (and leave a dialog open).
  Display* dpy = nullptr;
  while (!(dpy = XOpenDisplay(nullptr)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!dpy) return 1;
  Window w = 0;
  while (!(w = find(dpy, DefaultRootWindow(dpy), argv[1])) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!w) {
    XCloseDisplay(dpy);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  do {
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (is_viewable(dpy, w) && std::chrono::steady_clock::now() < end);
  XCloseDisplay(dpy);
  return 0;
}
