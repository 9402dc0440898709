/*
 * Shows one menu model through either a tray icon or a window, chosen at construction. Every
 * update passes through show(), which remembers the model and icon so that moveToTray() can replay
 * them on a new tray icon.
 */
#include "app/qt/status_item.hpp"

#include <QCursor>

namespace qvn::app {

StatusItem::StatusItem(const std::string& title, bool useTray, MenuChoice choose, std::function<bool()> quitting)
    : title_(QString::fromStdString(title)), choose_(std::move(choose)), menu_(std::make_unique<QMenu>()) {
  if (useTray) {
    makeTray();
  } else {
    window_ = std::make_unique<MenuWindow>(std::move(quitting));
    window_->setWindowTitle(title_);
  }
}

void StatusItem::makeTray() {
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setToolTip(title_);
  tray_->setContextMenu(menu_.get());
  // A click opens the menu as a right-click does: it is the item's only use.
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
}

void StatusItem::moveToTray() {
  if (tray_) return;
  makeTray();
  window_.reset();
  if (!shown_) return;
  // Cleared so that show() makes the new icon visible; left true, tray_->show() would be skipped.
  shown_ = false;
  show(lastItems_, lastIcon_);
}

StatusItem::~StatusItem() {
  // The tray icon does not own its context menu, so it lets go of menu_ before both are destroyed.
  if (tray_) tray_->setContextMenu(nullptr);
}

void StatusItem::show(const Menu& items, TrayIcon icon) {
  lastItems_ = items;
  lastIcon_ = icon;
  const QIcon image = tray_icon_image(icon);
  if (tray_) {
    fill_menu(*menu_, items, choose_);
    tray_->setIcon(image);
    if (!shown_) tray_->show();
  } else {
    window_->show_menu(items, choose_);
    window_->setWindowIcon(image);
    if (!shown_) window_->show();
  }
  shown_ = true;
}

}  // namespace qvn::app
