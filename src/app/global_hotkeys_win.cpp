// Global hotkeys on Windows: RegisterHotKey on the tracker window, WM_HOTKEY
// through Qt's native event filter.

#include "app/global_hotkeys.h"

#include <windows.h>

#include <optional>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QKeySequence>
#include <QWidget>

namespace mmt {
namespace {

// Virtual-key codes of letters and digits equal their ASCII codes, so Key_C gives 'A' + 2 = 'C';
// Key_F5 gives VK_F1 + 4.
UINT virtual_key_of(Qt::Key key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + (key - Qt::Key_0);
  return VK_F1 + (key - Qt::Key_F1);  // F-keys: parse_hotkey lets nothing else through
}

UINT modifiers_of(Qt::KeyboardModifiers m) {
  // MOD_NOREPEAT keeps a held key from firing the action again with the keyboard's auto-repeat.
  UINT mods = MOD_NOREPEAT;
  if (m & Qt::ControlModifier) mods |= MOD_CONTROL;
  if (m & Qt::AltModifier) mods |= MOD_ALT;
  if (m & Qt::ShiftModifier) mods |= MOD_SHIFT;
  if (m & Qt::MetaModifier) mods |= MOD_WIN;
  return mods;
}

}  // namespace

struct GlobalHotkeys::Impl : QAbstractNativeEventFilter {
  HWND window = nullptr;
  std::vector<std::function<void()>> actions;  // hotkey id i + 1

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "windows_generic_MSG") return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_HOTKEY) return false;
    const WPARAM id = msg->wParam;
    // Ids start at 1, so 0 and anything past the list is left to other handlers.
    if (id < 1 || id > actions.size()) return false;
    actions[id - 1]();
    return true;
  }
};

GlobalHotkeys::GlobalHotkeys(QWidget* window) : impl_(std::make_unique<Impl>()) {
  // winId() creates the native window if there is none yet, so a handle exists before add()
  // registers keys on it.
  impl_->window = reinterpret_cast<HWND>(window->winId());
  QCoreApplication::instance()->installNativeEventFilter(impl_.get());
}

GlobalHotkeys::~GlobalHotkeys() {
  QCoreApplication::instance()->removeNativeEventFilter(impl_.get());
  // The ids are the list positions plus one, the same numbers that add() registered.
  for (std::size_t i = 0; i < impl_->actions.size(); ++i)
    UnregisterHotKey(impl_->window, static_cast<int>(i + 1));
}

std::string GlobalHotkeys::add(const std::string& keys, std::function<void()> action) {
  std::string why;
  const auto combo = parse_hotkey(keys, why);
  if (!combo) return why;
  // The action is stored only after the registration succeeds, so ids have no gaps: with two keys
  // held, a refused third leaves id 3 for the next call.
  const int id = static_cast<int>(impl_->actions.size() + 1);
  if (!RegisterHotKey(impl_->window, id, modifiers_of(combo->keyboardModifiers()),
                      virtual_key_of(combo->key())))
    return "another program holds it";
  impl_->actions.push_back(std::move(action));
  return "";
}

}  // namespace mmt
