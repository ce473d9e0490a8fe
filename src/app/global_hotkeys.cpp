/*
 * Turns a hotkey text into a key and modifiers that the platform code can register, or gives the
 * reason it is refused.
 */
#include "app/global_hotkeys.h"

#include <QKeySequence>

namespace mmt {

std::optional<QKeyCombination> parse_hotkey(const std::string& keys, std::string& why) {
  const QKeySequence seq = QKeySequence::fromString(QString::fromStdString(keys));
  // An empty text counts 0 keys and "Ctrl+K, Ctrl+C" counts 2, so both end here.
  if (seq.count() != 1) {
    why = "not one key with its modifiers";
    return std::nullopt;
  }
  const QKeyCombination combo = seq[0];
  const Qt::Key k = combo.key();
  const bool grabbable = (k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9) ||
                         (k >= Qt::Key_F1 && k <= Qt::Key_F24);
  if (!grabbable || combo.keyboardModifiers() == Qt::NoModifier) {
    why = "a letter, digit or F-key with Ctrl, Alt, Shift or Meta is needed";
    return std::nullopt;
  }
  return combo;
}

}  // namespace mmt
