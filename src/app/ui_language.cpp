#include "app/ui_language.h"

#include <QCoreApplication>
#include <QTranslator>

namespace mmt {

void install_ui_language(const Settings& settings, std::ostream& out) {
  if (setting_text(settings, "SIFT_UI_LANGUAGE") != "en") return;
  // Owned by the application: it lives as long as the texts are shown.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QStringLiteral(":/i18n/minimap-tracker_en.qm"))) {
    out << "SIFT_UI_LANGUAGE en: this build has no English texts (built without lrelease); "
           "the window stays in Chinese"
        << std::endl;
    delete translator;
    return;
  }
  QCoreApplication::installTranslator(translator);
}

QString ui_text(const char* chinese) {
  return QCoreApplication::translate("TrackerWindow", chinese);
}

}  // namespace mmt
