#pragma once

// Keys that act while another program (the game) has the keyboard: a grab
// on the X root window, or the Windows hotkey registration, delivered to the
// UI thread through Qt's native event filter.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QKeyCombination>

class QWidget;

namespace mmt {

class GlobalHotkeys {
 public:
  // `window` is the tracker window (Windows registers its hotkeys on it).
  explicit GlobalHotkeys(QWidget* window);
  ~GlobalHotkeys();  // every key released
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  // Registers `keys` ("Ctrl+Alt+M": modifiers and one letter, digit or
  // F-key) to run `action` on the UI thread. Returns "" or why it cannot
  // be had (another program holds it, a key this platform cannot grab).
  std::string add(const std::string& keys, std::function<void()> action);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key and modifiers of `keys`, or nullopt with the reason in `why`:
// exactly one letter, digit or F-key, with at least one modifier.
std::optional<QKeyCombination> parse_hotkey(const std::string& keys, std::string& why);

}  // namespace mmt
