/*
 * Wraps a dialog in an operation that can run later or never, and lets a quit end the modal window
 * that is open.
 */
#include "app/qt/qt_modals.hpp"

#include <QApplication>
#include <QPointer>

#include <memory>

namespace qvn::app {

namespace {

// Deletes a dialog that was never opened.
struct UnopenedDialog {
  // Becomes null when the dialog is deleted elsewhere; the operation then replies kModalAbort
  // instead of opening it.
  QPointer<QDialog> dialog;
  bool opened = false;
  ~UnopenedDialog() {
    if (!opened && dialog) dialog->deleteLater();
  }
};

}  // namespace

ModalOp open_dialog(QDialog* dialog) {
  auto guard = std::make_shared<UnopenedDialog>();
  guard->dialog = dialog;
  return [guard](ModalReply reply) {
    QDialog* d = guard->dialog;
    if (d == nullptr) {
      reply(kModalAbort);
      return;
    }
    guard->opened = true;
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowModality(Qt::ApplicationModal);
    QObject::connect(d, &QDialog::finished, d, [reply](int result) { reply(result); });
    d->open();
  };
}

bool QtModalWindows::has_modal() const { return QApplication::activeModalWidget() != nullptr; }

void QtModalWindows::abort_modal() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr) return;
  if (auto* dialog = qobject_cast<QDialog*>(modal)) {
    // done() emits finished, so a dialog from open_dialog still sends its reply, with kModalAbort
    // as the result.
    dialog->done(kModalAbort);
  } else {
    modal->close();
  }
}

}  // namespace qvn::app
