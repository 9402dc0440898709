#pragma once
// Notifications through the desktop's notification service (org.freedesktop.Notifications on the
// session bus). Each notification of the application has an identifier; the service gives it a
// number. Posting under an identifier that is still shown replaces that notification in place,
// removing it closes it, and clicking it (the default action) opens its page, only when the page
// is an http or https address. Calls never block the GUI thread; a service that is missing or
// refuses simply shows nothing. Bodies are plain text: escaped when the service reads markup.

#include <QDBusConnection>
#include <QObject>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/notifier.hpp"
#include "app/web_pages.hpp"

namespace qvn::app {

class DbusNotifier : public QObject, public Notifier {
  Q_OBJECT

 public:
  // `openLabel`: the text of the action that opens the page. The opener outlives the notifier.
  DbusNotifier(QDBusConnection bus, QString appName, QString openLabel, UrlOpener& opener, QObject* parent = nullptr);

  void post(const Notification& notification) override;
  void remove(const std::string& identifier) override;

  // The service's number of the notification shown under the identifier; 0 when none.
  quint32 shownId(const std::string& identifier) const;

 private Q_SLOTS:
  void actionInvoked(quint32 id, const QString& action);
  void notificationClosed(quint32 id, quint32 reason);

 private:
  struct Shown {
    quint32 id = 0;           // the service's number, 0 until the first answer
    bool inFlight = false;    // a Notify call waits for its answer
    std::optional<Notification> next;  // posted while a call was in flight
    bool closeAfter = false;  // removed while a call was in flight
    std::string url;
  };

  void send(const Notification& notification);
  void sent(const std::string& identifier, const std::string& url, std::optional<quint32> id);
  void close(quint32 id);
  void capabilitiesKnown(bool markup);

  QDBusConnection bus_;
  QString appName_;
  QString openLabel_;
  UrlOpener& opener_;
  std::optional<bool> markup_;           // known once the service answered
  std::vector<Notification> waiting_;    // posted before that
  std::map<std::string, Shown> shown_;   // by identifier
  std::map<quint32, std::string> byId_;  // service number -> identifier
};

}  // namespace qvn::app
