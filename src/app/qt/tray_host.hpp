#pragma once
// Whether the desktop has a tray to put an icon in, and a watch that tells once one appears.
//
// Qt answers QSystemTrayIcon::isSystemTrayAvailable() for a StatusNotifier host only the first
// time it is asked on X11 and keeps that answer for the life of the process, so a tray that starts
// after the application would never be used. These checks ask the desktop directly instead (the
// StatusNotifier watcher on the session bus, the XEmbed tray's selection on the X display) and
// leave Qt's own check until a tray is there. Main thread only.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qvn::app {

// True when a StatusNotifier host or an XEmbed tray is present now.
bool tray_host_present();

class TrayHostWatch : public QObject {
  Q_OBJECT

 public:
  // Checks every `interval` until a tray is present, then calls `appeared` once and stops.
  TrayHostWatch(std::chrono::milliseconds interval, std::function<void()> appeared);

 private:
  void check();

  std::function<void()> appeared_;
  QTimer timer_;
};

}  // namespace qvn::app
