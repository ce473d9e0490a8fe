// The tracker window's texts: Chinese as written, English when asked for
// (from the translation compiled into the program).

#include "app/ui_language.h"

#include <gtest/gtest.h>

#include <sstream>

namespace mmt {
namespace {

TEST(UiLanguage, ChineseAsWrittenAndEnglishWhenAsked) {
  Settings s = shipped_settings("/nonexistent/out");
  std::ostringstream out;
  install_ui_language(s, out);
  EXPECT_EQ(ui_text("跟踪中"), QString::fromUtf8("跟踪中"));

  s.set("SIFT_UI_LANGUAGE", std::string("en"));
  install_ui_language(s, out);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ui_text("跟踪中"), "Tracking");
  EXPECT_EQ(ui_text("定位 %1/s").arg(9.8), "Fixes 9.8/s");
  EXPECT_EQ(ui_text("重新框选小地图…"), QString::fromUtf8("Pick the minimap again…"));
}

}  // namespace
}  // namespace mmt
