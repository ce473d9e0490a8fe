#pragma once

// The tracker window's language: its texts are written in Chinese and go
// through Qt's translation lookup, so SIFT_UI_LANGUAGE "en" shows the English
// of translations/minimap-tracker_en.ts (compiled into the program).

#include <ostream>

#include <QString>

#include "core/settings/config.h"

namespace mmt {

// Installs the translation the settings ask for (before any window is
// made). Without it built in, says so once and the texts stay Chinese.
void install_ui_language(const Settings& settings, std::ostream& out);

// A text of the tracker window, in the language installed.
QString ui_text(const char* chinese);

}  // namespace mmt
