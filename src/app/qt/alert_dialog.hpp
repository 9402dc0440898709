#pragma once
// A plain alert: a bold message, an informative text and a row of buttons, the first the default.
// A button's response is 1000 for the first, 1001 for the second, and so on; without buttons the
// alert has the toolkit's own OK button, answering 1000. Escape and the window's close button
// answer 0 (QDialog::Rejected). Texts are shown as plain text.

#include <QDialog>

#include <string>
#include <vector>

class QPushButton;

namespace qvn::app {

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kFirstButton = 1000;

  AlertDialog(const std::string& message, const std::string& informative, const std::vector<std::string>& buttons,
              QWidget* parent = nullptr);

  // The buttons in the order they answer.
  const std::vector<QPushButton*>& buttons() const { return buttons_; }

 private:
  std::vector<QPushButton*> buttons_;
};

}  // namespace qvn::app
