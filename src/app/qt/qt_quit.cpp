/*
 * Quits here when the answer is now; otherwise the callback passed along does it later.
 */
#include "app/qt/qt_quit.hpp"

#include <QCoreApplication>

namespace qvn::app {

void terminate_qt_application(AppTermination& termination, QuitHosts& hosts) {
  if (termination.should_terminate(hosts, [] { QCoreApplication::quit(); }) == TerminateReply::now)
    QCoreApplication::quit();
}

}  // namespace qvn::app
