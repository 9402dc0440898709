/*
 * Loads Qt's base catalogue for one language into the running application and turns system error
 * numbers into text.
 */
#include "app/qt/qt_translations.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace qvn::app {

std::unique_ptr<QTranslator> install_qt_translations(const std::string& language) {
  auto translator = std::make_unique<QTranslator>();
  const QString name = QStringLiteral("qtbase_") + QString::fromStdString(language);
  if (!translator->load(name, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return nullptr;
  // A translator that cannot be installed is freed here, so a non-null result is an installed one.
  if (!QCoreApplication::installTranslator(translator.get())) return nullptr;
  return translator;
}

std::string error_words(int number) { return qt_error_string(number).toStdString(); }

}  // namespace qvn::app
