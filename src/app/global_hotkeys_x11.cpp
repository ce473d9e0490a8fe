// Global hotkeys on X11: a passive grab of the key on the root window for
// each combination of the modifiers that should not matter (Caps Lock, Num
// Lock), checked one request at a time so that a key another program holds
// is reported instead of silently missing.

#include "app/global_hotkeys.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>

// After Qt's headers: Xlib's macros (Status, Bool) would break them.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace mmt {
namespace {

// Lock and Num Lock (Mod2 on nearly every layout) are ignored.
constexpr std::uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                      XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

KeySym keysym_of(Qt::Key key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return XK_a + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return XK_0 + (key - Qt::Key_0);
  return XK_F1 + (key - Qt::Key_F1);  // F-keys: parse_hotkey lets nothing else through
}

std::uint16_t modifiers_of(Qt::KeyboardModifiers m) {
  std::uint16_t mask = 0;
  if (m & Qt::ControlModifier) mask |= XCB_MOD_MASK_CONTROL;
  if (m & Qt::AltModifier) mask |= XCB_MOD_MASK_1;
  if (m & Qt::ShiftModifier) mask |= XCB_MOD_MASK_SHIFT;
  if (m & Qt::MetaModifier) mask |= XCB_MOD_MASK_4;
  return mask;
}

}  // namespace

struct GlobalHotkeys::Impl : QAbstractNativeEventFilter {
  struct Grab {
    xcb_keycode_t code;
    std::uint16_t mods;
    std::function<void()> action;
  };
  xcb_connection_t* conn = nullptr;
  Display* display = nullptr;
  xcb_window_t root = 0;
  std::vector<Grab> grabs;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    const auto* key = static_cast<const xcb_key_press_event_t*>(message);
    if (key->event != root) return false;
    const std::uint16_t relevant = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    for (const Grab& g : grabs)
      if (g.code == key->detail && g.mods == relevant) {
        g.action();
        return true;
      }
    return false;
  }

  void release(const Grab& g) {
    for (const std::uint16_t extra : kIgnored) xcb_ungrab_key(conn, g.code, root, g.mods | extra);
  }
};

GlobalHotkeys::GlobalHotkeys(QWidget*) : impl_(std::make_unique<Impl>()) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11) return;
  impl_->conn = x11->connection();
  impl_->display = x11->display();
  if (!impl_->conn || !impl_->display) return;
  impl_->root = xcb_setup_roots_iterator(xcb_get_setup(impl_->conn)).data->root;
  QCoreApplication::instance()->installNativeEventFilter(impl_.get());
}

GlobalHotkeys::~GlobalHotkeys() {
  if (!impl_->conn) return;
  QCoreApplication::instance()->removeNativeEventFilter(impl_.get());
  for (const auto& g : impl_->grabs) impl_->release(g);
  xcb_flush(impl_->conn);
}

std::string GlobalHotkeys::add(const std::string& keys, std::function<void()> action) {
  if (!impl_->conn) return "global keys need an X11 display";
  std::string why;
  const auto combo = parse_hotkey(keys, why);
  if (!combo) return why;
  const xcb_keycode_t code = XKeysymToKeycode(impl_->display, keysym_of(combo->key()));
  if (code == 0) return "the keyboard has no such key";
  const Impl::Grab grab{code, modifiers_of(combo->keyboardModifiers()), std::move(action)};
  for (const std::uint16_t extra : kIgnored) {
    const xcb_void_cookie_t c =
        xcb_grab_key_checked(impl_->conn, 1, impl_->root, grab.mods | extra, grab.code,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* err = xcb_request_check(impl_->conn, c)) {
      std::free(err);
      impl_->release(grab);
      xcb_flush(impl_->conn);
      return "another program holds it";
    }
  }
  impl_->grabs.push_back(grab);
  return "";
}

}  // namespace mmt
