#pragma once
// The dialog that asks whether the agent's command may run. The whole command stands in a
// scrollable read-only box, left to right, with the marks of hidden characters set apart; every
// text is shown as plain text. Its result is the response of the pressed button; Escape and the
// window's close button reject it (a denial).
//
// A stray key never decides: no button is the default, and Return presses a button only once the
// user has put the focus on it (Tab, or a click); before that Return does nothing. The dialog
// opens with the focus on the command, so keys typed on it only scroll. Shown so that it does not
// take the keyboard (Qt::WindowDoesNotAcceptFocus, which window managers keep to where Qt's own
// hint is not enough), it stands in front and asks for the desktop's attention, and takes the
// keyboard once the user clicks into it.

#include <QDialog>
#include <QSet>

#include "app/confirm_prompt.hpp"

class QPlainTextEdit;

namespace qvn::app {

class ConfirmDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ConfirmDialog(const ConfirmPrompt& prompt, QWidget* parent = nullptr);

  // The box that holds the command.
  QPlainTextEdit* commandBox() const { return command_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPlainTextEdit* command_;
  // The buttons that hold the focus because the user put it there.
  QSet<QObject*> chosen_;
  bool attention_asked_ = false;
};

}  // namespace qvn::app
