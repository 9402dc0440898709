#include "app/qt/menu_view.hpp"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLayoutItem>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/qt/plain_label.hpp"

namespace qvn::app {

namespace {

// Item texts in Qt's menus and buttons: "&" would mark a shortcut and a tab would split off a
// shortcut column, so a folder name shows as it is.
QString item_text(const std::string& text) {
  QString s = QString::fromStdString(text);
  s.replace('&', "&&");
  s.replace('\t', ' ');
  return s;
}

// Buttons that read as menu entries: text at the left.
constexpr const char* kRowStyle = "text-align: left; padding: 4px 6px;";

QLabel* text_row(const std::string& text, QWidget* parent) {
  QLabel* label = plain_label(text, parent);
  label->setContentsMargins(6, 2, 6, 2);
  return label;
}

QFrame* separator_row(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QPushButton* action_row(const MenuItem& item, const MenuChoice& choose, QWidget* parent) {
  auto* button = new QPushButton(item_text(item.title), parent);
  button->setFlat(true);
  button->setStyleSheet(kRowStyle);
  QObject::connect(button, &QPushButton::clicked, button, [item, choose] { choose(item); });
  return button;
}

QPushButton* submenu_row(const MenuItem& item, const MenuChoice& choose, QWidget* parent) {
  auto* button = new QPushButton(item_text(item.title), parent);
  button->setFlat(true);
  button->setStyleSheet(kRowStyle);
  button->setToolTip(QString::fromStdString(item.folder));
  auto* menu = new QMenu(button);
  fill_menu(*menu, item.children, choose);
  button->setMenu(menu);
  return button;
}

}  // namespace

QIcon tray_icon_image(TrayIcon icon) {
  return QIcon(icon == TrayIcon::connected ? ":/qvn/icons/folder-connected.svg" : ":/qvn/icons/folder-disconnected.svg");
}

QIcon application_icon() { return QIcon(":/qvn/icons/quorvane-code.svg"); }

void fill_menu(QMenu& menu, const Menu& items, const MenuChoice& choose) {
  // Submenus of the previous fill are children of the menu; they go with their items.
  for (QMenu* old : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
  menu.clear();
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        menu.addSeparator();
        break;
      case MenuItem::Kind::text:
        menu.addAction(item_text(item.title))->setEnabled(false);
        break;
      case MenuItem::Kind::submenu: {
        auto* sub = new QMenu(item_text(item.title), &menu);
        fill_menu(*sub, item.children, choose);
        menu.addMenu(sub);
        break;
      }
      case MenuItem::Kind::action:
        QObject::connect(menu.addAction(item_text(item.title)), &QAction::triggered, &menu,
                         [item, choose] { choose(item); });
        break;
    }
  }
}

MenuWindow::MenuWindow(std::function<bool()> quitting, QWidget* parent)
    : QWidget(parent), quitting_(std::move(quitting)), rows_(new QVBoxLayout(this)) {
  rows_->setSpacing(0);
  rows_->setContentsMargins(8, 8, 8, 8);
  rows_->setSizeConstraint(QLayout::SetFixedSize);
}

void MenuWindow::show_menu(const Menu& items, const MenuChoice& choose) {
  while (QLayoutItem* old = rows_->takeAt(0)) {
    if (QWidget* w = old->widget()) w->deleteLater();
    delete old;
  }
  // The strut is an item of the layout too: it goes with the old rows and comes back with the new.
  rows_->addStrut(kMinimumWidth);
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        rows_->addWidget(separator_row(this));
        break;
      case MenuItem::Kind::text:
        rows_->addWidget(text_row(item.title, this));
        break;
      case MenuItem::Kind::submenu:
        rows_->addWidget(submenu_row(item, choose, this));
        break;
      case MenuItem::Kind::action:
        rows_->addWidget(action_row(item, choose, this));
        break;
    }
  }
}

void MenuWindow::closeEvent(QCloseEvent* event) {
  // The application's quit closes every window and must not be refused.
  if (quitting_ && quitting_()) return;
  event->ignore();
  showMinimized();
}

}  // namespace qvn::app
