/*
 * Passes an address to the desktop, parsed strictly so that malformed text is not repaired.
 */
#include "app/qt/qt_url_opener.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace qvn::app {

void QtUrlOpener::open(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

}  // namespace qvn::app
