#pragma once
// Draws the menu model with Qt: into a QMenu (the tray's drop-down), or as the rows of a small
// window for desktops without a tray. Texts are plain text; a chosen item is handed back as the
// model's item.

#include <QIcon>
#include <QMenu>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/menu_content.hpp"

class QVBoxLayout;

namespace qvn::app {

using MenuChoice = std::function<void(const MenuItem& item)>;

// The tray's two icons, and the application's own.
QIcon tray_icon_image(TrayIcon icon);
QIcon application_icon();

// The menu's items in a QMenu (emptied first). Submenus are owned by `menu`.
void fill_menu(QMenu& menu, const Menu& items, const MenuChoice& choose);

// A small window holding the same menu, top to bottom: text lines as labels, items as flat
// buttons, a folder's submenu as a button that drops it down. Closing it only minimises it, since
// the menu's quit item is the way to end the application.
class MenuWindow : public QWidget {
  Q_OBJECT

 public:
  // The window is never narrower, whatever the language of its rows.
  static constexpr int kMinimumWidth = 320;

  // `quitting`: whether the application's quit has begun.
  explicit MenuWindow(std::function<bool()> quitting, QWidget* parent = nullptr);
  void show_menu(const Menu& items, const MenuChoice& choose);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<bool()> quitting_;
  QVBoxLayout* rows_;
};

}  // namespace qvn::app
