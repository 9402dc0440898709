#pragma once
// The one QApplication of a Qt test program, made on first use. It is never destroyed: tearing
// it down among the process's static destructors would outlive parts of Qt it needs.

#include <QApplication>

namespace qvn::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "qvn-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace qvn::test
