#pragma once
// Qt's own texts (the folder chooser's "Look in:", its buttons, the system's error words) in the
// application's language: Qt's translations as the system installed them, loaded into the
// application for as long as the returned translator lives.

#include <QTranslator>

#include <memory>
#include <string>

namespace qvn::app {

// Installs Qt's translation of `language` ("ko"); null when Qt has none for it (English, Qt's own
// language, needs none). Needs a QCoreApplication.
std::unique_ptr<QTranslator> install_qt_translations(const std::string& language);

// The system's words for an operating-system error number ("No such file or directory"), in the
// language of Qt's translations where they have them.
std::string error_words(int number);

}  // namespace qvn::app
