#include "app/qt/confirm_dialog.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWindow>

#include "app/qt/desktop_attention.hpp"
#include "app/qt/plain_label.hpp"

namespace qvn::app {

namespace {

QPlainTextEdit* command_box(const std::vector<CommandRun>& runs, QWidget* parent) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Left to right whatever the command's first letters are: what runs is read in byte order.
  QTextOption option = box->document()->defaultTextOption();
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  box->document()->setDefaultTextOption(option);
  box->setLayoutDirection(Qt::LeftToRight);

  QTextCharFormat plain;
  QTextCharFormat mark;
  // The palette's selection colours: a mark that stands out and stays readable in any theme.
  mark.setBackground(box->palette().color(QPalette::Highlight));
  mark.setForeground(box->palette().color(QPalette::HighlightedText));
  mark.setFontWeight(QFont::Bold);
  QTextCursor cursor(box->document());
  for (const auto& run : runs) cursor.insertText(QString::fromStdString(run.text), run.mark ? mark : plain);
  box->moveCursor(QTextCursor::Start);
  return box;
}

}  // namespace

ConfirmDialog::ConfirmDialog(const ConfirmPrompt& prompt, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quorvane Code"));
  setSizeGripEnabled(true);

  auto* header = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* title = plain_label(prompt.title, this);
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  header->addWidget(title, 1);

  command_ = command_box(prompt.command, this);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (const auto& button : prompt.buttons) {
    auto* push = new QPushButton(QString::fromStdString(button.label), this);
    // Not even the first button: an auto-default one would become the default as the dialog
    // shows, and Return would press it.
    push->setAutoDefault(false);
    push->setDefault(false);
    push->installEventFilter(this);
    const int response = button.response;
    connect(push, &QPushButton::clicked, this, [this, response] { done(response); });
    buttons->addWidget(push);
  }

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addWidget(command_, 1);
  layout->addWidget(plain_label(prompt.details, this));
  layout->addLayout(buttons);
  resize(680, 460);
  command_->setFocus(Qt::OtherFocusReason);
}

void ConfirmDialog::showEvent(QShowEvent* event) {
  // The window sees every click before the widget under it does.
  if (QWindow* window = windowHandle()) window->installEventFilter(this);
  QDialog::showEvent(event);
}

bool ConfirmDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle()) {
    // Once it is on the screen (the window manager has taken it), it asks for attention.
    if (event->type() == QEvent::Expose && !attention_asked_ && windowHandle()->isExposed()) {
      attention_asked_ = true;
      raise();
      ask_for_attention(*this);
    }
    // The user turns to the dialog: from now on it may have the keyboard.
    if (event->type() == QEvent::MouseButtonPress && windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
      windowHandle()->setFlag(Qt::WindowDoesNotAcceptFocus, false);
      activateWindow();
    }
    return QDialog::eventFilter(watched, event);
  }
  if (event->type() == QEvent::FocusIn) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    const bool by_user =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::MouseFocusReason;
    if (by_user) {
      chosen_.insert(watched);
    } else {
      chosen_.remove(watched);
    }
  } else if (event->type() == QEvent::FocusOut) {
    chosen_.remove(watched);
  }
  return QDialog::eventFilter(watched, event);
}

void ConfirmDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Only a button the user chose; Return anywhere else decides nothing.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button != nullptr && chosen_.contains(button)) {
      button->click();
    }
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace qvn::app
