/*
 * Loads Qt's own Chinese texts from the folder that Qt reports for translations, giving back
 * either a loaded translator or null with the reason in problem.
 */
#include "app/qt/qt_translation.h"

#include <QDir>
#include <QLibraryInfo>

namespace tarnwick {

std::unique_ptr<QTranslator> qt_translation(QString& problem) {
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // qtbase holds the texts of every widget the window uses.
  const QString name = QStringLiteral("qtbase_zh_CN");
  auto translator = std::make_unique<QTranslator>();
  // load also tries the name with .qm added, and then shorter forms such as qtbase_zh.
  if (translator->load(name, folder)) return translator;
  problem = QStringLiteral(
                "Qt's Chinese translation %1.qm is not in %2 (Debian package qt6-translations-l10n): "
                "the file dialog and the buttons of message boxes stay in English")
                .arg(name, QDir::toNativeSeparators(folder));
  return nullptr;
}

}  // namespace tarnwick
