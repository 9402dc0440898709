// qvn-companion: the tray application. The process set-up comes first, before Qt or any thread
// starts: it takes the development key out of the environment and routes SIGTERM and SIGINT to
// the quit coordination.
#include <QApplication>

#include "app/process_setup.hpp"
#include "app/qt/companion.hpp"
#include "app/qt/menu_view.hpp"

int main(int argc, char** argv) {
  qvn::app::ProcessSetup::apply();
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quorvane Code");
  QApplication::setDesktopFileName("quorvane-code");
  QApplication::setWindowIcon(qvn::app::application_icon());
  qvn::app::Companion companion;
  companion.start();
  return QApplication::exec();
}
