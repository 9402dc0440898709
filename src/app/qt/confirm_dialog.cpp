#include "app/qt/confirm_dialog.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>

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
  bool first = true;
  for (const auto& button : prompt.buttons) {
    auto* push = new QPushButton(QString::fromStdString(button.label), this);
    push->setAutoDefault(first);
    push->setDefault(first);
    first = false;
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
}

}  // namespace qvn::app
