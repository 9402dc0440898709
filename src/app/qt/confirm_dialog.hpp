#pragma once
// The dialog that asks whether the agent's command may run. The whole command stands in a
// scrollable read-only box, left to right, with the marks of hidden characters set apart; every
// text is shown as plain text. Its result is the response of the pressed button; Escape and the
// window's close button reject it (a denial).

#include <QDialog>

#include "app/confirm_prompt.hpp"

class QPlainTextEdit;

namespace qvn::app {

class ConfirmDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ConfirmDialog(const ConfirmPrompt& prompt, QWidget* parent = nullptr);

  // The box that holds the command.
  QPlainTextEdit* commandBox() const { return command_; }

 private:
  QPlainTextEdit* command_;
};

}  // namespace qvn::app
