// What a hotkey setting may say: one key a keyboard grab can take, with at
// least one modifier (a bare letter would be taken from every program).

#include "app/global_hotkeys.h"

#include <gtest/gtest.h>

namespace mmt {
namespace {

TEST(Hotkey, OneLetterDigitOrFKeyWithModifiersIsTaken) {
  const struct {
    const char* keys;
    const char* why;  // "" when taken
  } cases[] = {
      {"Ctrl+Alt+M", ""},
      {"Shift+F5", ""},
      {"Meta+7", ""},
      {"M", "with Ctrl, Alt, Shift or Meta"},
      {"Ctrl+Alt+Space", "a letter, digit or F-key"},
      {"Ctrl+A, Ctrl+B", "not one key"},
      {"", "not one key"},
      {"Ctrl+Alt+NoSuchKey", "a letter, digit or F-key"},
  };
  for (const auto& c : cases) {
    std::string why;
    const auto combo = parse_hotkey(c.keys, why);
    EXPECT_EQ(combo.has_value(), std::string(c.why).empty()) << c.keys << ": " << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.keys << ": " << why;
  }
  std::string why;
  const auto m = parse_hotkey("Ctrl+Alt+M", why);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->key(), Qt::Key_M);
  EXPECT_EQ(m->keyboardModifiers(), Qt::ControlModifier | Qt::AltModifier);
}

}  // namespace
}  // namespace mmt
