/*
 * Keeps one entry per identifier and allows it one Notify call at a time. Posts wait until the
 * service has told its capabilities, then go through `post()` and `send()`, and the answer arrives
 * in `sent()`. What happens to an identifier during a call is noted in its entry and carried out
 * by `sent()`. `byId_` leads from the service's number back to the entry when a click or a closing
 * is signalled.
 */
#include "app/qt/dbus_notifier.hpp"

#include <algorithm>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace qvn::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

QDBusMessage call(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kInterface, method); }

QString escape_markup(const QString& text) { return text.toHtmlEscaped(); }

}  // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus, QString appName, QString openLabel, UrlOpener& opener, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), appName_(std::move(appName)), openLabel_(std::move(openLabel)), opener_(opener) {
  // Connected by name, so the signatures in SLOT must match the declared slots; the compiler does
  // not check them.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(quint32, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notificationClosed(quint32, quint32)));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QStringList> reply = *w;
    // An error counts as no markup, so the waiting notifications are still sent, unescaped.
    capabilitiesKnown(!reply.isError() && reply.value().contains(QStringLiteral("body-markup")));
    w->deleteLater();
  });
}

void DbusNotifier::capabilitiesKnown(bool markup) {
  // Must be set before the loop, or `post()` would put each notification back into `waiting_`.
  markup_ = markup;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& n : waiting) post(n);
}

void DbusNotifier::post(const Notification& notification) {
  // Tests whether the answer is known, not what it is: a known `false` goes on to sending.
  if (!markup_) {
    waiting_.push_back(notification);
    return;
  }
  Shown& entry = shown_[notification.identifier];
  // Only the latest post is kept. With A in flight, B and then C posted, C overwrites B and is
  // sent once A is answered. A post also cancels an earlier removal, since the last request wins.
  if (entry.inFlight) {
    entry.next = notification;
    entry.closeAfter = false;
    return;
  }
  send(notification);
}

void DbusNotifier::send(const Notification& n) {
  Shown& entry = shown_[n.identifier];
  entry.inFlight = true;
  QVariantMap hints;
  if (n.sound) {
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  } else {
    hints.insert(QStringLiteral("suppress-sound"), true);
  }
  const QString body = QString::fromStdString(n.body);
  QDBusMessage message = call(QStringLiteral("Notify"));
  // `entry.id` is the number to replace, with 0 asking for a new notification; -1 leaves the
  // display time to the service.
  message << appName_ << entry.id << QString() << QString::fromStdString(n.title) << (*markup_ ? escape_markup(body) : body)
          << QStringList{kDefaultAction, openLabel_} << hints << qint32(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  // Identifier and URL are copied, because the entry can change before the answer. The watcher is
  // a child of the notifier and goes with it, so no answer reaches a destroyed object.
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, identifier = n.identifier, url = n.url](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<quint32> reply = *w;
            sent(identifier, url, reply.isError() ? std::nullopt : std::optional<quint32>(reply.value()));
            w->deleteLater();
          });
}

void DbusNotifier::sent(const std::string& identifier, const std::string& url, std::optional<quint32> id) {
  Shown& entry = shown_[identifier];
  entry.inFlight = false;
  if (id) {
    // The service may answer a replacement with another number. If 7 becomes 9, the mapping of 7
    // is dropped so that a late signal for it finds nothing.
    if (entry.id != 0 && entry.id != *id) byId_.erase(entry.id);
    entry.id = *id;
    entry.url = url;
    byId_[*id] = identifier;
  }
  // Checked before `next`, as a removal during the call ends the entry. The number is copied first
  // because erasing destroys `entry`.
  if (entry.closeAfter) {
    const quint32 shown = entry.id;
    if (shown != 0) byId_.erase(shown);
    shown_.erase(identifier);
    if (shown != 0) close(shown);
    return;
  }
  if (entry.next) {
    const Notification next = *entry.next;
    entry.next.reset();
    send(next);
    return;
  }
  // The first call failed and nothing is shown, so no empty entry stays behind.
  if (entry.id == 0) shown_.erase(identifier);
}

// A notification not yet sent is just forgotten, one in flight is closed after its answer, since
// its number may not be known before, and one on display is closed at once.
void DbusNotifier::remove(const std::string& identifier) {
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                [&](const Notification& n) { return n.identifier == identifier; }),
                 waiting_.end());
  const auto it = shown_.find(identifier);
  if (it == shown_.end()) return;
  if (it->second.inFlight) {
    it->second.closeAfter = true;
    it->second.next.reset();
    return;
  }
  const quint32 id = it->second.id;
  // Forgotten before the close call, so the closing signal that follows cannot touch a newer
  // notification under the same identifier.
  byId_.erase(id);
  shown_.erase(it);
  close(id);
}

void DbusNotifier::close(quint32 id) {
  QDBusMessage message = call(QStringLiteral("CloseNotification"));
  message << id;
  bus_.asyncCall(message);
}

quint32 DbusNotifier::shownId(const std::string& identifier) const {
  const auto it = shown_.find(identifier);
  return it == shown_.end() ? 0 : it->second.id;
}

void DbusNotifier::actionInvoked(quint32 id, const QString& action) {
  if (action != kDefaultAction) return;
  const auto it = byId_.find(id);
  if (it == byId_.end()) return;
  open_web_address(opener_, shown_[it->second].url);
}

void DbusNotifier::notificationClosed(quint32 id, quint32) {
  const auto it = byId_.find(id);
  if (it == byId_.end()) return;
  const auto entry = shown_.find(it->second);
  // A replacement in flight keeps its entry; the service answers it with a number of its own.
  if (entry != shown_.end() && !entry->second.inFlight) shown_.erase(entry);
  byId_.erase(it);
}

}  // namespace qvn::app
