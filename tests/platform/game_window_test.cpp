// Game windows on a real X server (Xvfb): a window of "another program" (a
// plain Xlib window of this process, without the _NET_WM_PID mark Qt puts on
// this program's own windows) is found by a part of its title or class, read
// from its own pixels wherever it is moved, found under a point, and gone
// when it is unmapped or destroyed; a window marked as ours never counts.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/screen_capture.h"
#include "x_server.h"

namespace mmt {
namespace {

class GameWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.running());
    setenv("DISPLAY", x_.name().c_str(), 1);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  // A mapped window: left half blue, right half red (BGR order of the grab).
  Window make_window(const char* title, const char* kind, int x, int y, bool ours = false) {
    const int screen = DefaultScreen(dpy_);
    Window w = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), x, y, 320, 200, 0, 0, 0);
    XStoreName(dpy_, w, title);
    XClassHint hint{const_cast<char*>("probe"), const_cast<char*>(kind)};
    XSetClassHint(dpy_, w, &hint);
    if (ours) {
      const unsigned long pid = static_cast<unsigned long>(getpid());
      XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSelectInput(dpy_, w, ExposureMask | StructureNotifyMask);
    XMapWindow(dpy_, w);
    XEvent e;
    do XNextEvent(dpy_, &e);
    while (e.type != Expose);
    paint(w);
    return w;
  }
  void paint(Window w) {
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    XSetForeground(dpy_, gc, 0x0000ff);
    XFillRectangle(dpy_, w, gc, 0, 0, 160, 200);
    XSetForeground(dpy_, gc, 0xff0000);
    XFillRectangle(dpy_, w, gc, 160, 0, 160, 200);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  test::XServer x_;
  Display* dpy_ = nullptr;
};

TEST_F(GameWindowX11, AWindowIsFoundByNameAndReadFromItsOwnPixelsWhereverItIs) {
  const Window game = make_window("Probe Game 7", "ProbeGame", 100, 80);
  make_window("Probe Game 7 (ours)", "Tracker", 500, 80, true);
  make_window("Editor", "TextEditor", 900, 500);
  auto windows = open_game_windows();

  const auto found = windows->matching("probe game");
  ASSERT_EQ(found.size(), 1u) << "any case; our own window never counts";
  EXPECT_EQ(found[0].id, game);
  EXPECT_EQ(found[0].title, "Probe Game 7");
  EXPECT_EQ(found[0].kind, "ProbeGame");
  EXPECT_EQ(found[0].client, (ScreenRect{100, 80, 320, 200}));
  EXPECT_EQ(windows->matching("texteditor").size(), 1u) << "by class too";
  EXPECT_TRUE(windows->matching("nothing like it").empty());

  const auto pixel = [&](int left) {
    const cv::Mat m = windows->grab(game, {10, left, 20, 20});
    return m.at<cv::Vec4b>(10, 10);
  };
  EXPECT_EQ(pixel(20), cv::Vec4b(255, 0, 0, 255)) << "blue half";
  EXPECT_EQ(pixel(200), cv::Vec4b(0, 0, 255, 255)) << "red half";

  XMoveWindow(dpy_, game, 700, 300);
  XSync(dpy_, False);
  paint(game);
  const auto moved = windows->client_area(game);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (ScreenRect{700, 300, 320, 200}));
  EXPECT_EQ(pixel(200), cv::Vec4b(0, 0, 255, 255)) << "relative to the window, not the screen";

  const auto at = game_window_at(710, 310);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->id, game);
  EXPECT_FALSE(game_window_at(510, 90)) << "our own window there";
  EXPECT_FALSE(game_window_at(5, 5)) << "the bare screen";

  XUnmapWindow(dpy_, game);
  XSync(dpy_, False);
  EXPECT_FALSE(windows->client_area(game)) << "hidden";
  EXPECT_TRUE(windows->matching("probe game").empty());
  XDestroyWindow(dpy_, game);
  XSync(dpy_, False);
  EXPECT_FALSE(windows->client_area(game)) << "closed";
  EXPECT_THROW(windows->grab(game, {0, 0, 20, 20}), CaptureError);
}

TEST_F(GameWindowX11, AMinimapOffTheScreenIsACaptureErrorNotACrash) {
  const Window game = make_window("Probe Game", "ProbeGame", 1800, 80);
  auto windows = open_game_windows();
  EXPECT_THROW(windows->grab(game, {10, 200, 100, 100}), CaptureError)
      << "the window reaches past the screen's right edge";
  EXPECT_NO_THROW(windows->grab(game, {10, 10, 100, 100}));
}

}  // namespace
}  // namespace mmt
