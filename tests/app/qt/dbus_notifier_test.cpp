// Notifications against a recording stand-in for the desktop's notification service, on the
// private session bus of the test's desktop session.
#include "app/qt/dbus_notifier.hpp"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <string>
#include <vector>

#include "app/qt/qt_app.hpp"
#include "app/qt/qt_run.hpp"

namespace qvn::test {

// org.freedesktop.Notifications as a recorder: every call is kept; ids count from 1 and a
// replacement keeps its id.
class RecordingNotificationService : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // One recorded call with the arguments the tests compare; the icon and the timeout are not kept.
  // The id is the one answered to the caller, so a test can match it with the notifier's
  // shownId().
  struct Notify {
    QString app;
    quint32 replaces = 0;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    quint32 id = 0;
  };

  // The list is answered unchanged by GetCapabilities(). Whether it holds "body-markup" decides
  // which body text a test expects: raw without it, escaped with it.
  explicit RecordingNotificationService(QStringList capabilities) : capabilities_(std::move(capabilities)) {}

  std::vector<Notify> notified;
  std::vector<quint32> closed;

 public Q_SLOTS:
  QStringList GetCapabilities() { return capabilities_; }
  // Qt derives the D-Bus signature from these parameters, so the unnamed icon and timeout must
  // stay in place for a caller's message to reach this slot.
  quint32 Notify(const QString& app, quint32 replaces, const QString&, const QString& summary, const QString& body,
                 const QStringList& actions, const QVariantMap& hints, qint32) {
    // A first post with replaces 0 gets id 1, a post with replaces 1 gets 1 again and leaves last_
    // alone, and the next new one gets 2. Counting before use keeps 0 free to mean "nothing
    // shown".
    const quint32 id = replaces != 0 ? replaces : ++last_;
    notified.push_back({app, replaces, summary, body, actions, hints, id});
    return id;
  }
  // Only records the request. No NotificationClosed goes back, so a test that needs this signal
  // sends it with signal().
  void CloseNotification(quint32 id) { closed.push_back(id); }
  // Qt D-Bus treats non-const reference parameters of a slot as output arguments, so these four
  // strings form the reply.
  void GetServerInformation(QString& name, QString& vendor, QString& version, QString& protocol_version) {
    name = "recorder";
    vendor = "qvn";
    version = "1";
    protocol_version = "1.2";
  }

 private:
  QStringList capabilities_;
  quint32 last_ = 0;
};

}  // namespace qvn::test

namespace qvn::app {
namespace {

struct RecordingOpener : UrlOpener {
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// The stand-in service on a bus connection of its own, as another process would hold it.
class DbusNotifierTest : public ::testing::Test {
 protected:
  // Runs before the first fixture is constructed, so qt_app() has been called by the time
  // service_bus, a fixture member, connects.
  static void SetUpTestSuite() { test::qt_app(); }

  void start_service(QStringList capabilities) {
    service = std::make_unique<test::RecordingNotificationService>(std::move(capabilities));
    ASSERT_TRUE(service_bus.isConnected());
    ASSERT_TRUE(service_bus.registerObject("/org/freedesktop/Notifications", service.get(), QDBusConnection::ExportAllSlots));
    // The name is claimed after the object is registered, so whoever finds the service on the bus
    // also finds its object.
    ASSERT_TRUE(service_bus.registerService("org.freedesktop.Notifications"));
  }
  // The named connection outlives a single test, so name and object are withdrawn by hand.
  // Otherwise the next test would find the name taken, and the test without a service would have
  // one. It also runs where nothing was registered.
  void TearDown() override {
    service_bus.unregisterService("org.freedesktop.Notifications");
    service_bus.unregisterObject("/org/freedesktop/Notifications");
  }
  // Sent over service_bus, the connection that owns the service name, so the signal comes from the
  // same sender as the replies.
  void signal(const QString& name, const QVariantList& args) {
    QDBusMessage message =
        QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
    message.setArguments(args);
    service_bus.send(message);
  }
  // Waits for at least n calls. The recorder lives in this thread, so its slots run while
  // run_until() handles events. It needs start_service() first, as service is null before that.
  bool notified(std::size_t n) { return test::run_until([&] { return service->notified.size() >= n; }); }

