// The real qvn-companion on a desktop with a tray: a StatusNotifier host (the watcher service,
// played here by the test on the private session bus) makes Qt put the icon in the tray and
// export its menu over D-Bus; the companion then opens no window, and the exported menu holds the
// model's items. A tray host that starts after the companion takes the menu from its window.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_run.hpp"
#include "support/command_output.hpp"
#include "support/companion_run.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using test::command_output;

class FakeStatusNotifierWatcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // An item names its bus service, or only its object path on the caller's connection.
    items_.push_back(service.startsWith('/') ? message.service() : service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 private:
  QStringList items_;
};

// The watcher on the session bus for as long as it lives: a tray host is present.
class TrayOnBus {
 public:
  TrayOnBus() : bus_(QDBusConnection::sessionBus()) {
    registered_ = bus_.registerObject("/StatusNotifierWatcher", &watcher_,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
                  bus_.registerService("org.kde.StatusNotifierWatcher");
  }
  ~TrayOnBus() {
    bus_.unregisterService("org.kde.StatusNotifierWatcher");
    bus_.unregisterObject("/StatusNotifierWatcher");
  }
  bool registered() const { return registered_; }
  const FakeStatusNotifierWatcher& watcher() const { return watcher_; }

 private:
  QDBusConnection bus_;
  FakeStatusNotifierWatcher watcher_;
  bool registered_ = false;
};

bool fallback_window_open() { return command_output("xwininfo -root -tree").find("\"Quorvane\"") != std::string::npos; }

void screenshot(const std::string& name) {
  const auto file = test::artefact(name);
  EXPECT_EQ(std::system(("import -window root '" + file.string() + "'").c_str()), 0);
  std::cout << "screenshot: " << file << std::endl;
}

TEST(CompanionTrayTest, WithATrayTheMenuIsExportedAndNoWindowOpens) {
  test::qt_app();
  TrayOnBus tray;
  ASSERT_TRUE(tray.registered());
  const FakeStatusNotifierWatcher& watcher = tray.watcher();

  test::TempDir work;
  test::ChildProcess companion =
      test::start_companion({work / "home", "http://127.0.0.1:9", "", std::nullopt, {"LANGUAGE=en"}});
  ASSERT_TRUE(test::run_until([&] { return !watcher.items().isEmpty(); }, 30s)) << "the tray icon registered";
  const std::string item = watcher.items().front().toStdString();

  // The exported menu (com.canonical.dbusmenu), read as a tray host reads it.
  std::string layout;
  test::run_until(
      [&] {
        layout = command_output("dbus-send --session --print-reply --dest=" + item +
                                " /MenuBar com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string: 2>&1");
        return layout.find("Quit Quorvane Code") != std::string::npos;
      },
      20s);
  for (const char* label : {"Status: Not connected", "Connect a Folder…", "Task History…", "Settings…",
                            "Quit Quorvane Code"}) {
    EXPECT_NE(layout.find(label), std::string::npos) << label << "\n" << layout;
  }
  EXPECT_FALSE(fallback_window_open());
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
}

TEST(CompanionTrayTest, ATrayThatStartsLaterTakesTheMenuFromTheWindow) {
  test::qt_app();
  test::TempDir work;
  test::ChildProcess companion =
      test::start_companion({work / "home", "http://127.0.0.1:9", "", std::nullopt, {"LANGUAGE=en"}});
  ASSERT_TRUE(test::run_until(fallback_window_open, 30s)) << "no tray yet: the window stands in";
  screenshot("tray-late-before.png");

  TrayOnBus tray;
  ASSERT_TRUE(tray.registered());
  EXPECT_TRUE(test::run_until([&] { return !tray.watcher().items().isEmpty(); }, 20s)) << "the icon registered";
  EXPECT_TRUE(test::run_until([] { return !fallback_window_open(); }, 10s)) << "the window closed";
  screenshot("tray-late-after.png");
  const std::string item = tray.watcher().items().value(0).toStdString();
  EXPECT_NE(command_output("dbus-send --session --print-reply --dest=" + item +
                           " /MenuBar com.canonical.dbusmenu.GetLayout int32:0 int32:-1 array:string: 2>&1")
                .find("Quit Quorvane Code"),
            std::string::npos)
      << "the tray shows the menu the window held";
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
}

}  // namespace
}  // namespace qvn::app

#include "companion_tray_test.moc"
