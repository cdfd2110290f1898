#pragma once
// Qt's own texts (the file dialog, the buttons of message boxes) in the
// window's language, which is Chinese whatever the system's.
#include <QString>
#include <QTranslator>
#include <memory>

namespace tarnwick {

// Qt's Chinese translation, from the folder where Qt keeps its translations
// (Debian's qt6-translations-l10n), ready for QCoreApplication::installTranslator;
// it must live as long as it is installed. Nothing when it cannot be loaded,
// and `problem` says why: Qt's own texts then stay in English.
std::unique_ptr<QTranslator> qt_translation(QString& problem);

}  // namespace tarnwick
