// The real qvn-companion on a desktop with a tray: a StatusNotifier host (the watcher service,
// played here by the test on the private session bus) makes Qt put the icon in the tray and
// export its menu over D-Bus; the companion then opens no window, and the exported menu holds the
// model's items.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include "app/qt/qt_app.hpp"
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

TEST(CompanionTrayTest, WithATrayTheMenuIsExportedAndNoWindowOpens) {
  test::qt_app();
  QDBusConnection bus = QDBusConnection::sessionBus();
  FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(bus.registerObject("/StatusNotifierWatcher", &watcher,
                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
  ASSERT_TRUE(bus.registerService("org.kde.StatusNotifierWatcher"));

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
  EXPECT_EQ(command_output("xwininfo -root -tree").find("\"Quorvane\""), std::string::npos) << "no fallback window";
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
  bus.unregisterService("org.kde.StatusNotifierWatcher");
  bus.unregisterObject("/StatusNotifierWatcher");
}

}  // namespace
}  // namespace qvn::app

#include "companion_tray_test.moc"
