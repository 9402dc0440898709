/*
 * Sets an information icon beside the two texts, puts the button row below them, and closes the
 * dialog with the clicked button's response.
 */
#include "app/qt/alert_dialog.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/qt/plain_label.hpp"

namespace qvn::app {

AlertDialog::AlertDialog(const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quorvane Code"));

  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
  auto* title = plain_label(message, this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* texts = new QVBoxLayout;
  texts->addWidget(title);
  texts->addWidget(plain_label(informative, this));
  texts->addStretch(1);
  auto* header = new QHBoxLayout;
  header->addWidget(icon, 0, Qt::AlignTop);
  header->addLayout(texts, 1);

  auto* box = new QDialogButtonBox(this);
  if (buttons.empty()) {
    buttons_.push_back(box->addButton(QDialogButtonBox::Ok));
  } else {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // The box's own accepted and rejected signals are not connected, so the role only guides how
      // the box arranges the buttons. The response follows the index in `buttons`, whatever the
      // order on the screen.
      const auto role = i == 0 ? QDialogButtonBox::AcceptRole : QDialogButtonBox::RejectRole;
      buttons_.push_back(box->addButton(QString::fromStdString(buttons[i]), role));
    }
  }
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    QPushButton* button = buttons_[i];
    // Push buttons in a dialog are auto-default unless told otherwise, and one with the focus
    // would then take Return. With this off for the others, Return presses the first button even
    // while another has the focus.
    button->setAutoDefault(i == 0);
    button->setDefault(i == 0);
    const int response = kFirstButton + static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, response] { done(response); });
  }

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(header);
  layout->addWidget(box);
  setMinimumWidth(420);
}

}  // namespace qvn::app