  QDBusConnection service_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "recording-notifications");
  std::unique_ptr<test::RecordingNotificationService> service;
  RecordingOpener opener;
};

TEST_F(DbusNotifierTest, ANotificationIsReplacedUnderItsIdentifierAndRemovedByIt) {
  start_service({"actions", "body"});
  DbusNotifier notifier(QDBusConnection::sessionBus(), "Quorvane Code", "Open", opener);
  notifier.post({"approval-T1", "Approval needed", "A task waits <b>(exec)</b>", true, "https://w/agent-tasks?task=T1"});
  ASSERT_TRUE(notified(1));
  // A copy, because later calls append to the vector and may move its elements.
  const auto first = service->notified[0];
  EXPECT_EQ(first.app, "Quorvane Code");
  EXPECT_EQ(first.replaces, 0u);
  EXPECT_EQ(first.summary, "Approval needed");
  EXPECT_EQ(first.body, "A task waits <b>(exec)</b>") << "a service without markup shows the text as it is";
  EXPECT_EQ(first.actions, (QStringList{"default", "Open"}));
  EXPECT_EQ(first.hints.value("sound-name").toString(), "message-new-instant");
  // The service records a call before its reply gets back to the notifier, so the id has to be
  // awaited separately from the call.
  ASSERT_TRUE(test::run_until([&] { return notifier.shownId("approval-T1") == first.id; }));

  notifier.post({"approval-T1", "Question", "again", false, "https://w/agent-tasks?task=T1"});
  ASSERT_TRUE(notified(2));
  EXPECT_EQ(service->notified[1].replaces, first.id) << "replaced in place";
  EXPECT_TRUE(service->notified[1].hints.value("suppress-sound").toBool());

  // Another identifier must not take over the first one's entry: it is sent with replaces 0 and
  // gets an id of its own.
  notifier.post({"T2", "Task finished", "done", false, "https://w/agent-tasks?task=T2"});
  ASSERT_TRUE(notified(3));
  EXPECT_EQ(service->notified[2].replaces, 0u);
  ASSERT_TRUE(test::run_until([&] { return notifier.shownId("T2") != 0; }));

  notifier.remove("approval-T1");
  ASSERT_TRUE(test::run_until([&] { return !service->closed.empty(); }));
  EXPECT_EQ(service->closed, std::vector<quint32>{first.id});
  // The recorder sends no closing signal, so the notifier has to forget the id on its own when it
  // removes.
  EXPECT_EQ(notifier.shownId("approval-T1"), 0u);
  notifier.remove("never-shown");
  // A call that must not happen cannot be awaited, so events run for 100 ms before the count is
  // checked.
  test::run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(service->closed.size(), 1u);
}

TEST_F(DbusNotifierTest, AClickOpensTheNotificationsPageOnlyWhenItIsAWebAddress) {
  start_service({"actions", "body", "body-markup"});
  DbusNotifier notifier(QDBusConnection::sessionBus(), "Quorvane Code", "Open", opener);
  notifier.post({"T1", "Task finished", "tool <i>x</i> & y", false, "https://w/agent-tasks?task=T1"});
  // Posted and shown like the other; only its click must lead nowhere, because its address is a
  // file and not a web page.
  notifier.post({"bad", "Task finished", "done", false, "file:///etc/passwd"});
  ASSERT_TRUE(notified(2));
  EXPECT_EQ(service->notified[0].body, "tool &lt;i&gt;x&lt;/i&gt; &amp; y") << "plain text on a markup service";
  const quint32 t1 = service->notified[0].id;
  const quint32 bad = service->notified[1].id;
  ASSERT_TRUE(test::run_until([&] { return notifier.shownId("bad") != 0; }));

  // Messages from one sender arrive in order, so the wrong action and the file address are
  // delivered before the click that counts. Once that one has opened its page, the other two have
  // had their chance, and the further 100 ms catch a late opening.
  signal("ActionInvoked", {t1, QString("other")});
  signal("ActionInvoked", {bad, QString("default")});
  signal("ActionInvoked", {t1, QString("default")});
  ASSERT_TRUE(test::run_until([&] { return !opener.opened.empty(); }));
  test::run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://w/agent-tasks?task=T1"});

  // Closed by the user: the identifier no longer names it, a new post shows a new one.
  signal("NotificationClosed", {t1, quint32(2)});
  ASSERT_TRUE(test::run_until([&] { return notifier.shownId("T1") == 0; }));
  notifier.post({"T1", "Task finished", "again", false, "https://w/agent-tasks?task=T1"});
  ASSERT_TRUE(notified(3));
  // Without the closing signal this post would have carried the old id, as in the test of
  // replacement.
  EXPECT_EQ(service->notified[2].replaces, 0u);
}

TEST_F(DbusNotifierTest, WithoutAServiceNothingIsShownAndNothingFails) {
  // start_service() is not called, so nobody owns the service name and service stays null;
  // notified() cannot be used here.
  DbusNotifier notifier(QDBusConnection::sessionBus(), "Quorvane Code", "Open", opener);
  notifier.post({"T1", "Task finished", "done", false, "https://w"});
  notifier.remove("T1");
  // Leaves time for error replies from the bus to arrive and be handled before the state is
  // checked.
  test::run_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(notifier.shownId("T1"), 0u);
}

}  // namespace
}  // namespace qvn::app

#include "dbus_notifier_test.moc"
