#include "app/qt/tray_host.hpp"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <memory>

namespace qvn::app {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
// A watcher that does not answer must not hold the main thread long.
constexpr int kWatcherTimeoutMs = 1000;

bool status_notifier_host_registered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()->isServiceRegistered(kWatcherService)) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, kWatcherTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
         reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

// An XEmbed tray owns the selection _NET_SYSTEM_TRAY_S<screen> (the default screen, 0).
bool xembed_tray_present(xcb_connection_t* x) {
  const auto free_reply = [](void* reply) { std::free(reply); };
  static constexpr char kSelection[] = "_NET_SYSTEM_TRAY_S0";
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(free_reply)> atom(
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 1, sizeof kSelection - 1, kSelection), nullptr), free_reply);
  // Only if it exists: a tray that owns the selection has made the atom.
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(free_reply)> owner(
      xcb_get_selection_owner_reply(x, xcb_get_selection_owner(x, atom->atom), nullptr), free_reply);
  return owner && owner->owner != XCB_NONE;
}

}  // namespace

bool tray_host_present() {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Only on an X display does Qt keep its first answer; elsewhere (Wayland) it asks afresh. The
  // offscreen platform answers as X11 without a display connection.
  xcb_connection_t* display = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
  if (!display) return QSystemTrayIcon::isSystemTrayAvailable();
  return status_notifier_host_registered() || xembed_tray_present(display);
}

TrayHostWatch::TrayHostWatch(std::chrono::milliseconds interval, std::function<void()> appeared)
    : appeared_(std::move(appeared)) {
  connect(&timer_, &QTimer::timeout, this, &TrayHostWatch::check);
  timer_.start(interval);
}

void TrayHostWatch::check() {
  if (!tray_host_present()) return;
  timer_.stop();
  appeared_();
}

}  // namespace qvn::app
