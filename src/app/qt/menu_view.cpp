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

// The widest text a row shows. A longer one (a deep folder path, a long status line) is cut in
// the middle, where a path's least telling part is, and shows whole as the row's tooltip; so no
// menu, submenu or menu window grows much past 480 px.
constexpr int kMaxTextWidth = 400;

// A row's text as drawn with `metrics`, and the whole text when it had to be cut.
struct RowText {
  QString shown;
  QString whole;  // empty when nothing was cut
};

RowText row_text(const std::string& text, const QFontMetrics& metrics) {
  QString plain = QString::fromStdString(text);
  plain.replace('\t', ' ');
  const QString elided = metrics.elidedText(plain, Qt::ElideMiddle, kMaxTextWidth);
  return {elided, elided == plain ? QString() : plain};
}

// Item texts in Qt's menus and buttons: "&" would mark a shortcut, so a folder name shows as it is.
QString escaped(QString text) {
  text.replace('&', "&&");
  return text;
}

// Gives a menu action or a button its row text, cut to the width, the whole text as its tooltip.
template <typename Row>
Row* titled(Row* row, const std::string& text, const QFontMetrics& metrics) {
  const RowText shown = row_text(text, metrics);
  row->setText(escaped(shown.shown));
  if (!shown.whole.isEmpty()) row->setToolTip(shown.whole);
  return row;
}

// Buttons that read as menu entries: text at the left.
constexpr const char* kRowStyle = "text-align: left; padding: 4px 6px;";

QLabel* text_row(const std::string& text, QWidget* parent) {
  QLabel* label = plain_label(text, parent);
  // A line of words wraps; one that cannot (a path) is cut like a menu row.
  if (text.find(' ') == std::string::npos) {
    const RowText shown = row_text(text, label->fontMetrics());
    label->setText(shown.shown);
    if (!shown.whole.isEmpty()) label->setToolTip(shown.whole);
  }
  label->setMaximumWidth(kMaxTextWidth + 12);  // and its margins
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
  auto* button = new QPushButton(parent);
  titled(button, item.title, button->fontMetrics());
  button->setFlat(true);
  button->setStyleSheet(kRowStyle);
  QObject::connect(button, &QPushButton::clicked, button, [item, choose] { choose(item); });
  return button;
}

QPushButton* submenu_row(const MenuItem& item, const MenuChoice& choose, QWidget* parent) {
  auto* button = new QPushButton(parent);
  titled(button, item.title, button->fontMetrics());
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
  menu.setToolTipsVisible(true);
  const QFontMetrics metrics = menu.fontMetrics();
  const auto add = [&metrics](QAction* action, const std::string& title) { return titled(action, title, metrics); };
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        menu.addSeparator();
        break;
      case MenuItem::Kind::text:
        add(menu.addAction(QString()), item.title)->setEnabled(false);
        break;
      case MenuItem::Kind::submenu: {
        auto* sub = new QMenu(&menu);
        fill_menu(*sub, item.children, choose);
        add(menu.addMenu(sub), item.title);
        break;
      }
      case MenuItem::Kind::action:
        QObject::connect(add(menu.addAction(QString()), item.title), &QAction::triggered, &menu,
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
