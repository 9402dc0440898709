#include "app/qt/qt_modal_presenter.hpp"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

#include "app/qt/confirm_dialog.hpp"
#include "app/qt/qt_modals.hpp"

namespace qvn::app {

void QtModalPresenter::show_confirm(const ConfirmPrompt& prompt, ModalReply reply) {
  auto* dialog = new ConfirmDialog(prompt);
  // It comes up while the user is typing somewhere else: it must not take the keyboard from that
  // window (a key meant there would answer it). It stands in front, asks for attention (see
  // ConfirmDialog), and is answered once the user turns to it.
  dialog->setAttribute(Qt::WA_ShowWithoutActivating);
  dialog->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
  open_dialog(dialog)(std::move(reply));
}

void QtModalPresenter::choose_folder(const std::string& title, const std::string& message,
                                     std::shared_ptr<std::optional<std::string>> chosen, ModalReply reply) {
  auto* dialog = new QFileDialog(nullptr, QString::fromStdString(title));
  // Qt's own dialog, so that the message can stand above the folder view.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // The user's own folders, not wherever the program happened to be started.
  dialog->setDirectory(QDir::homePath());
  if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
    auto* label = new QLabel(dialog);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(message));
    label->setWordWrap(true);
    grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
  }
  QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                   [chosen](const QString& folder) { *chosen = folder.toStdString(); });
  open_dialog(dialog)([chosen, reply = std::move(reply)](int result) {
    // An accepted dialog without a folder chose nothing.
    if (result == QDialog::Accepted) {
      reply(*chosen ? kPanelOk : QDialog::Rejected);
    } else {
      reply(result);
    }
  });
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace qvn::app
