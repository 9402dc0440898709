#pragma once
// The one QApplication of a Qt test program, made on first use.

#include <QApplication>

namespace qvn::test {

inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "qvn-test";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

}  // namespace qvn::test
