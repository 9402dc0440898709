#pragma once
// The application's place on the desktop: a tray icon whose menu is the menu model, or, when the
// desktop has no tray, a small window holding the same menu. Both are redrawn from the model on
// every change; the icon shows whether a folder is connected. A tray that starts later takes the
// menu over from the window (`moveToTray()`).

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <memory>
#include <string>

#include "app/qt/menu_view.hpp"

namespace qvn::app {

class StatusItem : public QObject {
  Q_OBJECT

 public:
  // `title`: the tray icon's tooltip and the window's title. `useTray`: whether to use the tray
  // (normally QSystemTrayIcon::isSystemTrayAvailable()). `quitting`: whether the application's
  // quit has begun (the window then closes).
  StatusItem(const std::string& title, bool useTray, MenuChoice choose, std::function<bool()> quitting);
  ~StatusItem() override;

  void show(const Menu& items, TrayIcon icon);
  // The desktop's tray has appeared: the icon goes there with the last menu shown, and the window
  // closes. Does nothing when the tray is already used.
  void moveToTray();

  bool inTray() const { return tray_ != nullptr; }
  // The fallback window; null when the tray is used.
  MenuWindow* window() const { return window_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  void makeTray();

  QString title_;
  MenuChoice choose_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<MenuWindow> window_;
  bool shown_ = false;
  Menu lastItems_;
  TrayIcon lastIcon_ = TrayIcon::disconnected;
};

}  // namespace qvn::app
