// The real qvn-companion while the desktop's keyring takes its time (an unlock prompt the user has
// not answered): a stand-in Secret Service on a bus of its own answers every call only after 5 s.
// Meanwhile the companion's main loop keeps serving: SIGTERM ends it at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

#include "app/qt/qt_app.hpp"
#include "support/companion_run.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;

constexpr int kAnswerAfterMs = 5000;

// org.freedesktop.secrets that takes every call and answers it, with a failure, 5 s later.
class SlowSecretService : public QDBusVirtualObject {
 public:
  explicit SlowSecretService(QDBusConnection bus) : bus_(std::move(bus)) {}

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    ++calls_;
    QTimer::singleShot(kAnswerAfterMs, this, [this, message] {
      bus_.send(message.createErrorReply("org.freedesktop.DBus.Error.Failed", "the keyring is still locked"));
    });
    return true;
  }
  int calls() const { return calls_; }

 private:
  QDBusConnection bus_;
  int calls_ = 0;
};

void serve_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limit.count())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

TEST(SlowKeyringTest, TheCompanionQuitsOnSigtermWhileTheKeyringHasNotAnswered) {
  test::qt_app();
  test::ChildProcess daemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  const auto address = daemon.read_line(10s);
  ASSERT_TRUE(address && !address->empty());
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(*address), "slow-keyring");
  ASSERT_TRUE(bus.isConnected());
  SlowSecretService service(bus);
  ASSERT_TRUE(bus.registerVirtualObject("/", &service, QDBusConnection::SubPath));
  ASSERT_TRUE(bus.registerService("org.freedesktop.secrets"));

  test::TempDir work;
  test::ChildProcess companion = test::start_companion(
      {work / "home", "http://127.0.0.1:9", "", std::nullopt, {"DBUS_SESSION_BUS_ADDRESS=" + *address, "LANGUAGE=en"}});
  serve_until([&] { return service.calls() > 0; }, 20s);
  ASSERT_GT(service.calls(), 0) << "the companion asks the keyring at launch";
  serve_until([] { return false; }, 1s);

  // The keyring has not answered (this test serves it no more): the quit must not wait for it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(companion.stop(SIGTERM, 3s), 0) << "ends without the keyring's answer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  bus.unregisterService("org.freedesktop.secrets");
  QDBusConnection::disconnectFromBus("slow-keyring");
}

}  // namespace
}  // namespace qvn::app
